// The lookups of new data in its own earlier bytes: planted copies are found whole from their first
// byte, and no copy found reaches the position it is looked up at.
#include <gtest/gtest.h>

#include <random>

#include "diff/private_diff/written_matches.h"
#include "patch_test_support.h"

using mordu_private::TWrittenMatches;
using patch_test::Bytes;

namespace {

// Every copy found, anywhere, ends before its position and holds its bytes; returns how many there are.
size_t checkEveryLookup(const Bytes& data, int64_t minLength) {
    const TWrittenMatches matches(data.data(), (int64_t)data.size());
    size_t found = 0;
    for (int64_t p = 0; p < (int64_t)data.size(); ++p) {
        int64_t from = -1, length = 0;
        if (!matches.longestAt(p, minLength, from, length)) continue;
        ++found;
        EXPECT_GE(length, minLength);
        EXPECT_GE(from, 0);
        EXPECT_LE(from + length, p) << "at " << p;
        EXPECT_TRUE(std::equal(data.begin() + from, data.begin() + from + length, data.begin() + p)) << "at " << p;
    }
    return found;
}

}  // namespace

// Random bytes with copies of earlier stretches planted (some of them overlapping what they copy,
// as in a periodic text), then runs of one byte and text that repeats with a short period.
TEST(WrittenMatches, FindsPlantedCopiesWholeAndNeverReachesThePosition) {
    std::mt19937 rng(5);
    Bytes data = patch_test::randomBytes(200000, 7);
    struct TPlanted {
        int64_t from, at, length;
    };
    std::vector<TPlanted> planted;
    for (int64_t at = 20000; at + 3000 < (int64_t)data.size(); at += 9000 + (int64_t)(rng() % 4000)) {
        const int64_t length = 300 + (int64_t)(rng() % 2500);
        const int64_t from = (int64_t)(rng() % (uint64_t)(at - 3000)) + (planted.size() % 4 == 0 ? 2500 : 0);
        for (int64_t i = 0; i < length; ++i) data[at + i] = data[from + i];  // may copy what it just wrote
        planted.push_back({from, at, length});
    }
    const TWrittenMatches matches(data.data(), (int64_t)data.size());
    for (const TPlanted& c : planted) {
        int64_t from = -1, length = 0;
        ASSERT_TRUE(matches.longestAt(c.at, 64, from, length)) << c.at;
        EXPECT_GE(length, std::min(c.length, c.at - c.from)) << c.at;
    }
    EXPECT_GT(checkEveryLookup(data, 64), planted.size());
    EXPECT_EQ(checkEveryLookup(patch_test::randomBytes(50000, 8), 64), 0u);
    Bytes runs(3000, 'a');
    runs.insert(runs.end(), 3000, 0);
    const std::string period = "xyzzy";
    for (int i = 0; i < 600; ++i) runs.insert(runs.end(), period.begin(), period.end());
    checkEveryLookup(runs, 40);
}
