// Match lookups: the walk's batches of lookups give the finder's own answers, wherever the walk
// steps, jumps or stays.
#include <gtest/gtest.h>

#include <random>

#include "cover_test_util.h"
#include "diff/private_diff/match_lookups.h"
#include "diff/private_diff/suffix_string.h"

using namespace mordu_private;

TEST(MatchLookups, BatchesGiveTheFindersAnswersAlongAWalk) {
    std::mt19937 rng(5);
    const Bytes oldData = randomBytes(rng, 200000, 0, 200);  // no byte above 200
    // Copies of the old data (some edited), novel runs, and runs the old data cannot contain, many
    // enough for the finder to build its prefix filter.
    Bytes newData;
    while (newData.size() < 400000) {
        const unsigned kind = rng() % 3;
        if (kind == 0) {
            const size_t length = 5 + rng() % 2000;
            const size_t at = rng() % (oldData.size() - length);
            Bytes copy(oldData.begin() + (long)at, oldData.begin() + (long)(at + length));
            copy[rng() % length] ^= 1;
            newData.insert(newData.end(), copy.begin(), copy.end());
        } else {
            const Bytes run =
                kind == 1 ? randomBytes(rng, 1 + rng() % 300, 0, 200) : randomBytes(rng, 1 + rng() % 5000, 201, 255);
            newData.insert(newData.end(), run.begin(), run.end());
        }
    }
    const TSuffixString sstring(oldData.data(), oldData.data() + oldData.size());
    const int64_t newSize = (int64_t)newData.size();
    const int64_t pEnd = newSize - (int64_t)TSuffixString::kMinStrLen;
    TMatchFinder alone(sstring, newData.data(), newSize, oldData.data(), (int64_t)oldData.size());
    TMatchFinder batched(sstring, newData.data(), newSize, oldData.data(), (int64_t)oldData.size());
    TLookupBatch batch(batched, pEnd);
    int64_t matches = 0;
    for (int64_t p = 0; p <= pEnd;) {
        TMatchAt expected, found;
        const bool isMatch = alone.bestMatchAt(p, expected);
        ASSERT_EQ(batch.bestMatchAt(p, found), isMatch) << "at " << p;
        if (isMatch) {
            ++matches;
            ASSERT_EQ(found.match.oldPos, expected.match.oldPos) << "at " << p;
            ASSERT_EQ(found.match.length, expected.match.length) << "at " << p;
            ASSERT_EQ(found.saPos, expected.saPos) << "at " << p;
        }
        const unsigned move = rng() % 8;  // mostly a byte on; else the same place, or a jump
        p += move < 5 ? 1 : move == 5 ? 0 : 1 + (int64_t)(rng() % 60);
    }
    EXPECT_GT(matches, 1000);
}

// A lookup reports the longest match of kMinMatchLength bytes or more, whether the filter is there
// or not: on old data where most 5-byte strings of the new data occur but few 6-byte ones, the
// finder that builds its filter answers as the lookups of a finder that never builds one (a helper's
// capped lookups, measured in full), up to the last positions, where no such match fits.
TEST(MatchLookups, TheFilterChangesNoAnswer) {
    std::mt19937 rng(9);
    const Bytes oldData = randomBytes(rng, 300000, 0, 15);
    Bytes newData = randomBytes(rng, 200000, 0, 15);
    for (int i = 0; i < 50; ++i) {
        const size_t length = 6 + rng() % 300;
        const size_t at = rng() % (oldData.size() - length);
        std::copy(oldData.begin() + (long)at, oldData.begin() + (long)(at + length),
                  newData.begin() + (long)(rng() % (newData.size() - length)));
    }
    const TSuffixString sstring(oldData.data(), oldData.data() + oldData.size());
    const int64_t newSize = (int64_t)newData.size();
    const int64_t pEnd = newSize - (int64_t)TSuffixString::kMinStrLen;
    TMatchFinder filtered(sstring, newData.data(), newSize, oldData.data(), (int64_t)oldData.size());
    const TMatchFinder unfiltered(sstring, newData.data(), newSize, oldData.data(), (int64_t)oldData.size());
    int64_t matches = 0, shortest = 0;
    for (int64_t p = 0; p <= pEnd; ++p) {
        TMatchAt found;
        const bool isMatch = filtered.bestMatchAt(p, found);
        const TMatchFinder::TCapped expected = unfiltered.cappedMatchAt(p, newSize);
        ASSERT_EQ(expected.state, TMatchFinder::TCapped::kExact) << "at " << p;
        ASSERT_EQ(isMatch, expected.length >= kMinMatchLength) << "at " << p;
        if (!isMatch) continue;
        ++matches;
        shortest += found.match.length == kMinMatchLength;
        ASSERT_EQ(found.match.oldPos, expected.oldPos) << "at " << p;
        ASSERT_EQ(found.match.length, expected.length) << "at " << p;
    }
    EXPECT_GT(matches, 1000);
    EXPECT_GT(shortest, 100);
}

// An index in pieces finds matches as long as the whole one does, in each form of lookup, and its
// near matches in the other pieces agree as far as they should.
TEST(MatchLookups, AnIndexInPiecesFindsTheLongestMatches) {
    std::mt19937 rng(11);
    const Bytes oldData = randomBytes(rng, 300000, 0, 40);
    Bytes newData = randomBytes(rng, 150000, 0, 40);
    for (int i = 0; i < 200; ++i) {  // copies from all over the old data, some across piece ends
        const size_t length = 6 + rng() % 3000;
        const size_t at = rng() % (oldData.size() - length);
        std::copy(oldData.begin() + (long)at, oldData.begin() + (long)(at + length),
                  newData.begin() + (long)(rng() % (newData.size() - length)));
    }
    const TSuffixString whole(oldData.data(), oldData.data() + oldData.size());
    const TOldIndex pieces(oldData.data(), oldData.data() + oldData.size(), 4, 2);
    ASSERT_EQ(pieces.pieceCount(), 4u);
    const int64_t newSize = (int64_t)newData.size();
    const int64_t pEnd = newSize - (int64_t)TSuffixString::kMinStrLen;
    TMatchFinder expected(whole, newData.data(), newSize, oldData.data(), (int64_t)oldData.size());
    TMatchFinder finder(pieces, newData.data(), newSize, oldData.data(), (int64_t)oldData.size());
    TMatchFinder batched(pieces, newData.data(), newSize, oldData.data(), (int64_t)oldData.size());
    TLookupBatch batch(batched, pEnd);
    int64_t matches = 0, nearElsewhere = 0;
    for (int64_t p = 0; p <= pEnd; p += 1 + (int64_t)(rng() % 3)) {
        TMatchAt a, b, c;
        const bool isMatch = expected.bestMatchAt(p, a);
        ASSERT_EQ(finder.bestMatchAt(p, b), isMatch) << "at " << p;
        ASSERT_EQ(batch.bestMatchAt(p, c), isMatch) << "at " << p;
        const TMatchFinder::TCapped capped = finder.cappedMatchAt(p, newSize);
        ASSERT_EQ(capped.length, isMatch ? a.match.length : 0) << "at " << p;
        if (!isMatch) continue;
        ++matches;
        ASSERT_EQ(b.match.length, a.match.length) << "at " << p;
        ASSERT_EQ(c.match.oldPos, b.match.oldPos) << "at " << p;
        ASSERT_EQ(finder.matchLength(p, b.match.oldPos), b.match.length) << "at " << p;
        const int64_t minLength = nearMatchMinLength(b.match.length);
        finder.forEachNearMatchElsewhere(b, [&](int64_t oldPos) {
            ++nearElsewhere;
            ASSERT_GE(finder.matchLength(p, oldPos), minLength) << "at " << p;
        });
    }
    EXPECT_GT(matches, 10000);
    EXPECT_GT(nearElsewhere, 1000);
}
