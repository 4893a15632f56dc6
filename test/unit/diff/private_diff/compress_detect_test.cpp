// Cost estimation: run-length token counts, hard bytes, the pair statistic's prices (also up to a
// limit), its sliding window and the large-region rule of add_chars.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "diff/private_diff/compress_detect.h"

using mordu_private::getRegionRleCost;
using mordu_private::TCompressDetect;

namespace {

typedef std::vector<kavren_byte> Bytes;

struct RleCase {
    const char* name;
    Bytes d;
    Bytes s;  // empty: no reference
    size_t cost;
    Bytes hardBytes;
};

const RleCase kRleCases[] = {
    {"empty", {}, {}, 0, {}},
    {"all zero", {0, 0, 0, 0}, {}, 0, {}},
    {"one value", {9}, {}, 1, {9}},
    {"two equal values", {9, 9}, {}, 2, {9}},
    {"run of 255", {255, 255, 255}, {}, 1, {}},
    {"worked example", {0, 0, 0, 7, 7, 7, 0, 0, 255}, {}, 4, {7}},
    {"later zero runs cost 1", {0, 5, 0, 0, 0, 0, 6, 6, 255, 1}, {}, 6, {5, 6, 1}},
    {"differences to a reference", {10, 20, 30, 30, 7}, {10, 19, 31, 31, 7}, 3, {1}},
};

TEST(CompressDetect, RegionRleCostCountsTokensAndHardBytes) {
    for (const RleCase& c : kRleCases) {
        SCOPED_TRACE(c.name);
        const kavren_byte* s = c.s.empty() ? nullptr : c.s.data();
        EXPECT_EQ(getRegionRleCost(c.d.data(), c.d.size(), s), c.cost);
        Bytes hard(c.d.size() + 1, 0xEE);
        size_t hardCount = hard.size();
        EXPECT_EQ(getRegionRleCost(c.d.data(), c.d.size(), s, hard.data(), &hardCount), c.cost);
        hard.resize(hardCount);
        EXPECT_EQ(hard, c.hardBytes);
    }
}

TEST(CompressDetect, FreshStatisticPricesEachChunkByItsTokens) {
    // Three chunks; the second begins with zeros, which are free again at its start.
    std::mt19937 rng(3);
    Bytes d(3000);
    for (auto& x : d) x = (kavren_byte)rng();
    std::fill(d.begin() + 1024, d.begin() + 1124, 0);
    const size_t expected = getRegionRleCost(d.data(), 1024) + getRegionRleCost(d.data() + 1024, 1024) +
                            getRegionRleCost(d.data() + 2048, 952);
    ASSERT_LT(expected, getRegionRleCost(d.data(), d.size()));

    TCompressDetect detect;
    EXPECT_EQ(detect.cost(d.data(), d.size()), expected);
    EXPECT_EQ(detect.cost(d.data(), 0), 0u);
    EXPECT_EQ(detect.windowTotal(), 0u);  // pricing learns nothing
}

// With a limit the price is summed chunk by chunk only until it reaches the limit: below its full
// value the result is what the chunks so far cost, at least the limit; above it, the full price.
TEST(CompressDetect, PriceWithALimitStopsAtTheChunkThatReachesIt) {
    std::mt19937 rng(5);
    Bytes d(3000);
    for (auto& x : d) x = (kavren_byte)(1 + rng() % 200);
    TCompressDetect detect;
    const size_t first = detect.cost(d.data(), 1024), whole = detect.cost(d.data(), d.size());
    EXPECT_EQ(detect.cost(d.data(), d.size(), nullptr, first), first);
    EXPECT_EQ(detect.cost(d.data(), d.size(), nullptr, first + 1), detect.cost(d.data(), 2048));
    EXPECT_EQ(detect.cost(d.data(), d.size(), nullptr, whole + 1), whole);
    EXPECT_EQ(detect.cost(d.data(), d.size(), nullptr, 0), 0u);
}

TEST(CompressDetect, LearnedStatisticPricesChunksFromTheSameState) {
    std::mt19937 rng(4);
    Bytes d(2048);
    for (auto& x : d) x = (kavren_byte)(1 + rng() % 8);  // few values: learned pairs get cheap
    TCompressDetect detect;
    detect.add_chars(d.data(), d.size());
    const size_t whole = detect.cost(d.data(), 2048);
    EXPECT_EQ(whole, detect.cost(d.data(), 1024) + detect.cost(d.data() + 1024, 1024));
    EXPECT_LT(whole, getRegionRleCost(d.data(), 1024) + getRegionRleCost(d.data() + 1024, 1024));
    detect.clear();
    EXPECT_EQ(detect.windowTotal(), 0u);
    EXPECT_EQ(detect.byteCount(1), 0u);
}

// Twelve bytes c priced after last byte c, with count(c) = k - 1 and pair (c, c) seen m times:
// twelve equal prices add up to exactly that price.
struct PriceCase {
    uint32_t m;
    uint32_t k;
    size_t price;
};

const PriceCase kPriceCases[] = {
    {0, 2, 12},                // unknown pair: the cap
    {1, 2048, 12},             // k >= 2048 m: the cap
    {1, 2047, 11}, {4, 8, 1},  // k <= 2m
    {4, 9, 2},                 // k = 2m + 1
    {3, 200, 7},
};

TEST(CompressDetect, PairPricesFollowTheCountRatio) {
    const kavren_byte c = 7, x = 9;
    for (const PriceCase& pc : kPriceCases) {
        SCOPED_TRACE(testing::Message() << "m " << pc.m << " k " << pc.k);
        Bytes learned(pc.m + 1, c);  // m pairs (c, c)
        for (uint32_t j = 0; j < pc.k - pc.m - 2; ++j) {
            learned.push_back(x);
            learned.push_back(c);
        }
        TCompressDetect detect;
        detect._add_rle(learned.data(), learned.size());
        ASSERT_EQ(detect.byteCount(c) + 1, pc.k);
        ASSERT_EQ(detect.pairCount(c, c), pc.m);
        const Bytes twelve(12, c);
        EXPECT_EQ(detect._cost_rle(twelve.data(), twelve.size()), pc.price);
    }
    TCompressDetect fresh;
    const Bytes five = {1, 2, 3, 4, 5};
    EXPECT_EQ(fresh._cost_rle(five.data(), 5), 5u);  // nothing learned: one per byte
    EXPECT_EQ(fresh._cost_rle(five.data(), 0), 0u);
}

TEST(CompressDetect, WindowKeepsTheLast512KiBOfHardBytes) {
    // 524,289 bytes: the first only starts the pair chain, the window holds the others.
    Bytes learned = {1, 2, 3};
    learned.resize(TCompressDetect::kWindowSize + 1, 4);
    TCompressDetect detect;
    detect._add_rle(learned.data(), learned.size());
    EXPECT_EQ(detect.windowTotal(), TCompressDetect::kWindowSize);
    EXPECT_EQ(detect.byteCount(4), TCompressDetect::kWindowSize - 2);

    const kavren_byte five = 5, six = 6;
    detect._add_rle(&five, 1);  // drops 2, the oldest in the window; no pair before it to drop
    EXPECT_EQ(detect.windowTotal(), TCompressDetect::kWindowSize);
    EXPECT_EQ(detect.byteCount(2), 0u);
    EXPECT_EQ(detect.pairCount(1, 2), 1u);
    detect._add_rle(&six, 1);  // drops 3 and the pair (2, 3)
    EXPECT_EQ(detect.byteCount(3), 0u);
    EXPECT_EQ(detect.pairCount(2, 3), 0u);
    EXPECT_EQ(detect.byteCount(1), 1u);  // never in the window, never dropped
    EXPECT_EQ(detect.pairCount(4, 5), 1u);
    EXPECT_EQ(detect.pairCount(5, 6), 1u);
}

TEST(CompressDetect, OnlyRegionsAbove787464BytesClearAndLearnTheirTail) {
    struct {
        size_t n;
        uint32_t countOfEarlierByte;
        uint32_t total;
    } cases[] = {
        {787464, 1, TCompressDetect::kWindowSize},
        {787465, 0, TCompressDetect::kWindowSize - 1},  // cleared: the tail's first byte starts the chain
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        Bytes d(c.n);
        for (size_t i = 0; i < d.size(); ++i) d[i] = (kavren_byte)(1 + i % 2);  // every byte is hard
        TCompressDetect detect;
        const kavren_byte earlier = 9;
        detect._add_rle(&earlier, 1);
        detect.add_chars(d.data(), d.size());
        EXPECT_EQ(detect.byteCount(earlier), c.countOfEarlierByte);
        EXPECT_EQ(detect.windowTotal(), c.total);
    }
}

}  // namespace
