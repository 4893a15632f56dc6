// The lookups of new data in its own earlier bytes: the longest copy that ends before the position,
// against every earlier position compared by hand.
#include <gtest/gtest.h>

#include <random>

#include "diff/private_diff/written_matches.h"
#include "patch_test_support.h"

using mordu_private::TWrittenMatches;
using patch_test::Bytes;

namespace {

// The longest copy of data[p, end) that ends at or before p, of at least minLength; 0 when none.
int64_t longestByHand(const Bytes& data, int64_t p, int64_t minLength) {
    int64_t best = 0;
    for (int64_t q = 0; q < p; ++q) {
        int64_t len = 0;
        while (q + len < p && p + len < (int64_t)data.size() && data[q + len] == data[p + len]) ++len;
        best = std::max(best, len);
    }
    return best >= minLength ? best : 0;
}

}  // namespace

// Text with repeats, periodic text (where the nearest copies overlap the position and the lookup
// steps back to copies further away) and random bytes over small alphabets. In a long run of one
// byte the lookup gives up stepping back before it finds the longest copy, which must still end
// before the position.
TEST(WrittenMatches, FindsTheLongestCopyThatEndsBeforeThePosition) {
    std::mt19937 rng(5);
    const Bytes run(40, 'a');
    std::vector<Bytes> cases = {patch_test::bytesOf("abcdefgh_abcdefgh_abcdefgh"), run,
                                patch_test::bytesOf("xyzxyzxyzxyzxyzQxyzxyzxyz")};
    for (int alphabet : {2, 4, 16}) {
        Bytes data(600);
        for (kavren_byte& b : data) b = (kavren_byte)('a' + rng() % alphabet);
        cases.push_back(data);
    }
    for (const Bytes& data : cases) {
        const TWrittenMatches matches(data.data(), (int64_t)data.size());
        for (int64_t p = 0; p < (int64_t)data.size(); ++p) {
            for (int64_t minLength : {1, 6}) {
                const int64_t expected = longestByHand(data, p, minLength);
                int64_t from = -1, length = 0;
                const bool isFound = matches.longestAt(p, minLength, from, length);
                ASSERT_EQ(isFound, expected > 0) << "at " << p << " of " << data.size();
                if (!isFound) continue;
                if (data == run)
                    EXPECT_LE(length, expected);
                else
                    EXPECT_EQ(length, expected) << "at " << p << " of " << data.size() << " min " << minLength;
                ASSERT_LE(from + length, p);
                EXPECT_TRUE(std::equal(data.begin() + from, data.begin() + from + length, data.begin() + p));
            }
        }
    }
}
