// Window selection on cover lists: windows along the dense diagonals, splitting of long covers,
// absorbing and merging limits, cover values, big covers per window, refusals, and the safety of the
// windows for random cover lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "diff/private_diff/covers.h"
#include "diff/private_diff/window_diff/window_matcher.h"
#include "window_test_util.h"

namespace mordu_private {
namespace {

// Passed as the new window size where only the old window size should bound pieces and boxes.
const kavren_StreamPos_t kNoLimit = ~(kavren_StreamPos_t)0;

// count covers of length bytes every stride new bytes on one diagonal.
std::vector<kavren_TCover> diagonalRun(kavren_StreamPos_t newPos, kavren_StreamPos_t oldPos, size_t count,
                                       kavren_StreamPos_t length, kavren_StreamPos_t stride) {
    // A cover is built old position first, the reverse of this function's parameters. The run ends
    // (count - 1)·stride + length after its start in both data: 200 covers of 200 bytes every 300
    // span 199·300 + 200 = 59900 bytes.
    std::vector<kavren_TCover> covers;
    for (size_t i = 0; i < count; ++i)
        covers.push_back(kavren_TCover{oldPos + i * stride, newPos + i * stride, length});
    return covers;
}
// The sort restores the order by new position that a cover list must have, since the two runs may
// interleave. Overlaps in the new data are not removed, so callers pick positions that leave none.
std::vector<kavren_TCover> joined(std::vector<kavren_TCover> a, const std::vector<kavren_TCover>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end(), cover_cmp_by_new_t());
    return a;
}

// The two lists run in parallel: bigCovers[i] holds the big covers cut to windows[i].
struct TSelection {
    std::vector<kavren_TWindow> windows;
    std::vector<std::vector<kavren_TCover>> bigCovers;
};
// The covers come by value because the selection splits long ones in place, and the caller's list
// must stay whole for its expectations. Both data sizes are dataSize, 16 MiB by default, so
// positions in the cases have to stay below that.
TSelection selectWindows(std::vector<kavren_TCover> covers, kavren_StreamPos_t oldWindowSize,
                         kavren_StreamPos_t minBigCoverLength = 16384, kavren_StreamPos_t newWindowSize = kNoLimit,
                         kavren_StreamPos_t dataSize = 1 << 24) {
    // The 0 is the segment size and lets the matcher derive it as the window size divided by 64:
    // 1024 for a window of 65536, 16384 for one of 2^20.
    TSelection s;
    get_match_windows_from_baseCovers(dataSize, dataSize, newWindowSize, oldWindowSize, 0, covers, s.windows,
                                      s.bigCovers, minBigCoverLength);
    return s;
}

TEST(WindowSelection, NoBaseCoversGiveNoWindows) {
    std::vector<kavren_TCover> covers;
    // Both outputs start with stale entries, so the test also shows that the call empties them
    // rather than appending, even when there is nothing to select.
    std::vector<kavren_TWindow> windows{kavren_TWindow{1, 2, 3, 4}};
    std::vector<std::vector<kavren_TCover>> bigCovers(3);
    get_match_windows_from_baseCovers(1000, 1000, kNoLimit, 4096, 0, covers, windows, bigCovers, 64);
    EXPECT_TRUE(windows.empty());
    EXPECT_TRUE(bigCovers.empty());
}

struct DiagonalCase {
    const char* name;
    std::vector<kavren_TCover> covers;
    std::vector<kavren_TWindow> windows;
};

// Window size 65536, segment size 1024: each run spans many segments.
TEST(WindowSelection, WindowsFollowTheDiagonals) {
    // Windows are written old position, new position, old length, new length. Runs of 100 covers
    // of 256 bytes every 300 end after 99·300 + 256 = 29956 bytes. The swapped halves touch in the
    // old data but together span 80000 bytes, more than 65536, so they must stay two windows.
    const DiagonalCase cases[] = {
        {"one diagonal within the window size",
         diagonalRun(0, 5000, 200, 200, 300),
         {kavren_TWindow{5000, 0, 59900, 59900}}},
        {"two runs whose old regions lie far apart",
         joined(diagonalRun(0, 0, 100, 256, 300), diagonalRun(30000, 200000, 100, 256, 300)),
         {kavren_TWindow{0, 0, 29956, 29956}, kavren_TWindow{200000, 30000, 29956, 29956}}},
        {"swapped halves of an old region larger than the window",
         joined(diagonalRun(0, 40000, 100, 400, 400), diagonalRun(40000, 0, 100, 400, 400)),
         {kavren_TWindow{40000, 0, 40000, 40000}, kavren_TWindow{0, 40000, 40000, 40000}}},
    };
    for (const DiagonalCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(selectWindows(c.covers, 65536).windows, c.windows);
    }
}

struct OffCoverCase {
    const char* name;
    kavren_StreamPos_t oldPos;
    kavren_StreamPos_t newPos;
    bool isAbsorbed;
};

// Window size 2^20 (segments of 16384 new bytes, box band W/8 = 131072): a run of 391 covers of 256
// bytes on the diagonal +10000 (old [10000, 209936)), and one cover of 256 bytes in one of its gaps,
// off the run's diagonal by more than the band. It joins the window only when its old gap g to the
// run satisfies ⌊g·1024/256⌋ <= 8192, that is g <= 2048, or when it overlaps the run's old range.
TEST(WindowSelection, OffDiagonalCoversJoinOnlyWhenClose) {
    // The new positions are gaps of the run: 5376 is 10·512 + 256 and 179968 is 351·512 + 256.
    // Covers past the run's old end sit early in the new data, and those before its start sit
    // late, which keeps them out of the band. For example, old 211984 at new 5376 lies 206608 -
    // 10000 = 196608 off the run's diagonal; placed at 179968 it would be only 22016 off and the
    // band would take it.
    const OffCoverCase cases[] = {
        {"far beyond the run's old end", 209936 + 20000, 5376, false},
        {"2048 bytes after the run", 209936 + 2048, 5376, true},
        {"2049 bytes after the run", 209936 + 2049, 5376, false},
        {"2048 bytes before the run", 10000 - 2048 - 256, 179968, true},
        {"2049 bytes before the run", 10000 - 2049 - 256, 179968, false},
        {"overlapping the run's old range", 12000, 179968, true},
    };
    const std::vector<kavren_TCover> run = diagonalRun(0, 10000, 391, 256, 512);
    for (const OffCoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        const kavren_TCover off{c.oldPos, c.newPos, 256};
        // A minimum of 256 bytes makes each cover of the run, and the one off it, long enough to
        // be listed as big, so the list shows which covers lie in the window.
        const TSelection s = selectWindows(joined(run, {off}), 1 << 20, 256);
        // The off cover fills a gap inside the run's new range, so absorbing it can widen only the
        // old range. The old start is lowered first because the length is measured from it: 2048
        // bytes after the run, the old end becomes 212240 and the length 202240.
        kavren_TWindow expected{10000, 0, 199936, 199936};
        if (c.isAbsorbed) {
            expected.oldPos = std::min<kavren_StreamPos_t>(expected.oldPos, off.oldPos);
            expected.oldLength = std::max<kavren_StreamPos_t>(209936, off.oldPos + 256) - expected.oldPos;
        }
        EXPECT_EQ(s.windows, std::vector<kavren_TWindow>(1, expected));
        ASSERT_EQ(s.bigCovers.size(), 1u);
        const bool isBig = std::find(s.bigCovers[0].begin(), s.bigCovers[0].end(), off) != s.bigCovers[0].end();
        EXPECT_EQ(isBig, c.isAbsorbed);
        EXPECT_EQ(s.bigCovers[0].size(), run.size() + (c.isAbsorbed ? 1 : 0));
    }
}

// kSegSize 0 stands for the derived size, the window size divided by 64, which is 30 for a window
// of 1920.
struct SplitCase {
    kavren_StreamPos_t length;
    kavren_StreamPos_t oldWindowSize;
    kavren_StreamPos_t kSegSize;
    kavren_StreamPos_t newWindowSize;
    std::vector<kavren_StreamPos_t> pieces;
};

TEST(WindowSelection, SplitsLongCoversIntoEvenPiecesOnTheirDiagonal) {
    // The piece count is the length divided by the piece limit, rounded up, and the piece length
    // is the length divided by that count, rounded up again; the last piece takes what is left.
    // For 101 bytes and a limit of 30 that gives 4 pieces: three of 26 and one of 23.
    const SplitCase cases[] = {
        {100, 1920, 0, kNoLimit, {25, 25, 25, 25}},
        {101, 1920, 0, kNoLimit, {26, 26, 26, 23}},
        {30, 1920, 0, kNoLimit, {30}},
        {31, 1920, 0, kNoLimit, {16, 15}},
        {100, 5000, 1000, 30, {25, 25, 25, 25}},  // newWindowSize bounds the pieces too
        {3 * 32768 + 1, 2097152, 0, kNoLimit, {24577, 24577, 24577, 24574}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " window " << c.oldWindowSize);
        // Short covers on both sides of the long one show that splitting leaves neighbours as they
        // are and puts the pieces between them, in order.
        const kavren_TCover before{7, 3, 3}, after{c.length + 500, c.length + 100, 4};
        std::vector<kavren_TCover> covers{before, kavren_TCover{1000, 50, c.length}, after};
        // The constructor alone does the splitting, in the caller's list, so no window has to be
        // selected here.
        TWindowMatcher matcher(1 << 20, 1 << 20, c.newWindowSize, c.oldWindowSize, c.kSegSize, covers);

        std::vector<kavren_TCover> expected{before};
        kavren_StreamPos_t offset = 0;
        for (kavren_StreamPos_t piece : c.pieces) {
            expected.push_back(kavren_TCover{1000 + offset, 50 + offset, piece});
            offset += piece;
        }
        expected.push_back(after);
        EXPECT_EQ(covers, expected);
    }
}

// With the default window size of 2097152: boxes take covers within W/8 = 262144 of the dense
// diagonal, and neighbouring boxes merge across an old gap of at most W/2 = 1048576.
TEST(WindowSelection, DefaultWindowSizeBandAndMergeLimits) {
    const kavren_StreamPos_t w = 2097152;
    const std::vector<kavren_TCover> run = diagonalRun(0, 0, 39, 256, 512);  // one segment, new [0, 19712)
    // The band limit is exclusive: 262143 is taken and 262144 is not. The later absorbing of close
    // covers cannot hide this, because the refused cover lies 247808 old bytes past the run, far
    // more than the 2048 allowed for 256 bytes.
    for (kavren_StreamPos_t offset : {262143, 262144}) {
        SCOPED_TRACE(testing::Message() << "diagonal offset " << offset);
        const kavren_TCover off{5376 + offset, 5376, 256};
        const kavren_StreamPos_t oldEnd = offset < w / 8 ? off.oldPos + 256 : 19712;
        const std::vector<kavren_TWindow> expected{kavren_TWindow{0, 0, oldEnd, 19712}};
        EXPECT_EQ(selectWindows(joined(run, {off}), w).windows, expected);
    }

    const std::vector<kavren_TCover> first = diagonalRun(0, 0, 80, 256, 512);  // new and old [0, 40704)
    // The merge limit is inclusive: a gap of 1048576 gives one window, whose old length 81408 +
    // gap counts both runs and the gap, and one byte more leaves two. The new length 81664 also
    // includes the 256 bytes between the runs.
    for (kavren_StreamPos_t gap : {1048576, 1048577}) {
        SCOPED_TRACE(testing::Message() << "old gap " << gap);
        const std::vector<kavren_TCover> covers = joined(first, diagonalRun(40960, 40704 + gap, 80, 256, 512));
        const std::vector<kavren_TWindow> expected =
            gap <= w / 2 ? std::vector<kavren_TWindow>{kavren_TWindow{0, 0, 81408 + gap, 81664}}
                         : std::vector<kavren_TWindow>{kavren_TWindow{0, 0, 40704, 40704},
                                                       kavren_TWindow{40704 + gap, 40960, 40704, 40704}};
        EXPECT_EQ(selectWindows(covers, w).windows, expected);
    }
}

TEST(WindowSelection, NewWindowSizeCutsLongBoxesWithoutLosingCovers) {
    // The run spans 79·128 + 100 = 10212 new bytes, over ten times the limit of 1000, while its
    // old range fits the old window easily. Only the new window size can force the cuts.
    const std::vector<kavren_TCover> run = diagonalRun(0, 3000, 80, 100, 128);
    const TSelection s = selectWindows(run, 65536, 1, 1000);
    EXPECT_GE(s.windows.size(), 11u);
    for (const kavren_TCover& c : run) {
        SCOPED_TRACE(testing::Message() << c);
        // A cover must lie whole in a single window, in both data, so a cut may fall between
        // covers but not through one.
        const bool isInAWindow = std::any_of(s.windows.begin(), s.windows.end(), [&](const kavren_TWindow& w) {
            return w.newPos <= c.newPos && c.newPos + c.length <= w.newPos + w.newLength && w.oldPos <= c.oldPos &&
                   c.oldPos + c.length <= w.oldPos + w.oldLength;
        });
        EXPECT_TRUE(isInAWindow);
    }
    for (const kavren_TWindow& w : s.windows) EXPECT_LE(w.newLength, 1000u);
}

struct ValueCase {
    kavren_StreamPos_t oldPos;
    kavren_StreamPos_t length;
    kavren_StreamPos_t value;
};

// Box old range [100, 200), window size 1000.
TEST(WindowSelection, CoverValueForABox) {
    // Bytes inside the box count in full, and bytes outside at half when the ranges overlap or
    // touch. Over a gap g the value is length·(4w - 3g) / (8w), rounded down: it starts at half
    // for g = 0 and falls with distance. For 100 bytes at gap 100 that is 370000 / 8000 = 46. The
    // value drops to 0 as soon as cover and box together span more than w old bytes.
    const ValueCase cases[] = {
        {120, 50, 50},    // inside: in full
        {180, 40, 30},    // 20 bytes inside, 20 at half
        {50, 200, 150},   // holds the box: 100 inside, 100 at half
        {200, 40, 20},    // touching: gap 0, half
        {300, 100, 46},   // gap 100: 100·(4000 - 300) / 8000
        {0, 50, 24},      // gap 50 before the box: 50·(4000 - 150) / 8000
        {1000, 100, 20},  // gap 800, together exactly the window size: 100·(4000 - 2400) / 8000
        {1001, 100, 0},   // together one byte over the window size
        {0, 1001, 0},     // the cover alone exceeds the window size
        {500, 0, 0},      // empty
    };
    const kavren_TWindow box{100, 0, 100, 100};
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "cover at " << c.oldPos << " length " << c.length);
        EXPECT_EQ(coverValue(kavren_TCover{c.oldPos, 0, c.length}, box, 1000), c.value);
    }
}

TEST(WindowSelection, BigCoversAreCutToTheirWindows) {
    const std::vector<kavren_TWindow> windows{
        {1000, 0, 500, 400},      // old [1000, 1500), new [0, 400)
        {1400, 400, 1000, 1200},  // old [1400, 2400), new [400, 1600)
        {3000, 2000, 500, 500},   // old [3000, 3500), new [2000, 2500)
    };
    const std::vector<kavren_TCover> covers{
        {950, 0, 300},      // old front cut to the window
        {1300, 300, 300},   // crosses from the first window into the second
        {1250, 650, 600},   // old front cut to the second window
        {2300, 1300, 200},  // ends at the window's old end; the rest lies after it
        {100, 1420, 100},   // old range before the window
        {1500, 1520, 50},   // too short
        {1500, 1570, 300},  // only 30 bytes left in the window; nothing in the next
        {2950, 1900, 300},  // new front cut to the third window
    };
    const std::vector<std::vector<kavren_TCover>> expected{
        {{1000, 50, 250}, {1300, 300, 100}},
        {{1400, 400, 200}, {1400, 800, 450}, {2300, 1300, 100}},
        {{3050, 2000, 200}},
    };
    // Cutting a front moves the old and new positions by the same amount, so a piece stays on its
    // cover's diagonal: {950, 0, 300} loses 50 bytes and becomes {1000, 50, 250}. The minimum of
    // 100 applies after the cut, and a piece of exactly 100 is kept.
    std::vector<std::vector<kavren_TCover>> bigCovers;
    getBigCoversInWindows(bigCovers, covers, windows, 100);
    EXPECT_EQ(bigCovers, expected);
}

// Absorbing flags exactly what repeated passes in list order would, each pass testing every
// unflagged cover against the box as it stands and recomputing the box after each flag.
TEST(WindowSelection, AbsorbingMatchesRepeatedPasses) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const kavren_StreamPos_t w = 300 + rng() % 5000, maxGapRatio = rng() % 2 ? 4096 : 8192;
        std::vector<kavren_TCover> covers;
        // New positions rise without overlap, with gaps of 0 to 49 bytes, while old positions are
        // arbitrary, so covers near in the new data can be far apart in the old.
        for (kavren_StreamPos_t pos = 0, count = 1 + rng() % 60; count-- > 0;) {
            const kavren_StreamPos_t length = 1 + rng() % 300;
            covers.push_back(kavren_TCover{rng() % 6000, pos, length});
            pos += length + rng() % 50;
        }
        std::vector<unsigned char> flags(covers.size(), 0);
        // One to three draws, possibly of the same cover: at least one flag is set, which gives
        // updateBox() a cover to build the box from.
        for (int k = 1 + rng() % 3; k-- > 0;) flags[rng() % covers.size()] = 1;
        TCoversRange range{covers.data(), covers.data() + covers.size(), flags.data(), kavren_TWindow{}};
        range.updateBox();
        // Absorbing starts from a box that fits the window size; a round whose first flags already
        // span more has no such start.
        if (range.box.oldLength > w) continue;
        TCoversRange expected = range;
        std::vector<unsigned char> expectedFlags = flags;
        // The copied range still points at the flags of the first one. Without its own array, the
        // reference passes would set the flags that absorbCovers() is to set, and the comparison
        // would prove nothing.
        expected.flags = expectedFlags.data();

        // Each flag can widen the box and bring a cover skipped earlier into reach, so the passes
        // go on until one flags nothing. They end because flags are only ever set.
        for (bool isFlagged = true; isFlagged;) {
            isFlagged = false;
            for (size_t i = 0; i < covers.size(); ++i) {
                const kavren_TCover& c = covers[i];
                const kavren_TWindow& box = expected.box;
                if (expectedFlags[i] || oldSpan(box, c) > w) continue;
                const bool isOverlap = c.oldPos < box.oldPos + box.oldLength && box.oldPos < c.oldPos + c.length;
                // The gap is taken on the side where the cover lies. The min() keeps the unsigned
                // subtraction from wrapping when the cover reaches into the box, where the gap
                // becomes 0.
                const kavren_StreamPos_t gap = c.oldPos >= box.oldPos + box.oldLength
                                                   ? c.oldPos - (box.oldPos + box.oldLength)
                                                   : box.oldPos - std::min(box.oldPos, c.oldPos + c.length);
                // The allowed gap grows with the cover: ratio 4096 permits about four times its
                // length and 8192 about eight times. At 100 bytes and 4096, a gap of 400 passes
                // and 401 gives 4106 and fails. An overlapping cover needs no such test.
                if (!isOverlap && gap * 1024 / c.length > maxGapRatio) continue;
                expectedFlags[i] = 1;
                expected.updateBox();
                isFlagged = true;
            }
        }
        range.absorbCovers(w, maxGapRatio);
        EXPECT_EQ(flags, expectedFlags);
        EXPECT_EQ(range.box, expected.box);
    }
}

struct RefusalCase {
    kavren_StreamPos_t oldWindowSize;
    kavren_StreamPos_t kSegSize;
    kavren_StreamPos_t newWindowSize;
    std::vector<kavren_TCover> covers;
    const char* message;
};

TEST(WindowSelection, RefusesBadSizesAndCoversBeforeAnyWork) {
    const kavren_TCover longCover{0, 0, 5000};
    // The data sizes are 10000 new and 20000 old bytes. In the first bad list the second cover
    // starts at new 4000, before the first ends at 5000; in the second list the cover ends at new
    // 10090, past the data.
    const RefusalCase cases[] = {
        {63, 0, kNoLimit, {longCover}, "window size must be at least 64."},
        {0, 0, kNoLimit, {longCover}, "window size must be at least 64."},
        {1000, 1001, kNoLimit, {longCover}, "segment size must not exceed the window size."},
        {1000, 0, 0, {longCover}, "new window size must not be 0."},
        {1000, 0, kNoLimit, {{0, 0, 5000}, {6000, 4000, 5000}}, "assert_covers_safe() cover list error!"},
        {1000, 0, kNoLimit, {{0, 9990, 100}}, "assert_covers_safe() cover list error!"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<kavren_TCover> covers = c.covers;
        std::vector<kavren_TWindow> windows;
        std::vector<std::vector<kavren_TCover>> bigCovers;
        try {
            get_match_windows_from_baseCovers(10000, 20000, c.newWindowSize, c.oldWindowSize, c.kSegSize, covers,
                                              windows, bigCovers, 64);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(covers, c.covers);  // nothing split
    }
    // 64 is the smallest size accepted, and 65 / 64 also rounds down to a segment of 1 byte, so
    // the cover of 5000 bytes falls into 5000 pieces.
    for (kavren_StreamPos_t w : {64, 65}) {
        std::vector<kavren_TCover> covers{longCover};
        std::vector<kavren_TWindow> windows;
        std::vector<std::vector<kavren_TCover>> bigCovers;
        EXPECT_NO_THROW(
            get_match_windows_from_baseCovers(10000, 20000, kNoLimit, w, 0, covers, windows, bigCovers, 64));
        EXPECT_EQ(covers.size(), 5000u);  // segment size 1
    }
}

// Clustered covers on a few hot diagonals plus scattered ones, in random sizes and settings.
std::vector<kavren_TCover> randomCovers(std::mt19937_64& rng, kavren_StreamPos_t newSize, kavren_StreamPos_t oldSize) {
    std::vector<kavren_TCover> covers;
    std::vector<int64_t> hot(1 + rng() % 5);
    // A diagonal is the old position minus the new one, so it can be negative and needs signed
    // arithmetic.
    for (int64_t& d : hot) d = (int64_t)(rng() % oldSize) - (int64_t)(rng() % newSize);
    const kavren_StreamPos_t maxGap = 1 + rng() % 20000, maxLength = 1 + rng() % 40000;
    for (kavren_StreamPos_t pos = rng() % 1000;;) {
        pos += rng() % maxGap;
        const kavren_StreamPos_t length = 1 + rng() % maxLength;
        if (pos + length > newSize) break;
        // One cover in four, on average, gets a diagonal of its own; the others lie within 1500
        // bytes of a hot one, so that dense boxes form with some noise around them.
        const int64_t diagonal = rng() % 4 == 0 ? (int64_t)(rng() % oldSize) - (int64_t)pos
                                                : hot[rng() % hot.size()] + (int64_t)(rng() % 3000) - 1500;
        const int64_t oldPos = (int64_t)pos + diagonal;
        // A cover that would leave the old data is dropped, yet pos still moves past it. The list
        // stays ordered and free of overlaps, but it can come out empty.
        if (oldPos >= 0 && (kavren_StreamPos_t)oldPos + length <= oldSize)
            covers.push_back(kavren_TCover{(kavren_StreamPos_t)oldPos, pos, length});
        pos += length;
    }
    return covers;
}

bool isInside(const kavren_TCover& c, const kavren_TWindow& w) {
    return c.newPos >= w.newPos && c.newPos + c.length <= w.newPos + w.newLength && c.oldPos >= w.oldPos &&
           c.oldPos + c.length <= w.oldPos + w.oldLength;
}

TEST(WindowSelection, WindowsAreSafeForRandomCoverLists) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        // Up to 1024 windows' worth of data: small windows split the covers into many pieces.
        const kavren_StreamPos_t oldWindowSize = (kavren_StreamPos_t)64 << (rng() % 13);
        const kavren_StreamPos_t maxSize = std::min<kavren_StreamPos_t>(1 << 21, oldWindowSize * 1024);
        const kavren_StreamPos_t newSize = 1 + rng() % maxSize, oldSize = 1 + rng() % maxSize;
        // An explicit segment size stays between 1 and the window size, as a larger one would be
        // refused.
        const kavren_StreamPos_t kSegSize = rng() % 3 == 0 ? 1 + rng() % oldWindowSize : 0;
        const kavren_StreamPos_t newWindowSize = rng() % 2 == 0 ? kNoLimit : 1 + rng() % (1 << 17);
        const kavren_StreamPos_t minBigCoverLength = 1 + rng() % 2000;
        std::vector<kavren_TCover> covers = randomCovers(rng, newSize, oldSize);
        // Summed before the call, which replaces long covers in this same list by their pieces.
        kavren_StreamPos_t coveredBefore = 0;
        for (const kavren_TCover& c : covers) coveredBefore += c.length;

        std::vector<kavren_TWindow> windows;
        std::vector<std::vector<kavren_TCover>> bigCovers;
        ASSERT_NO_THROW(get_match_windows_from_baseCovers(newSize, oldSize, newWindowSize, oldWindowSize, kSegSize,
                                                          covers, windows, bigCovers, minBigCoverLength));

        // The split list covers the same bytes and is still a valid cover list.
        kavren_StreamPos_t coveredAfter = 0;
        for (const kavren_TCover& c : covers) coveredAfter += c.length;
        EXPECT_EQ(coveredAfter, coveredBefore);
        EXPECT_NO_THROW(assert_covers_safe(inputCovers(covers), newSize, oldSize));
        if (!covers.empty()) {
            EXPECT_FALSE(windows.empty());
        }

        // The list is ordered by new position only, so the old starts need their own sorted copy
        // for the binary search. They come from the split list, because a box may begin at a
        // piece.
        std::vector<kavren_StreamPos_t> oldStarts;
        for (const kavren_TCover& c : covers) oldStarts.push_back(c.oldPos);
        std::sort(oldStarts.begin(), oldStarts.end());
        kavren_StreamPos_t lastNewEnd = 0;
        for (const kavren_TWindow& w : windows) {
            EXPECT_TRUE(w.newLength > 0 && w.newLength <= newWindowSize) << w;
            EXPECT_TRUE(w.oldLength > 0 && w.oldLength <= oldWindowSize) << w;
            // Windows follow each other in the new data without overlap; their old ranges may
            // overlap, so only the order in the new data is checked.
            EXPECT_GE(w.newPos, lastNewEnd) << w;
            EXPECT_LE(w.newPos + w.newLength, newSize) << w;
            EXPECT_LE(w.oldPos + w.oldLength, oldSize) << w;
            lastNewEnd = w.newPos + w.newLength;
            // A box starts where one of its covers starts, in both data.
            EXPECT_TRUE(std::binary_search(oldStarts.begin(), oldStarts.end(), w.oldPos)) << w;
            // Covers do not overlap in the new data, so at most one starts at the window's new
            // position, and the search finds it if it exists. That cover must also fit whole in
            // the window.
            const auto first =
                std::lower_bound(covers.begin(), covers.end(), w.newPos,
                                 [](const kavren_TCover& c, kavren_StreamPos_t pos) { return c.newPos < pos; });
            EXPECT_TRUE(first != covers.end() && first->newPos == w.newPos && isInside(*first, w)) << w;
        }
        ASSERT_EQ(bigCovers.size(), windows.size());
        for (size_t i = 0; i < windows.size(); ++i) {
            for (const kavren_TCover& c : bigCovers[i]) {
                EXPECT_GE(c.length, minBigCoverLength);
                EXPECT_TRUE(isInside(c, windows[i])) << c << " in " << windows[i];
            }
            // Cutting to a window must leave a list that is itself ordered, free of overlaps in
            // the new data and within both data.
            EXPECT_NO_THROW(assert_covers_safe(inputCovers(bigCovers[i]), newSize, oldSize));
        }
    }
}

}  // namespace
}  // namespace mordu_private
