// The literal history: prices of repeats of learnt runs, in a history over data held whole and in
// one that keeps copies of its runs, which outlast the data and stay within a bound.
#include <gtest/gtest.h>

#include <functional>

#include "diff/private_diff/literal_history.h"
#include "patch_test_support.h"

namespace {

using namespace mordu_private;
using patch_test::Bytes;
using patch_test::randomBytes;

// Every byte that is not part of a repeat costs 1.
const std::function<int64_t(int64_t, int64_t)> kOnePerByte = [](int64_t from, int64_t to) { return to - from; };

TEST(LiteralHistory, RepeatsOfLearntRunsCostOneMatch) {
    const Bytes text = randomBytes(2000, 1);
    Bytes data = text;
    data.insert(data.end(), text.begin(), text.end());
    TLiteralHistory whole(data.data());
    EXPECT_EQ(whole.cost(2000, 4000, kOnePerByte), 2000);  // nothing learnt yet
    whole.addRun(0, 1000);
    EXPECT_EQ(whole.cost(2000, 4000, kOnePerByte), TLiteralHistory::kMatchCost + 1000);

    // A history of copies learns from one data and prices another; the first may be gone.
    TLiteralHistory copies;
    {
        const Bytes piece = text;
        copies.setNewData(piece.data());
        copies.addRun(0, 1000);
    }
    const Bytes later = text;
    copies.setNewData(later.data());
    EXPECT_EQ(copies.cost(0, 2000, kOnePerByte), TLiteralHistory::kMatchCost + 1000);
}

TEST(LiteralHistory, KeptCopiesStayWithinTheirBound) {
    const size_t bound = TLiteralHistory::kMaxKeptBytes;
    const Bytes data = randomBytes(bound + 4096, 2);
    const int64_t size = (int64_t)data.size();
    TLiteralHistory copies;
    copies.setNewData(data.data());
    {
        SCOPED_TRACE("a run longer than the bound keeps its tail");
        copies.addRun(0, size);
        EXPECT_EQ(copies.cost(size - 1000, size, kOnePerByte), TLiteralHistory::kMatchCost);
        EXPECT_EQ(copies.cost(0, 1000, kOnePerByte), 1000);
    }
    {
        SCOPED_TRACE("a run that does not fit beside the runs kept starts the history again");
        TLiteralHistory full;
        full.setNewData(data.data());
        full.addRun(0, (int64_t)bound - 100);
        full.addRun((int64_t)bound, size);
        EXPECT_EQ(full.cost(0, 1000, kOnePerByte), 1000);
        EXPECT_EQ(full.cost((int64_t)bound, (int64_t)bound + 1000, kOnePerByte), TLiteralHistory::kMatchCost);
    }
}

}  // namespace
