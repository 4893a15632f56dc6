// In-memory cover search: what it finds on empty, identical and edited data, the smallest match, lazy
// matches, linking across gaps (and links that leave the cover as it is), widening, the covers of a
// repeated region, the far-jump charge, exact-only mode, the length limit, the listener hook and the
// stream loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>
#include <vector>

#include "cover_test_util.h"
#include "diff/private_diff/compress_detect.h"
#include "diff/private_diff/suffix_string.h"
#include "diff/sstring_cover_search.h"
#include "patch/streams.h"
#include "window_test_util.h"

using namespace mordu_private;

namespace {

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

Covers search(const Bytes& newData, const Bytes& oldData, bool isInexactCover = true, size_t threadNum = 1) {
    Covers covers;
    get_match_covers_by_sstring(newData.data(), newData.data() + newData.size(), oldData.data(),
                                oldData.data() + oldData.size(), covers, 3, false, threadNum, isInexactCover);
    return covers;
}

size_t differingBytes(const kavren_TCover& c, const Bytes& newData, const Bytes& oldData) {
    size_t n = 0;
    for (kavren_StreamPos_t i = 0; i < c.length; ++i) n += newData[c.newPos + i] != oldData[c.oldPos + i];
    return n;
}

TEST(CoverSearch, FindsNothingWhereNothingPays) {
    std::mt19937 rng(1);
    const Bytes varied = randomBytes(rng, 1000);
    const struct {
        const char* name;
        Bytes newData;
        Bytes oldData;
    } cases[] = {
        {"empty new", {}, varied},
        {"five new bytes", Bytes(varied.begin(), varied.begin() + 5), varied},
        {"empty old", varied, {}},
        {"identical zero bytes", Bytes(100000, 0), Bytes(100000, 0)},  // uncovered zeros cost nothing
    };
    for (const auto& c : cases) {
        for (bool isInexact : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (isInexact ? " inexact" : " exact"));
            EXPECT_TRUE(search(c.newData, c.oldData, isInexact).empty());
        }
    }
}

TEST(CoverSearch, IdenticalVariedDataIsOneCover) {
    std::mt19937 rng(2);
    for (const Bytes& data : {Bytes{1, 2, 3, 4, 5, 6}, randomBytes(rng, 100000)}) {
        for (bool isInexact : {true, false}) {
            SCOPED_TRACE(testing::Message() << data.size() << (isInexact ? " inexact" : " exact"));
            const Covers covers = search(data, data, isInexact);
            EXPECT_EQ(coverTriples(covers), (Triples{{0, 0, data.size()}}));
        }
    }
}

// Old bytes from 1..100 and new bytes from 101..150 never match; a 6-byte marker from 200..205
// is the only match unless a shared block from 151..199 is placed as well. A match must beat its
// code by 3 bytes: 6 bytes do only with the smallest code (3 bytes), 5 bytes never.
TEST(CoverSearch, SixByteMatchNeedsTheSmallestCoverCode) {
    const Bytes marker = {200, 201, 202, 203, 204, 205};
    const struct {
        const char* name;
        bool hasBlockBefore;  // a 100-byte block at old 100 / new 10 is the previous cover
        size_t markerOld, markerNew;
        bool isAccepted;
    } cases[] = {
        {"first cover, old 63 new 127", false, 63, 127, true},
        {"first cover, old 64", false, 64, 0, false},
        {"first cover, new 128", false, 0, 128, false},
        // After a cover the deltas count from its ends (old 200, new 110), as the diff stores them.
        {"after a cover, old +63 new +127", true, 263, 237, true},
        {"after a cover, old -163 (63 past its start)", true, 37, 120, false},
        {"after a cover, old +64", true, 264, 120, false},
        {"after a cover, new +128", true, 210, 238, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(3);
        Bytes oldData = randomBytes(rng, 300, 1, 100);
        Bytes newData = randomBytes(rng, 300, 101, 150);
        if (c.hasBlockBefore) {
            const Bytes block = randomBytes(rng, 100, 151, 199);
            std::copy(block.begin(), block.end(), oldData.begin() + 100);
            std::copy(block.begin(), block.end(), newData.begin() + 10);
        }
        std::copy(marker.begin(), marker.end(), oldData.begin() + c.markerOld);
        std::copy(marker.begin(), marker.end(), newData.begin() + c.markerNew);

        TSuffixString sstring(oldData.data(), oldData.data() + oldData.size());
        std::vector<TOldCover> found;
        findCovers(
            TDiffData{newData.data(), newData.data() + newData.size(), oldData.data(), oldData.data() + oldData.size()},
            sstring, found, false);
        ASSERT_EQ(found.size(), (c.hasBlockBefore ? 1u : 0u) + (c.isAccepted ? 1u : 0u));
        if (c.isAccepted) {
            EXPECT_EQ(found.back().oldPos, (int64_t)c.markerOld);
            EXPECT_EQ(found.back().newPos, (int64_t)c.markerNew);
            EXPECT_EQ(found.back().length, 6);
        }
    }
}

// After a cover on diagonal 0, the next 64 new bytes occur twice in the old data: 10 bytes off that
// diagonal and 200 KB away, where the suffix array offers them first. Of matches as long, or at most
// 4 bytes shorter, the search takes the near one; a near one shorter than that loses to the far one.
TEST(CoverSearch, PrefersTheCopyNearTheLastDiagonalAmongNearlyAsLongMatches) {
    const struct {
        const char* name;
        size_t nearLength;  // bytes of the near copy that agree with the new bytes
        int64_t expectedOldPos;
    } cases[] = {
        {"as long", 64, 1010},
        {"4 bytes shorter", 60, 1010},
        {"5 bytes shorter", 59, 200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(4);
        Bytes oldData = randomBytes(rng, 300000, 1, 100);
        Bytes newData = randomBytes(rng, 2000, 101, 150);
        const Bytes block = randomBytes(rng, 1000, 151, 250);
        const Bytes copied = randomBytes(rng, 64, 151, 250);
        std::copy(block.begin(), block.end(), oldData.begin());
        std::copy(block.begin(), block.end(), newData.begin());
        std::copy(copied.begin(), copied.end(), newData.begin() + 1000);
        std::copy(copied.begin(), copied.end(), oldData.begin() + 1010);
        std::copy(copied.begin(), copied.end(), oldData.begin() + 200000);
        // The bytes after each copy put the far one first in suffix order: near < new < far.
        newData[1064] = 128;
        oldData[1010 + 64] = 16;
        oldData[200000 + 64] = 144;
        if (c.nearLength < 64) oldData[1010 + c.nearLength] = 1;

        TSuffixString sstring(oldData.data(), oldData.data() + oldData.size());
        std::vector<TOldCover> found;
        findCovers(
            TDiffData{newData.data(), newData.data() + newData.size(), oldData.data(), oldData.data() + oldData.size()},
            sstring, found, false);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[1].newPos, 1000);
        EXPECT_EQ(found[1].oldPos, c.expectedOldPos);
    }
}

namespace {

// New data with a 1000-byte block at 9000 that the old data holds at 50000 (so that the cover after
// it points to old 51000) and 64 bytes at 10000 followed by the byte 128, which a test copies into
// the old data where it likes.
struct TNearCopyPair {
    Bytes oldData, newData, copied;

    explicit TNearCopyPair(unsigned seed) {
        std::mt19937 rng(seed);
        oldData = randomBytes(rng, 300000, 1, 100);
        newData = randomBytes(rng, 20000, 101, 150);
        const Bytes block = randomBytes(rng, 1000, 151, 250);
        copied = randomBytes(rng, 64, 151, 250);
        std::copy(block.begin(), block.end(), oldData.begin() + 50000);
        std::copy(block.begin(), block.end(), newData.begin() + 9000);
        std::copy(copied.begin(), copied.end(), newData.begin() + 10000);
        newData[10064] = 128;
    }
    // A copy at old position at, followed by next (which sets its place in suffix order).
    void placeCopy(size_t at, kavren_byte next) {
        std::copy(copied.begin(), copied.end(), oldData.begin() + at);
        oldData[at + 64] = next;
    }
    // The covers of the search pass (exact) with threads threads: the block's, then the one at 10000.
    std::vector<TOldCover> search(size_t threads) const {
        const TSuffixString sstring(oldData.data(), oldData.data() + oldData.size());
        std::vector<TOldCover> found;
        findCovers(
            TDiffData{newData.data(), newData.data() + newData.size(), oldData.data(), oldData.data() + oldData.size()},
            sstring, found, false, threads);
        return found;
    }
};

}  // namespace

// Two near copies 1200 bytes before and after the place the last cover points to, one of them 2
// bytes shorter, and an as long copy far away that the suffix array offers first: of the two at equal
// distance the search takes the longer, whichever the suffix array lists first (a shorter copy whose
// differing byte is high sorts above the new bytes and is met first), with helpers or without.
TEST(CoverSearch, OfTwoNearCopiesAtEqualDistanceTakesTheLonger) {
    const struct {
        const char* name;
        bool isShorterBefore;     // the shorter copy lies before the place pointed to
        kavren_byte shorterByte;  // its first differing byte
    } cases[] = {
        {"shorter before, sorted below", true, 1},
        {"shorter before, sorted above", true, 255},
        {"shorter after, sorted below", false, 1},
        {"shorter after, sorted above", false, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TNearCopyPair pair(5);
        const size_t before = 51000 - 1200, after = 51000 + 1200, far = 200000;
        const size_t shorter = c.isShorterBefore ? before : after;
        const size_t longer = c.isShorterBefore ? after : before;
        pair.placeCopy(far, 144);
        pair.placeCopy(longer, 16);
        pair.placeCopy(shorter, 16);
        pair.oldData[shorter + 62] = c.shorterByte;
        for (size_t threads : {1, 3, 8}) {
            const std::vector<TOldCover> found = pair.search(threads);
            ASSERT_EQ(found.size(), 2u) << threads << " threads";
            EXPECT_EQ(found[1].newPos, 10000) << threads << " threads";
            EXPECT_EQ(found[1].oldPos, (int64_t)longer) << threads << " threads";
            EXPECT_EQ(found[1].length, 64) << threads << " threads";
        }
    }
}

// Forty as long copies far away, and one near the place the last cover points to, at a chosen
// rank among the suffix-array neighbours of the new bytes' place (above it, or below): the search
// looks at 33 neighbours on each side and takes the near copy only when it is one of them.
TEST(CoverSearch, LooksAt33SuffixArrayNeighboursOnEachSideForANearCopy) {
    const struct {
        const char* name;
        bool isAbove;
        int rank;  // 0: next to the new bytes' place
        bool isNearTaken;
    } cases[] = {
        {"above, rank 32", true, 32, true},
        {"above, rank 33", true, 33, false},
        {"below, rank 32", false, 32, true},
        {"below, rank 33", false, 33, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TNearCopyPair pair(6);
        const size_t nearCopy = 51000 + 1200;
        const auto farCopy = [](int rank) { return (size_t)(100000 + 2000 * rank); };
        // The byte after each copy sets its rank: 129 + rank above the new bytes, 127 - rank below.
        for (int rank = 0; rank < 41; ++rank)
            pair.placeCopy(rank == c.rank ? nearCopy : farCopy(rank),
                           (kavren_byte)(c.isAbove ? 129 + rank : 127 - rank));
        for (size_t threads : {1, 3}) {
            const std::vector<TOldCover> found = pair.search(threads);
            ASSERT_EQ(found.size(), 2u) << threads << " threads";
            EXPECT_EQ(found[1].newPos, 10000) << threads << " threads";
            EXPECT_EQ(found[1].oldPos, (int64_t)(c.isNearTaken ? nearCopy : farCopy(0))) << threads << " threads";
        }
    }
}

// At new 10 the longest match is a 12-byte copy at old 500 that ends inside a block copied at old
// 100, which begins a byte later: the search takes the block alone when it beats its code (4 bytes,
// as the copy's) by at least 2 bytes more than the copy does, counting the byte it leaves out: from
// 14 bytes on.
TEST(CoverSearch, ShortCopyEndingInsideALongerOneGivesWayToIt) {
    const struct {
        size_t blockLength;
        Triples expected;
    } cases[] = {
        {50, {{100, 11, 50}}},
        {14, {{100, 11, 14}}},
        {13, {{500, 10, 12}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blockLength);
        std::mt19937 rng(5);
        Bytes oldData = randomBytes(rng, 1000, 1, 100);
        Bytes newData = randomBytes(rng, 300, 101, 150);
        const Bytes block = randomBytes(rng, c.blockLength, 151, 199);
        std::copy(block.begin(), block.end(), oldData.begin() + 100);
        std::copy(block.begin(), block.end(), newData.begin() + 11);
        newData[10] = 200;
        oldData[500] = 200;
        std::copy(block.begin(), block.begin() + 11, oldData.begin() + 501);

        TSuffixString sstring(oldData.data(), oldData.data() + oldData.size());
        std::vector<TOldCover> found;
        findCovers(
            TDiffData{newData.data(), newData.data() + newData.size(), oldData.data(), oldData.data() + oldData.size()},
            sstring, found, false);
        Triples triples;
        for (const TOldCover& f : found)
            triples.push_back(
                {(kavren_StreamPos_t)f.oldPos, (kavren_StreamPos_t)f.newPos, (kavren_StreamPos_t)f.length});
        EXPECT_EQ(triples, c.expected);
    }
}

TEST(CoverSearch, MatchesOnOneDiagonalLinkAcrossGapsUpTo511Bytes) {
    for (size_t gap : {511, 512}) {
        SCOPED_TRACE(gap);
        std::mt19937 rng(4);
        const Bytes oldData = randomBytes(rng, 10000, 1, 100);
        Bytes newData(oldData.begin(), oldData.begin() + 2000);
        append(newData, randomBytes(rng, gap, 101, 150));
        newData.insert(newData.end(), oldData.begin() + 2000 + gap, oldData.begin() + 4000 + gap);

        const Covers covers = search(newData, oldData);
        if (gap == 511)
            EXPECT_EQ(coverTriples(covers), (Triples{{0, 0, 4000 + gap}}));
        else
            EXPECT_EQ(coverTriples(covers), (Triples{{0, 0, 2000}, {2000 + gap, 2000 + gap, 2000}}));
    }
}

namespace {

// The codes of covers as a diff stores them, each after the cover before it in the list: the
// old-position delta from that cover's old end, the new-position gap from its new end, the length.
std::vector<std::array<int64_t, 3>> coverCodes(const Covers& covers) {
    std::vector<std::array<int64_t, 3>> codes;
    for (size_t i = 1; i < covers.size(); ++i) {
        const kavren_TCover& r = covers[i - 1];
        const kavren_TCover& c = covers[i];
        codes.push_back({(int64_t)(c.oldPos - (r.oldPos + r.length)), (int64_t)(c.newPos - (r.newPos + r.length)),
                         (int64_t)c.length});
    }
    return codes;
}

}  // namespace

// New data that holds one region twice, as a tarball holds two members that share text: pieces of
// 12 to 35 bytes copied from all over the old data between short new stretches. Pruning keeps the
// pieces of the first copy that pay for their far jumps, and then the same pieces of the second copy
// with the same codes, which the payload's compressor codes as one long match, although by then the
// new stretches (learnt as literals) look cheaper and some of those covers would no longer pay.
TEST(CoverSearch, CoversOfARepeatedRegionRepeatTheCodesOfTheFirst) {
    std::mt19937 rng(12);
    const Bytes oldData = randomBytes(rng, 400000, 1, 100);
    Bytes region;
    std::uniform_int_distribution<size_t> place(0, oldData.size() - 64);
    for (size_t i = 0; i < 60; ++i) {
        append(region, randomBytes(rng, 6 + i % 9, 101, 150));
        const size_t at = place(rng);
        region.insert(region.end(), oldData.begin() + at, oldData.begin() + at + 12 + (i * 7) % 24);
    }
    Bytes newData = region;
    append(newData, randomBytes(rng, 300, 101, 150));
    append(newData, region);

    Covers covers;
    get_match_covers_by_sstring(newData.data(), newData.data() + newData.size(), oldData.data(),
                                oldData.data() + oldData.size(), covers, 8);
    Covers first, second;
    for (const kavren_TCover& c : covers) (c.newPos < region.size() ? first : second).push_back(c);
    ASSERT_GT(first.size(), 10u);
    ASSERT_LT(first.size(), 60u);  // not every piece pays
    EXPECT_EQ(coverCodes(second), coverCodes(first));
}

TEST(CoverSearch, CoversWidenIntoSimilarNeighbourBytesOnlyWhenInexact) {
    // A 960-byte match with 40 similar bytes on each side (every fourth byte changed, so no 5-byte
    // match) between new-only bytes. Widening stops at the last equal byte: 39 bytes each way.
    std::mt19937 rng(7);
    const Bytes oldData = randomBytes(rng, 3000, 1, 100);
    auto similar = [&](size_t from, size_t changedPhase) {
        Bytes b(oldData.begin() + from, oldData.begin() + from + 40);
        for (size_t j = changedPhase; j < b.size(); j += 4) b[j] = 150;
        return b;
    };
    Bytes newData = randomBytes(rng, 200, 101, 149);
    append(newData, similar(1000, 0));
    newData.insert(newData.end(), oldData.begin() + 1040, oldData.begin() + 2000);
    append(newData, similar(2000, 3));
    append(newData, randomBytes(rng, 200, 101, 149));

    EXPECT_EQ(coverTriples(search(newData, oldData, true)), (Triples{{1001, 201, 39 + 960 + 39}}));
    // The exact match itself takes in the three equal bytes next to it on each side.
    EXPECT_EQ(coverTriples(search(newData, oldData, false)), (Triples{{1037, 237, 3 + 960 + 3}}));
}

// New data made from old data by small changes, insertions, deletions and a moved block.
Bytes editedCopy(std::mt19937& rng, const Bytes& oldData) {
    Bytes newData;
    size_t pos = 0;
    while (pos < oldData.size()) {
        const size_t run = std::min(oldData.size() - pos, (size_t)(300 + rng() % 3000));
        newData.insert(newData.end(), oldData.begin() + pos, oldData.begin() + pos + run);
        pos += run;
        switch (rng() % 4) {
            case 0:  // a few changed bytes, like a relocated pointer
                for (int i = 0; i < 3 && !newData.empty(); ++i) newData[newData.size() - 1 - rng() % 8] += 1;
                break;
            case 1:
                append(newData, randomBytes(rng, rng() % 200));
                break;
            case 2:
                pos += rng() % 200;
                break;
            default: {  // a block copied from elsewhere
                const size_t from = rng() % (oldData.size() - 1000);
                newData.insert(newData.end(), oldData.begin() + from, oldData.begin() + from + 1000);
            }
        }
    }
    return newData;
}

// A match followed by 512 new zero bytes (a tarball member's padding) where the old data has a header
// that is mostly zeros: the equal zeros are dense, but the differences would cost run-length tokens
// that the zeros as literals do not, so the cover does not widen over them.
TEST(CoverSearch, CoversDoNotWidenOverNewZerosThatCostLessAsLiterals) {
    std::mt19937 rng(8);
    Bytes oldData = randomBytes(rng, 3000, 1, 100);
    std::fill(oldData.begin() + 2000, oldData.begin() + 2512, 0);
    for (size_t at : {0, 100, 124, 257, 345}) {
        const Bytes field = randomBytes(rng, 12, 48, 57);  // octal digits and names, as a header holds
        std::copy(field.begin(), field.end(), oldData.begin() + 2000 + at);
    }
    Bytes newData = randomBytes(rng, 200, 101, 149);
    newData.insert(newData.end(), oldData.begin() + 1040, oldData.begin() + 2000);
    newData.resize(newData.size() + 512, 0);
    append(newData, randomBytes(rng, 200, 101, 149));

    EXPECT_EQ(coverTriples(search(newData, oldData)), (Triples{{1040, 200, 960}}));
}

TEST(CoverSearch, EditedDataIsCoveredExactlyOrWithFewDifferences) {
    std::mt19937 rng(5);
    Bytes oldData = randomBytes(rng, 200000, 0, 40);  // a small alphabet makes short false matches common
    const Bytes newData = editedCopy(rng, oldData);

    const Covers exact = search(newData, oldData, false);
    ASSERT_FALSE(exact.empty());
    for (const kavren_TCover& c : exact) ASSERT_EQ(differingBytes(c, newData, oldData), 0u) << c.newPos;

    const Covers inexact = search(newData, oldData, true);
    size_t covered = 0, differing = 0;
    for (const kavren_TCover& c : inexact) {
        covered += c.length;
        differing += differingBytes(c, newData, oldData);
    }
    EXPECT_LT(inexact.size(), exact.size());  // changed bytes no longer split covers
    EXPECT_GT(differing, 0u);
    EXPECT_GT(covered, newData.size() * 95 / 100);
    EXPECT_LT(differing, covered / 100);
}

TEST(CoverSearch, LimitSplitsOverlongCoversOnTheirDiagonal) {
    const kavren_StreamPos_t G = kMaxLen;
    const struct {
        const char* name;
        Covers in;
        Triples out;
    } cases[] = {
        {"at the limit", {{5, 7, G}}, {{5, 7, G}}},
        {"one byte over", {{5, 7, G + 1}}, {{5, 7, 536870913}, {5 + 536870913, 7 + 536870913, 536870912}}},
        {"three times, between others",
         {{9, 0, 10}, {100, 20, 3 * G}, {0, 20 + 3 * G, 4}},
         {{9, 0, 10},
          {100, 20, 805306368},
          {100 + 805306368, 20 + 805306368, 603979776},
          {100 + 1409286144, 20 + 1409286144, 905969664},
          {100 + 2315255808, 20 + 2315255808, 905969664},
          {0, 20 + 3 * G, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Covers covers = c.in;
        _limitCoverLenth(covers, kMaxLen);
        EXPECT_EQ(coverTriples(covers), c.out);
    }
}

// A listener that appends one cover and may report larger data.
struct TAppendingListener : ICoverLinesListener {
    kavren_TCover extra;
    kavren_StreamPos_t grownNewSize;
    size_t coversSeen = 0;
    static void hook(ICoverLinesListener* listener, IDiffInsertCover* insertCover, kavren_TCover*, size_t coverCount,
                     kavren_StreamPos_t* newSize, kavren_StreamPos_t*) {
        TAppendingListener* self = static_cast<TAppendingListener*>(listener);
        self->coversSeen = coverCount;
        insertCover->insert_cover(insertCover, &self->extra, 1);
        *newSize = self->grownNewSize;
    }
};

TEST(CoverSearch, ListenerResultIsCheckedAgainstTheSizesItReports) {
    std::mt19937 rng(6);
    const Bytes data = randomBytes(rng, 1000);
    for (bool isGrown : {true, false}) {
        SCOPED_TRACE(isGrown ? "sizes grown" : "sizes kept");
        TAppendingListener listener;
        listener.insert_cover = TAppendingListener::hook;
        listener.extra = kavren_TCover{0, 1500, 100};
        listener.grownNewSize = isGrown ? 2000 : data.size();
        Covers covers;
        auto run = [&] {
            get_match_covers_by_sstring(data.data(), data.data() + data.size(), data.data(), data.data() + data.size(),
                                        covers, 3, false, 1, true, &listener);
        };
        if (isGrown) {
            run();
            EXPECT_EQ(listener.coversSeen, 1u);
            EXPECT_EQ(coverTriples(covers), (Triples{{0, 0, 1000}, {0, 1500, 100}}));
        } else {
            EXPECT_THROW(run(), std::runtime_error);
        }
    }
}

kavren_BOOL failingRead(const kavren_TStreamInput*, kavren_StreamPos_t, kavren_byte*, kavren_byte*) {
    return kavren_FALSE;
}

// Searches of pieces of one new data (windows) that share their pruning judge a cover by what the
// pieces before left as literals: a piece of old data inside new text that an earlier piece left
// uncovered is a repeat of those literals in the payload, and no longer pays as a cover. The first
// piece's bytes are gone by the time the second is pruned.
TEST(CoverSearch, SearchesSharingTheirPruningPriceRepeatsOfEarlierLiterals) {
    std::mt19937 rng(7);
    const Bytes text = randomBytes(rng, 3000);
    Bytes oldData = randomBytes(rng, 100000);
    std::copy(text.begin() + 1000, text.begin() + 1040, oldData.begin() + 50000);
    const Bytes unrelatedOld = randomBytes(rng, 100000);
    auto searchText = [&](TPruneTurn* turn, const Bytes& old) {
        const Bytes newData = text;  // its own copy, freed at the end of the search
        Covers covers;
        get_match_covers_by_sstring(newData.data(), newData.data() + newData.size(), old.data(),
                                    old.data() + old.size(), covers, 8, false, 1, true, nullptr, nullptr, turn);
        return covers;
    };
    const Covers alone = searchText(nullptr, oldData);
    ASSERT_EQ(alone, (Covers{{50000, 1000, 40}}));

    TSharedPruning shared;
    {
        TPruneTurn first(&shared, 0);
        EXPECT_TRUE(searchText(&first, unrelatedOld).empty());
    }
    TPruneTurn second(&shared, 1);
    EXPECT_TRUE(searchText(&second, oldData).empty());
}

TEST(CoverSearch, LoadOldAndNewStreamReadsBothRangesIntoOneBuffer) {
    const Bytes oldData = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    const Bytes newData = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    kavren_TStreamInput oldStream, newStream;
    mem_as_hStreamInput(&oldStream, oldData.data(), oldData.data() + oldData.size());
    mem_as_hStreamInput(&newStream, newData.data(), newData.data() + newData.size());

    TAutoMem mem(100);
    loadOldAndNewStream(mem, &oldStream, 2, 4, &newStream, 3, 7);
    EXPECT_EQ(Bytes(mem.data(), mem.data_end()), (Bytes{'c', 'd', 'e', 'f', '3', '4', '5', '6', '7', '8', '9'}));
    loadOldAndNewStream(mem, &oldStream, 99, 0, &newStream, 8, 2);  // no old range
    EXPECT_EQ(Bytes(mem.data(), mem.data_end()), (Bytes{'8', '9'}));

    EXPECT_THROW(loadOldAndNewStream(mem, &oldStream, 5, 4, &newStream, 0, 1), std::runtime_error);
    EXPECT_THROW(loadOldAndNewStream(mem, &oldStream, 0, 1, &newStream, 9, 2), std::runtime_error);
    EXPECT_THROW(loadOldAndNewStream(mem, &oldStream, 0, 1, &newStream, 1, ~(kavren_StreamPos_t)0), std::runtime_error);
    newStream.read = failingRead;
    EXPECT_THROW(loadOldAndNewStream(mem, &oldStream, 0, 1, &newStream, 0, 1), std::runtime_error);
}

}  // namespace

// The lookups of helper threads are the walk's own: the same covers with any thread count, on data
// with long repeated matches (candidates that both reach past the helpers' length cap), novel stretches
// (the prefix filter) and scattered edits (links across gaps).
TEST(CoverSearch, HelperThreadsFindTheSameCovers) {
    std::mt19937 rng(9);
    const Bytes unit = randomBytes(rng, 3000);
    Bytes repeats;
    for (int i = 0; i < 200; ++i) {
        append(repeats, unit);
        repeats[repeats.size() - 1 - (size_t)i] ^= 1;
    }
    Bytes edited = randomBytes(rng, 600000);
    Bytes editedNew = edited;
    for (size_t pos = 100; pos < editedNew.size(); pos += 50 + rng() % 400)
        editedNew[pos] ^= (kavren_byte)(1 + rng() % 255);
    Bytes novelNew = randomBytes(rng, 300000);
    append(novelNew, Bytes(edited.begin() + 1000, edited.begin() + 90000));
    const struct {
        const char* name;
        Bytes newData;
        Bytes oldData;
    } cases[] = {
        {"repeated blocks", Bytes(repeats.begin() + 1500, repeats.end()), repeats},
        {"scattered edits", editedNew, edited},
        {"mostly novel", novelNew, edited},
    };
    for (const auto& c : cases) {
        for (bool isInexact : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (isInexact ? " inexact" : " exact"));
            const Covers one = search(c.newData, c.oldData, isInexact, 1);
            ASSERT_FALSE(one.empty());
            for (size_t threads : {2, 3, 8})
                EXPECT_EQ(coverTriples(search(c.newData, c.oldData, isInexact, threads)), coverTriples(one)) << threads;
        }
    }
}

namespace {

// The search pass (with inexact covers) as plainly written, measuring and pricing every match in
// full at every position: what the walk's shortcuts must agree with.
std::vector<TOldCover> plainSearchPass(const Bytes& newData, const Bytes& oldData) {
    const TSuffixString sstring(oldData.data(), oldData.data() + oldData.size());
    const kavren_byte* n = newData.data();
    const kavren_byte* o = oldData.data();
    const int64_t N = (int64_t)newData.size();
    const int64_t O = (int64_t)oldData.size();
    auto packedLen = [](uint64_t v) {
        int64_t k = 1;
        while (k < 9 && (v >> (7 * k)) != 0) ++k;
        return k;
    };
    auto distance = [](int64_t a, int64_t b) { return a < b ? (uint64_t)(b - a) : (uint64_t)(a - b); };
    auto codeSize = [&](const TOldCover& c, const TOldCover& r) {  // deltas from r's ends
        return packedLen(2 * distance(c.oldPos, r.oldPos + r.length)) + packedLen((uint64_t)c.length) +
               packedLen((uint64_t)(c.newPos - (r.newPos + r.length)));
    };
    auto rleCost = [&](int64_t newPos, int64_t length, int64_t oldPos) {
        return (int64_t)getRegionRleCost(n + newPos, (size_t)length, o + oldPos);
    };
    auto equalLength = [&](int64_t newPos, int64_t oldPos) {
        return (int64_t)getEqualLength(n + newPos, o + oldPos, (size_t)std::min(N - newPos, O - oldPos));
    };
    std::vector<TOldCover> covers;
    // Among matches at most 4 bytes shorter, the one on the last cover's diagonal, on the one before,
    // or the nearest of 32 suffix-array neighbours on each side.
    auto preferLocal = [&](TOldCover& match) {
        const TOldCover last = covers.empty() ? TOldCover{0, 0, 0} : covers.back();
        const int64_t target = match.newPos + (last.oldPos - last.newPos);
        if (match.oldPos == target) return;
        const int64_t minLength = std::max((int64_t)5, match.length - 4);
        auto onDiagonalOf = [&](const TOldCover& c) {
            const int64_t oldPos = match.newPos + (c.oldPos - c.newPos);
            if (oldPos < 0 || oldPos >= O || equalLength(match.newPos, oldPos) < minLength) return false;
            match = TOldCover{oldPos, match.newPos, equalLength(match.newPos, oldPos)};
            return true;
        };
        if (onDiagonalOf(last) || (covers.size() >= 2 && onDiagonalOf(covers[covers.size() - 2]))) return;
        const int64_t s = sstring.lower_bound(n + match.newPos, n + N);
        uint64_t best = distance(match.oldPos, target);
        auto consider = [&](int64_t i) {
            const int64_t oldPos = sstring.SA(i);
            const int64_t length = equalLength(match.newPos, oldPos);
            if (length < minLength) return false;
            if (distance(oldPos, target) < best || (distance(oldPos, target) == best && length > match.length)) {
                best = distance(oldPos, target);
                match = TOldCover{oldPos, match.newPos, length};
            }
            return true;
        };
        for (int64_t i = s; i < O && i <= s + 32 && consider(i); ++i) {
        }
        for (int64_t i = s - 1; i >= 0 && i >= s - 33 && consider(i); --i) {
        }
    };
    TOldCover last{0, 0, 0};
    for (int64_t p = 0; p + 5 <= N;) {
        const int64_t s = sstring.lower_bound(n + p, n + N);
        TOldCover match{0, p, 4};
        for (int64_t i : {s, s - 1}) {
            if (i < 0 || i >= O) continue;
            const int64_t len = equalLength(p, sstring.SA(i));
            if (len > match.length) match = TOldCover{sstring.SA(i), p, len};
        }
        if (match.length >= 5) preferLocal(match);
        if (match.length < 5 || match.length - codeSize(match, last) < 2) {
            ++p;
            continue;
        }
        bool isLinked = false;
        if (!covers.empty()) {
            TOldCover& l = covers.back();
            const int64_t gap = p - (l.newPos + l.length);
            if (gap <= 511 && l.oldPos + l.length + gap + match.length <= O) {
                if (l.isCollinear(match)) {
                    l.Link(match);
                    isLinked = true;
                } else if (rleCost(p, match.length, l.oldPos + (p - l.newPos)) <= codeSize(match, l)) {
                    int64_t e = (p - l.newPos) + match.length * 2 / 3;
                    const int64_t maxE = std::min(N - l.newPos, O - l.oldPos);
                    while (e < maxE && n[l.newPos + e] == o[l.oldPos + e]) ++e;
                    while (e > 0 && n[l.newPos + e - 1] != o[l.oldPos + e - 1]) --e;
                    l.length = e;
                    isLinked = true;
                }
            }
            const int64_t moved = match.oldPos - (p - l.newPos);
            if (!isLinked && !l.isCollinear(match) && moved >= 0 && moved + l.length <= O &&
                rleCost(l.newPos, l.length, moved) <= rleCost(l.newPos, l.length, l.oldPos))
                l.oldPos = moved;
        }
        if (!isLinked) covers.push_back(match);
        last = covers.back();
        p = std::max(p + 1, last.newPos + last.length);
    }
    return covers;
}

Triples triples(const std::vector<TOldCover>& covers) {
    Triples t;
    for (const TOldCover& c : covers)
        t.push_back({(kavren_StreamPos_t)c.oldPos, (kavren_StreamPos_t)c.newPos, (kavren_StreamPos_t)c.length});
    return t;
}

// A pair on which a match links onto the previous cover without growing it, at position after
// position: units of old A Z Y S and new A G Y T, where G differs from Z in every byte, Y (found
// exactly at its own place in the old data) is Z plus the differences yRuns on A's diagonal, and S
// and T end the match. equalAt >= 0 makes the byte that far past A's end equal on A's diagonal, so
// that a link grows the cover once its extension reaches it; isTwice puts a second copy of Y in the
// old data, a second candidate as long as the first.
struct TLinkShape {
    int64_t gap;
    int64_t matchLength;
    std::vector<std::pair<kavren_byte, size_t>> yRuns;  // (difference, count); the last run fills Y
    int64_t equalAt;
    bool isTwice;
};

void makeLinkPair(std::mt19937& rng, const TLinkShape& shape, Bytes& newData, Bytes& oldData) {
    for (int unit = 0; unit < 3; ++unit) {
        const Bytes shared = randomBytes(rng, 3000);
        const Bytes z = randomBytes(rng, (size_t)(shape.gap + shape.matchLength));
        Bytes gy = z;  // G, then Y
        for (int64_t i = 0; i < shape.gap; ++i) gy[(size_t)i] ^= 0x80;
        for (size_t run = 0, i = (size_t)shape.gap; run < shape.yRuns.size(); ++run) {
            const size_t end = run + 1 < shape.yRuns.size() ? i + shape.yRuns[run].second : gy.size();
            for (; i < end; ++i) gy[i] = (kavren_byte)(gy[i] + shape.yRuns[run].first);
        }
        if (shape.equalAt >= 0) gy[(size_t)shape.equalAt] = z[(size_t)shape.equalAt];
        const Bytes y(gy.begin() + shape.gap, gy.end());
        const Bytes end = randomBytes(rng, 8);
        Bytes otherEnd = end;
        for (kavren_byte& b : otherEnd) b ^= 0xff;
        for (const Bytes* part : std::initializer_list<const Bytes*>{&shared, &z, &y, &end}) append(oldData, *part);
        if (shape.isTwice) {
            append(oldData, y);
            append(oldData, randomBytes(rng, 8));
        }
        for (const Bytes* part : std::initializer_list<const Bytes*>{&shared, &gy, &otherEnd}) append(newData, *part);
    }
}

// Where the last link the gap allows extends to, past A's end: the place an equal byte must be for
// that link, and no earlier one, to grow the cover.
int64_t lastLinkExtension(int64_t gap, int64_t matchLength) {
    const int64_t steps = 511 - gap;
    return 511 + (matchLength - steps) * 2 / 3;
}

}  // namespace

// A link that leaves the previous cover as it is makes the walk step on by one byte and try the
// shortened match again; the walk skips measuring and pricing it again, and must take every decision
// the plain walk takes: with the differences cheap, at the cover-code cost (which drops as the match
// gets shorter) or above it, with an equal byte that lets a link grow the cover (also at the last
// link the gap allows), and with two equally long candidates (also longer than a lookup compares).
TEST(CoverSearch, LinksThatLeaveTheCoverAsItIsGiveThePlainWalksCovers) {
    const std::vector<std::pair<kavren_byte, size_t>> cheap = {{255, 0}};
    const std::vector<std::pair<kavren_byte, size_t>> costOfCode = {{255, 4}, {254, 3}, {255, 3}, {1, 0}};
    const std::vector<std::pair<kavren_byte, size_t>> dear = {{255, 3}, {254, 3}, {255, 2}, {1, 3}, {2, 0}};
    const int64_t last = lastLinkExtension(16, 2000);
    const TLinkShape shapes[] = {
        {16, 2000, cheap, -1, false},       {0, 2000, cheap, -1, false},       {511, 2000, cheap, -1, false},
        {16, 130, cheap, -1, false},        {300, 16500, cheap, -1, false},    {16, 2000, {{1, 0}}, -1, false},
        {16, 130, costOfCode, -1, false},   {16, 2000, costOfCode, -1, false}, {16, 2000, dear, -1, false},
        {16, 2000, cheap, 10, false},       {16, 2000, cheap, 1400, false},    {16, 2000, cheap, last - 2, false},
        {16, 2000, cheap, last - 1, false}, {16, 2000, cheap, last, false},    {16, 2000, cheap, -1, true},
        {16, 2000, costOfCode, 1500, true}, {16, 9000, cheap, -1, true},
    };
    std::mt19937 rng(11);
    for (const TLinkShape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << "gap " << shape.gap << " match " << shape.matchLength << " runs "
                                        << shape.yRuns.size() << " equal at " << shape.equalAt
                                        << (shape.isTwice ? " twice" : ""));
        Bytes newData, oldData;
        makeLinkPair(rng, shape, newData, oldData);
        const Triples expected = triples(plainSearchPass(newData, oldData));
        ASSERT_GE(expected.size(), 3u);
        const TSuffixString sstring(oldData.data(), oldData.data() + oldData.size());
        const TDiffData diffData{newData.data(), newData.data() + newData.size(), oldData.data(),
                                 oldData.data() + oldData.size()};
        for (size_t threads : {1, 3}) {
            std::vector<TOldCover> found;
            findCovers(diffData, sstring, found, true, threads);
            EXPECT_EQ(triples(found), expected) << threads << " threads";
        }
    }
}

// A copy of random bytes from 30,000 bytes away inserted into identical data: its cover pays a far
// jump there and another back. Pruning keeps it when its bytes save what the charge for both jumps
// and the score ask (a charge of 4 bytes for each packed byte beyond two); charged 7, as in diff's
// far-jump trial, a copy must be 6 bytes longer to stay.
TEST(CoverSearch, ACharge7ForFarJumpsDropsShortCopiesFromFarAway) {
    struct Case {
        size_t copyLength;
        bool isKeptAt4, isKeptAt7;
    };
    for (const Case& c : {Case{20, false, false}, Case{28, true, false}, Case{36, true, true}}) {
        std::mt19937 rng(21);
        const Bytes oldData = randomBytes(rng, 100000);
        Bytes newData(oldData.begin(), oldData.begin() + 50000);
        newData.insert(newData.end(), oldData.begin() + 80000, oldData.begin() + 80000 + c.copyLength);
        newData.insert(newData.end(), oldData.begin() + 50000, oldData.end());
        const TDiffData data{newData.data(), newData.data() + newData.size(), oldData.data(),
                             oldData.data() + oldData.size()};
        const TSearchPass pass(data, 1, true, nullptr);
        const kavren_TCover copy{80000, 50000, c.copyLength};
        const kavren_TCover after{50000, 50000 + c.copyLength, 50000};
        for (const int64_t charge : {kFarJumpByteCost, (int64_t)7}) {
            SCOPED_TRACE(testing::Message() << c.copyLength << " bytes, charge " << charge);
            Covers covers;
            pass.getCovers(8, covers, nullptr, charge);
            const bool isKept = charge == 7 ? c.isKeptAt7 : c.isKeptAt4;
            EXPECT_EQ(covers, isKept ? (Covers{{0, 0, 50000}, copy, after}) : (Covers{{0, 0, 50000}, after}));
        }
    }
}

// The 20-byte copy from far away that pruning drops (above) comes back when the gaps are filled with
// copies of 16 bytes or more, from the nearer of the two places the old data holds it; copies must
// reach the length asked for, and only a pass that kept its index fills.
TEST(CoverSearch, FillingGapsAddsTheNearerCopyOfAtLeastTheLengthAsked) {
    std::mt19937 rng(21);
    Bytes oldData = randomBytes(rng, 100000);
    std::copy(oldData.begin() + 80000, oldData.begin() + 80020, oldData.begin() + 60000);
    Bytes newData(oldData.begin(), oldData.begin() + 50000);
    newData.insert(newData.end(), oldData.begin() + 80000, oldData.begin() + 80020);
    newData.insert(newData.end(), oldData.begin() + 50000, oldData.end());
    const TDiffData data{newData.data(), newData.data() + newData.size(), oldData.data(),
                         oldData.data() + oldData.size()};
    const Covers pruned{{0, 0, 50000}, {50000, 50020, 50000}};
    TSearchPass pass(data, 1, true, nullptr, nullptr, 1000);
    Covers covers;
    pass.getCovers(8, covers);
    ASSERT_EQ(covers, pruned);

    Covers filled{{1, 2, 3}};
    EXPECT_FALSE(pass.fillGaps(covers, 24, filled));
    EXPECT_EQ(filled, (Covers{{1, 2, 3}}));
    ASSERT_TRUE(pass.fillGaps(covers, 16, filled));
    EXPECT_EQ(filled, (Covers{{0, 0, 50000}, {60000, 50000, 20}, {50000, 50020, 50000}}));

    pass.releaseIndex();
    EXPECT_FALSE(pass.fillGaps(covers, 16, filled));
    const TSearchPass indexFreed(data, 1, true, nullptr);
    EXPECT_FALSE(indexFreed.fillGaps(covers, 16, filled));
}

// A run of one byte value costs the compressor a few bytes as literals; a copy of it from old data
// would cost its code, so filling leaves it.
TEST(CoverSearch, FillingGapsLeavesRunsOfOneByte) {
    std::mt19937 rng(22);
    Bytes oldData = randomBytes(rng, 100000);
    std::fill(oldData.begin() + 70000, oldData.begin() + 70100, 0);
    Bytes newData(oldData.begin(), oldData.begin() + 50000);
    newData.insert(newData.end(), 40, 0);
    newData.insert(newData.end(), oldData.begin() + 50000, oldData.end());
    const TDiffData data{newData.data(), newData.data() + newData.size(), oldData.data(),
                         oldData.data() + oldData.size()};
    const TSearchPass pass(data, 1, true, nullptr, nullptr, 1000);
    Covers filled;
    EXPECT_FALSE(pass.fillGaps(Covers{{0, 0, 50000}, {50000, 50040, 50000}}, 16, filled));
}
