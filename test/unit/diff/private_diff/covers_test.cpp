// Cover collation in both modes, the validity rule, and the signed working form.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "diff/private_diff/covers.h"

// In the cover's own (global) namespace so that the standard algorithms and gtest find them.
static bool operator==(const kavren_TCover& a, const kavren_TCover& b) {
    return a.oldPos == b.oldPos && a.newPos == b.newPos && a.length == b.length;
}
// Prints the fields in the order the tables below list them, so a failure message can be compared
// with a case directly.
static std::ostream& operator<<(std::ostream& os, const kavren_TCover& c) {
    return os << "{" << c.oldPos << "," << c.newPos << "," << c.length << "}";
}

namespace {

using mordu_private::assert_covers_safe;
using mordu_private::collate_covers;
using mordu_private::inputCovers;
using mordu_private::regionCovers;
using mordu_private::TOldCover;

typedef std::vector<kavren_TCover> Covers;  // {oldPos, newPos, length}

// Far beyond the end of each cover in the merging cases, so only order, length or overlap could
// fail the check there.
const kavren_StreamPos_t kBig = 1000000;

TEST(CollateCovers, EmptyAndSingleListsStayUnchanged) {
    for (bool isMerge : {false, true}) {
        Covers none;
        collate_covers(none, isMerge);
        EXPECT_TRUE(none.empty());
        // Collating is not validation: assert_covers_safe rejects this zero length.
        Covers one = {{7, 3, 0}};  // even an invalid one is left alone
        collate_covers(one, isMerge);
        EXPECT_EQ(one, (Covers{{7, 3, 0}}));
    }
}

TEST(CollateCovers, SortsByNewPosThenLengthWithoutMerging) {
    // The two covers at newPos 20 are ordered by length, 3 before 8, whatever their oldPos. The
    // first two output covers continue each other but stay separate, because merging is off.
    Covers c = {{50, 40, 5}, {0, 0, 10}, {90, 20, 8}, {30, 20, 3}, {10, 10, 10}};
    collate_covers(c, false);
    EXPECT_EQ(c, (Covers{{0, 0, 10}, {10, 10, 10}, {30, 20, 3}, {90, 20, 8}, {50, 40, 5}}));
}

TEST(CollateCovers, MergingCases) {
    struct Case {
        const char* name;
        Covers in;
        Covers out;
    };
    // When two covers on different diagonals overlap in the new data, the earlier one is cut where
    // the later begins; if fewer than 5 bytes remain, the later replaces it. In the chain,
    // {0,0,10} and {8,8,10} merge to length 18, {100,12,3} lies inside that and is dropped,
    // {500,16,20} cuts it to 16, and {200,30,10} cuts {500,16,20} to 14. The limit of 5 applies to
    // what a cut leaves: {700,16,2} was short from the start and stays.
    const Case cases[] = {
        {"same newPos, same diagonal: the longer survives", {{10, 0, 8}, {10, 0, 5}}, {{10, 0, 8}}},
        {"same newPos, other diagonal: the first is cut to 0 and replaced", {{50, 0, 8}, {10, 0, 5}}, {{50, 0, 8}}},
        {"cut to exactly 5 stays", {{100, 0, 10}, {300, 5, 10}}, {{100, 0, 5}, {300, 5, 10}}},
        {"cut to 4 is replaced", {{100, 0, 10}, {300, 4, 10}}, {{300, 4, 10}}},
        {"inside the previous in the new data: dropped", {{0, 0, 10}, {50, 2, 3}}, {{0, 0, 10}}},
        {"overlap on the same diagonal: merged", {{5, 5, 10}, {0, 0, 10}}, {{0, 0, 15}}},
        {"adjacent and continuing in the old data: merged", {{0, 0, 10}, {10, 10, 5}}, {{0, 0, 15}}},
        {"adjacent but elsewhere in the old data: kept", {{0, 0, 10}, {20, 10, 5}}, {{0, 0, 10}, {20, 10, 5}}},
        {"a gap: kept", {{0, 0, 10}, {11, 11, 5}}, {{0, 0, 10}, {11, 11, 5}}},
        {"a chain over unsorted input",
         {{200, 30, 10}, {0, 0, 10}, {8, 8, 10}, {100, 12, 3}, {500, 16, 20}},
         {{0, 0, 16}, {500, 16, 14}, {200, 30, 10}}},
        {"the replacing cover becomes the one later covers meet",
         {{0, 0, 10}, {300, 3, 10}, {303, 6, 10}, {700, 16, 2}},
         {{300, 3, 13}, {700, 16, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Covers covers = c.in;
        collate_covers(covers, true);
        EXPECT_EQ(covers, c.out);
        // Whatever the input, the merged list must satisfy the validity rule that AssertCoversSafe
        // tests below.
        EXPECT_NO_THROW(assert_covers_safe(inputCovers(covers), kBig, kBig));
    }
}

TEST(AssertCoversSafe, AcceptsAndRejects) {
    struct Case {
        const char* name;
        Covers covers;
        bool ok;
    };
    // Against new data of 100 bytes and old data of 50 bytes.
    const Case cases[] = {
        {"empty list", {}, true},
        {"backwards and overlapping in the old data", {{40, 0, 10}, {0, 10, 10}, {5, 20, 30}}, true},
        {"touching in the new data, ending at both ends", {{0, 40, 50}, {40, 90, 10}}, true},
        {"zero length", {{0, 0, 0}}, false},
        {"one past the new end", {{0, 91, 10}}, false},
        {"one past the old end", {{41, 0, 10}}, false},
        {"starts at the new end", {{0, 100, 1}}, false},
        {"starts at the old end", {{50, 0, 1}}, false},
        {"overlap in the new data", {{0, 0, 10}, {20, 9, 5}}, false},
        {"unsorted", {{0, 20, 5}, {0, 10, 5}}, false},
        {"wrapping new end", {{0, 10, ~(kavren_StreamPos_t)0 - 5}}, false},
        {"wrapping old end", {{10, 0, ~(kavren_StreamPos_t)0 - 5}}, false},
    };
    // Order and overlap matter only in the new data; covers may jump back or overlap in the old
    // data. In the wrapping cases, position 10 plus the huge length comes round to 4, which would
    // look in range to a check on the plain sum.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ok) {
            // The new size comes before the old size here, the reverse of the field order in a
            // cover.
            EXPECT_NO_THROW(assert_covers_safe(inputCovers(c.covers), 100, 50));
        } else {
            EXPECT_THROW(assert_covers_safe(inputCovers(c.covers), 100, 50), std::runtime_error);
        }
    }
}

TEST(OldCover, SignedDiagonalsAndLinking) {
    TOldCover a = {5, 20, 4};
    const TOldCover b = {15, 30, 6};  // old - new = -15 for both
    const TOldCover c = {16, 30, 6};
    EXPECT_TRUE(a.isCollinear(b));
    EXPECT_FALSE(a.isCollinear(c));
    // The gap in the new data from the end of a to the start of b: 30 - (20 + 4) = 6.
    EXPECT_EQ(a.linkSpaceLength(b), 6);
    // Taken the other way round it is 20 - (30 + 6) = -16, so the result has to be signed.
    EXPECT_EQ(b.linkSpaceLength(a), -16);
    // Linking stretches a over the gap to the end of b: 4 + 6 + 6 = 16.
    a.Link(b);
    EXPECT_EQ(a.length, 16);
}

// The covers of a region of the new data, for the diff of that region alone.
TEST(RegionCovers, TakesThePartsOfCoversInTheRegion) {
    typedef std::vector<TOldCover> OldCovers;
    // In the new data these cover [0, 10), [20, 50), [60, 65) and [70, 110).
    const OldCovers set = {{100, 0, 10}, {300, 20, 30}, {0, 60, 5}, {500, 70, 40}};
    struct Case {
        int64_t begin, end;
        OldCovers expected;
    } cases[] = {
        {0, 20, {{100, 0, 10}}},
        {0, 40, {{100, 0, 10}, {300, 20, 20}}},  // the second cut at the region's end
        {30, 60, {{310, 0, 20}}},                // and its rest in the next region
        {55, 80, {{0, 5, 5}, {500, 15, 10}}},
        {90, 200, {{520, 0, 20}}},
        {110, 200, {}},
    };
    // Regions are half-open, and newPos in the result counts from the region's start. For [30, 60)
    // the cover {300, 20, 30} loses its first 10 bytes, so oldPos moves to 310, newPos becomes 0
    // and 20 bytes remain. A region may run past the last cover, or touch none and give an empty
    // list.
    for (const Case& c : cases) {
        OldCovers out = {{1, 1, 1}};  // replaced
        regionCovers(set, c.begin, c.end, out);
        // Must stop the test on a mismatch, because the loop indexes the expected list by the size
        // of out.
        ASSERT_EQ(out.size(), c.expected.size()) << "[" << c.begin << ", " << c.end << ")";
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].oldPos, c.expected[i].oldPos);
            EXPECT_EQ(out[i].newPos, c.expected[i].newPos);
            EXPECT_EQ(out[i].length, c.expected[i].length);
        }
    }
}

}  // namespace
