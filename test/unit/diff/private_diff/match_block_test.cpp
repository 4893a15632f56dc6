// Match blocks: kept ranges and packing, translating covers found on packed data back (split at
// kept-range ends), restoring the buffers, and whole searches through the insertion hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include "cover_test_util.h"
#include "diff/private_diff/match_block.h"
#include "diff/sstring_cover_search.h"

using namespace mordu_private;

namespace {

// The bytes of buf named by kept ranges {real, packed, length}, in list order.
Bytes keptBytes(const Bytes& buf, const Covers& ranges) {
    Bytes kept;
    for (const kavren_TCover& r : ranges)
        kept.insert(kept.end(), buf.begin() + r.oldPos, buf.begin() + r.oldPos + r.length);
    return kept;
}

TEST(MatchBlock, KeptRangesSkipCoveredBytesAndShortOldGaps) {
    const struct {
        const char* name;
        Covers blockCovers;  // {oldPos, newPos, length}
        size_t newSize, oldSize;
        Triples newRanges, oldRanges;  // {real, packed, length}
    } cases[] = {
        {"old gap of 15 left out, new gap of 1 kept",
         {{25, 11, 10}, {0, 0, 10}},
         40,
         60,
         {{10, 0, 1}, {21, 1, 19}},
         {{35, 0, 25}}},
        {"old gap of 16 kept",
         {{0, 0, 10}, {26, 11, 10}},
         40,
         60,
         {{10, 0, 1}, {21, 1, 19}},
         {{10, 0, 16}, {36, 16, 24}}},
        {"overlapping old uses count once",
         {{0, 0, 30}, {10, 40, 10}, {50, 60, 10}},
         70,
         80,
         {{30, 0, 10}, {50, 10, 10}},
         {{30, 0, 20}, {60, 20, 20}}},
        {"short tails", {{4, 3, 50}}, 54, 69, {{0, 0, 3}, {53, 3, 1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(1);
        Bytes newData = randomBytes(rng, c.newSize), oldData = randomBytes(rng, c.oldSize);
        const Bytes newCopy = newData, oldCopy = oldData;
        TMatchBlockMem block(c.blockCovers, newData.data(), newData.data() + newData.size(), oldData.data(),
                             oldData.data() + oldData.size());
        block._getPackedCover(c.newSize, c.oldSize);
        EXPECT_EQ(coverTriples(block.packedNewRanges()), c.newRanges);
        EXPECT_EQ(coverTriples(block.packedOldRanges()), c.oldRanges);
        EXPECT_TRUE(std::is_sorted(block.blockCovers().begin(), block.blockCovers().end(), cover_cmp_by_new_t()));

        block.packData();
        EXPECT_EQ(Bytes(newData.data(), block.newData_cur_end), keptBytes(newCopy, block.packedNewRanges()));
        EXPECT_EQ(Bytes(oldData.data(), block.oldData_cur_end), keptBytes(oldCopy, block.packedOldRanges()));
    }
}

kavren_TCover* appendTo(IDiffInsertCover* self, const kavren_TCover* covers, size_t count) {
    self->coverList->insert(self->coverList->end(), covers, covers + count);
    return self->coverList->data();
}

// Packed new ranges {10, 0, 1}, {21, 1, 19}; packed old ranges {10, 0, 16}, {36, 16, 24}.
TEST(MatchBlock, CoversAcrossKeptRangesComeBackSplit) {
    const Covers blockCovers = {{0, 0, 10}, {26, 11, 10}};
    const struct {
        const char* name;
        Covers packedCovers;
        Triples found;  // the result without the block covers
    } cases[] = {
        {"inside one range", {{3, 2, 4}}, {{13, 22, 4}}},
        {"across a new boundary: two covers, not adjacent", {{2, 0, 5}}, {{12, 10, 1}, {13, 21, 4}}},
        {"across a new and an old boundary: three covers", {{14, 0, 5}}, {{24, 10, 1}, {25, 21, 1}, {36, 22, 3}}},
        {"a cover inside an earlier cover's old range, which crosses an old boundary",
         {{5, 1, 1}, {0, 2, 18}},
         {{15, 21, 1}, {10, 22, 16}, {36, 38, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(2);
        Bytes newData = randomBytes(rng, 40), oldData = randomBytes(rng, 60);
        const Bytes newCopy = newData, oldCopy = oldData;
        TMatchBlockMem block(blockCovers, newData.data(), newData.data() + 40, oldData.data(), oldData.data() + 60);
        block._getPackedCover(40, 60);
        block.packData();
        ASSERT_EQ(block.curNewDataSize(), 20u);
        ASSERT_EQ(block.curOldDataSize(), 40u);

        Covers covers = c.packedCovers;
        IDiffInsertCover insertCover{appendTo, &covers};
        kavren_StreamPos_t newSize = 20, oldSize = 40;
        TCoversOptim listener(&block);
        listener.insert_cover(&listener, &insertCover, covers.data(), covers.size(), &newSize, &oldSize);
        EXPECT_EQ(newSize, 40u);
        EXPECT_EQ(oldSize, 60u);

        Triples expected = c.found;
        for (const kavren_TCover& b : blockCovers) expected.push_back(coverTriple(b));
        std::sort(expected.begin(), expected.end(), [](const TCoverTriple& x, const TCoverTriple& y) {
            return x[1] != y[1] ? x[1] < y[1] : x[2] < y[2];
        });
        EXPECT_EQ(coverTriples(covers), expected);

        // Kept bytes are back in place; the bytes the block covers account for are zero.
        Bytes newExpected(40, 0), oldExpected(60, 0);
        std::copy(newCopy.begin() + 10, newCopy.begin() + 11, newExpected.begin() + 10);
        std::copy(newCopy.begin() + 21, newCopy.end(), newExpected.begin() + 21);
        std::copy(oldCopy.begin() + 10, oldCopy.begin() + 26, oldExpected.begin() + 10);
        std::copy(oldCopy.begin() + 36, oldCopy.end(), oldExpected.begin() + 36);
        EXPECT_EQ(newData, newExpected);
        EXPECT_EQ(oldData, oldExpected);
    }
}

TEST(MatchBlock, CoverBeyondTheKeptRangesIsAnError) {
    Bytes newData(40, 1), oldData(60, 2);
    TMatchBlockMem block({{0, 0, 10}, {26, 11, 10}}, newData.data(), newData.data() + 40, oldData.data(),
                         oldData.data() + 60);
    block._getPackedCover(40, 60);
    block.packData();
    Covers covers = {{0, 18, 5}};  // runs past the packed new end (20)
    IDiffInsertCover insertCover{appendTo, &covers};
    try {
        block.unpackData(&insertCover, covers.data(), covers.size());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "error clip cover");
    }
}

// Runs the search over a match block, as the window matcher does.
Covers searchWithBlock(Bytes& newData, Bytes& oldData, const Covers& blockCovers, bool isInexactCover,
                       const TNearGapCopies& nearGapCopies = TNearGapCopies{0, 0, 0}) {
    TMatchBlockMem block(blockCovers, newData.data(), newData.data() + newData.size(), oldData.data(),
                         oldData.data() + oldData.size());
    block._getPackedCover(newData.size(), oldData.size(), nearGapCopies);
    block.packData();
    TCoversOptim listener(&block);
    Covers covers;
    get_match_covers_by_sstring(block.newData, block.newData_cur_end, block.oldData, block.oldData_cur_end, covers, 3,
                                false, 1, isInexactCover, &listener);
    return covers;
}

TEST(MatchBlock, SearchFindsTheRestAndKeepsTheBlockCovers) {
    std::mt19937 rng(3);
    const Bytes oldData = randomBytes(rng, 20000);
    auto oldPart = [&](size_t from, size_t length) {
        return Bytes(oldData.begin() + from, oldData.begin() + from + length);
    };
    // new: block [2000, 8000) | old [10000, 11000) with two changed bytes | block [12000, 16000) |
    //      random bytes | old [17000, 18000)
    Bytes newData = oldPart(2000, 6000);
    Bytes edited = oldPart(10000, 1000);
    edited[300] ^= 0x55;
    edited[700] ^= 0x55;
    newData.insert(newData.end(), edited.begin(), edited.end());
    const Bytes block2 = oldPart(12000, 4000);
    newData.insert(newData.end(), block2.begin(), block2.end());
    const Bytes noise = randomBytes(rng, 500);
    newData.insert(newData.end(), noise.begin(), noise.end());
    const Bytes tail = oldPart(17000, 1000);
    newData.insert(newData.end(), tail.begin(), tail.end());
    const Covers blockCovers = {{12000, 7000, 4000}, {2000, 0, 6000}};

    for (bool isInexact : {false, true}) {
        SCOPED_TRACE(isInexact ? "inexact" : "exact");
        Bytes newBuf = newData, oldBuf = oldData;
        const Covers covers = searchWithBlock(newBuf, oldBuf, blockCovers, isInexact);
        const Triples triples = coverTriples(covers);
        for (const kavren_TCover& b : blockCovers)
            EXPECT_EQ(std::count(triples.begin(), triples.end(), coverTriple(b)), 1);
        size_t covered = 0, differing = 0;
        for (const kavren_TCover& c : covers) {
            covered += c.length;
            for (kavren_StreamPos_t i = 0; i < c.length; ++i)
                differing += newData[c.newPos + i] != oldData[c.oldPos + i];
        }
        // Exact covers leave out the two changed bytes; inexact ones link across them.
        EXPECT_EQ(covered, newData.size() - noise.size() - (isInexact ? 0 : 2));
        EXPECT_EQ(differing, isInexact ? 2u : 0u);
    }
}

TEST(MatchBlock, NearAGapTheSearchSeesTheOldBytesOfTheBlockCovers) {
    std::mt19937 rng(5);
    const Bytes oldData = randomBytes(rng, 20000);
    // new: block old [2000, 8000) | old [5000, 5200), a copy inside that block | block old [8200, 12000)
    Bytes newData(oldData.begin() + 2000, oldData.begin() + 8000);
    newData.insert(newData.end(), oldData.begin() + 5000, oldData.begin() + 5200);
    newData.insert(newData.end(), oldData.begin() + 8200, oldData.begin() + 12000);
    const Covers blockCovers = {{2000, 0, 6000}, {8200, 6200, 3800}};
    // The copy lies 2800 to 3000 bytes before the gap's place; the gap holds 200 new bytes. With a
    // reach of 8192 the copies are old [2000, 8000) and [8200, 12000), 9800 bytes; halved to 4096,
    // [3904, 8000) and the same 3800, 7896 bytes, and cut in order at the least reach.
    const struct {
        TNearGapCopies copies;
        bool isGapCovered;
    } cases[] = {{{0, 0, 0}, false},           {{1000, 4096, 1 << 20}, false}, {{4096, 4096, 1 << 20}, true},
                 {{4096, 200, 1 << 20}, true}, {{4096, 199, 1 << 20}, false},  {{8192, 4096, 7896}, true},
                 {{8192, 4096, 1000}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "reach " << c.copies.reach << ", gap bytes " << c.copies.maxGapBytes
                                        << ", copy bytes " << c.copies.maxCopyBytes);
        Bytes newBuf = newData, oldBuf = oldData;
        const Triples triples = coverTriples(searchWithBlock(newBuf, oldBuf, blockCovers, true, c.copies));
        const Triples withCopy = {{2000, 0, 6000}, {5000, 6000, 200}, {8200, 6200, 3800}};
        const Triples blocksOnly = {{2000, 0, 6000}, {8200, 6200, 3800}};
        EXPECT_EQ(triples, c.isGapCovered ? withCopy : blocksOnly);
    }
}

TEST(MatchBlock, BlockCoversOfAllNewBytesLeaveNothingToSearch) {
    std::mt19937 rng(4);
    Bytes oldData = randomBytes(rng, 6000);
    Bytes newData(oldData.begin() + 3000, oldData.begin() + 6000);
    newData.insert(newData.end(), oldData.begin() + 100, oldData.begin() + 2100);
    const Covers covers = searchWithBlock(newData, oldData, {{100, 3000, 2000}, {3000, 0, 3000}}, true);
    EXPECT_EQ(coverTriples(covers), (Triples{{3000, 0, 3000}, {100, 3000, 2000}}));
}

TEST(MatchBlock, WithoutBlockCoversTheDataIsSearchedAsItIs) {
    Bytes oldData = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // shorter than a kept old gap
    Bytes newData = {200, 201, 202, 203, 204, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 205};
    const Bytes newCopy = newData, oldCopy = oldData;
    const Covers covers = searchWithBlock(newData, oldData, {}, true);
    EXPECT_EQ(coverTriples(covers), (Triples{{0, 5, 10}}));
    EXPECT_EQ(newData, newCopy);
    EXPECT_EQ(oldData, oldCopy);
}

}  // namespace
