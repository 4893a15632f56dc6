// Suffix string: the suffix array order, the range tables and lower_bound against a reference over
// random, repetitive and large data, including the last single-byte suffix inside a pair range, and
// the same search ends with the keys of the searches' upper levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "diff/private_diff/suffix_string.h"

using mordu_private::TSuffixString;

namespace {

typedef std::vector<kavren_byte> Bytes;

// Compares byte by byte up to the first difference (a sanitizer's memcmp checks the whole length).
bool isSuffixLess(const kavren_byte* s, size_t sLen, const kavren_byte* p, size_t pLen) {
    const size_t n = std::min(sLen, pLen);
    const auto at = std::mismatch(s, s + n, p);
    return at.first == s + n ? sLen < pLen : *at.first < *at.second;
}

// Checks that the suffix array is a permutation in strictly increasing suffix order.
void expectSortedSuffixArray(const TSuffixString& ss, const Bytes& old) {
    const size_t n = old.size();
    ASSERT_EQ(ss.SASize(), n);
    std::vector<bool> seen(n, false);
    for (size_t i = 0; i < n; ++i) {
        const int64_t off = ss.SA((int64_t)i);
        ASSERT_TRUE(off >= 0 && (size_t)off < n && !seen[(size_t)off]) << "entry " << i;
        seen[(size_t)off] = true;
        if (i == 0) continue;
        const int64_t prev = ss.SA((int64_t)i - 1);
        ASSERT_TRUE(isSuffixLess(old.data() + prev, n - prev, old.data() + off, n - off)) << "entry " << i;
    }
}

// The true lower bound over the (verified) suffix order.
int64_t referenceLowerBound(const TSuffixString& ss, const Bytes& old, const Bytes& p) {
    int64_t lo = 0, hi = (int64_t)old.size();
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t off = ss.SA(mid);
        if (isSuffixLess(old.data() + off, old.size() - off, p.data(), p.size()))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

Bytes randomBytes(std::mt19937& rng, size_t n, int lo = 0, int hi = 255) {
    std::uniform_int_distribution<int> d(lo, hi);
    Bytes b(n);
    for (auto& x : b) x = (kavren_byte)d(rng);
    return b;
}

// Patterns of every kind a lookup meets: old substrings (also proper prefixes of suffixes), changed
// substrings, random strings, extensions of the old data's tail (the tail suffix is a proper prefix
// of the pattern), and patterns around the pair range of the last old byte.
std::vector<Bytes> makePatterns(std::mt19937& rng, const Bytes& old, int count) {
    std::vector<Bytes> patterns;
    std::uniform_int_distribution<size_t> pos(0, old.size() - 1);
    std::uniform_int_distribution<size_t> len(5, 200);
    auto padTo5 = [&](Bytes p) {
        while (p.size() < 5) p.push_back((kavren_byte)rng());
        return p;
    };
    for (int i = 0; i < count; ++i) {
        const size_t at = pos(rng);
        Bytes sub(old.begin() + at, old.begin() + std::min(old.size(), at + len(rng)));
        patterns.push_back(padTo5(sub));
        sub = padTo5(sub);
        sub[sub.size() - 1 - rng() % std::min<size_t>(sub.size(), 4)] ^= (kavren_byte)(1 + rng() % 255);
        patterns.push_back(sub);
        patterns.push_back(randomBytes(rng, len(rng)));
    }
    for (size_t k = 1; k <= std::min<size_t>(old.size(), 8); ++k) {
        Bytes tail(old.end() - k, old.end());
        Bytes extra = randomBytes(rng, 5);
        tail.insert(tail.end(), extra.begin(), extra.end());
        patterns.push_back(tail);
    }
    const kavren_byte b = old.back();
    for (const Bytes& head :
         {Bytes{(kavren_byte)(b - 1), 255}, Bytes{b, 0}, Bytes{b, 255}, Bytes{b, b}, Bytes{(kavren_byte)(b + 1), 0}}) {
        Bytes p = head;
        Bytes extra = randomBytes(rng, 6);
        p.insert(p.end(), extra.begin(), extra.end());
        patterns.push_back(p);
    }
    // Above every other suffix of the pair range (b - 1, 255), so the search must probe the last
    // single-byte suffix that closes the range.
    Bytes top(8, 255);
    top[0] = (kavren_byte)(b - 1);
    patterns.push_back(top);
    // The same above the pair range (c - 1, 255) of the second last byte c.
    if (old.size() >= 2) {
        top[0] = (kavren_byte)(old[old.size() - 2] - 1);
        patterns.push_back(top);
    }
    return patterns;
}

struct DataCase {
    const char* name;
    std::function<Bytes(std::mt19937&)> make;
    int patternRounds;
};

const DataCase kDataCases[] = {
    {"one byte", [](std::mt19937&) { return Bytes{0x80}; }, 5},
    {"six bytes", [](std::mt19937&) { return Bytes{3, 1, 3, 1, 3, 0}; }, 5},
    {"random", [](std::mt19937& rng) { return randomBytes(rng, 4000); }, 100},
    {"two symbols", [](std::mt19937& rng) { return randomBytes(rng, 4000, 0, 1); }, 100},
    {"periodic with noise",
     [](std::mt19937& rng) {
         Bytes b(4000);
         for (size_t i = 0; i < b.size(); ++i) b[i] = (kavren_byte)("vorlix!"[i % 7]);
         for (int i = 0; i < 20; ++i) b[rng() % b.size()] = (kavren_byte)rng();
         return b;
     },
     100},
    {"random ending in a zero byte",
     [](std::mt19937& rng) {
         Bytes b = randomBytes(rng, 3000);
         b.back() = 0;
         return b;
     },
     30},
    {"2 MiB without pair table",
     [](std::mt19937& rng) {
         Bytes b = randomBytes(rng, 2097152);
         b.back() = 0x80;
         return b;
     },
     40},
    {"2 MiB + 1 with pair table",
     [](std::mt19937& rng) {
         Bytes b = randomBytes(rng, 2097153);
         b.back() = 0x80;
         return b;
     },
     40},
    // Most pairs absent, and the last byte alone sorting inside the ranges of the pairs around it.
    {"2 MiB + 1 of four symbols with pair table",
     [](std::mt19937& rng) {
         Bytes b = randomBytes(rng, 2097153, 1, 4);
         b.back() = 2;
         return b;
     },
     40},
};

TEST(SuffixString, LowerBoundAgreesWithReference) {
    for (const DataCase& dc : kDataCases) {
        SCOPED_TRACE(dc.name);
        std::mt19937 rng(1234);
        const Bytes old = dc.make(rng);
        TSuffixString ss(old.data(), old.data() + old.size());
        EXPECT_EQ(ss.hasPairTable(), old.size() > 2097152);
        EXPECT_FALSE(ss.isUse64());
        expectSortedSuffixArray(ss, old);
        for (const Bytes& p : makePatterns(rng, old, dc.patternRounds)) {
            const int64_t expected = referenceLowerBound(ss, old, p);
            ASSERT_EQ(ss.lower_bound(p.data(), p.data() + p.size()), expected)
                << "pattern of " << p.size() << " bytes starting " << (int)p[0] << " " << (int)p[1];
        }
    }
}

// The end of each search alone, and of the searches side by side at every position of text.
struct SearchEnds {
    std::vector<int64_t> alone;
    std::vector<int64_t> sideBySide;
};

SearchEnds searchEnds(const TSuffixString& ss, const std::vector<Bytes>& patterns, const Bytes& text) {
    SearchEnds ends;
    for (const Bytes& p : patterns) ends.alone.push_back(ss.lower_bound(p.data(), p.data() + p.size()));
    const size_t positions = text.size() - TSuffixString::kMinStrLen + 1;
    const kavren_byte* patternsAt[TSuffixString::kMaxLowerBounds];
    int64_t places[TSuffixString::kMaxLowerBounds];
    size_t groupSize = 0;
    for (size_t first = 0; first < positions; first += groupSize) {
        groupSize = std::min(first % TSuffixString::kMaxLowerBounds + 1, positions - first);
        for (size_t k = 0; k < groupSize; ++k) patternsAt[k] = text.data() + first + k;
        ss.lower_bounds(patternsAt, text.data() + text.size(), groupSize, places);
        ends.sideBySide.insert(ends.sideBySide.end(), places, places + groupSize);
    }
    return ends;
}

// The searches side by side give what each gives alone, at every position of a text made of the
// patterns, in groups of every size up to the most.
TEST(SuffixString, LowerBoundsAgreeWithLowerBound) {
    for (const DataCase& dc : kDataCases) {
        SCOPED_TRACE(dc.name);
        std::mt19937 rng(4321);
        const Bytes old = dc.make(rng);
        TSuffixString ss(old.data(), old.data() + old.size());
        Bytes text;
        for (const Bytes& p : makePatterns(rng, old, dc.patternRounds)) text.insert(text.end(), p.begin(), p.end());
        const kavren_byte* end = text.data() + text.size();
        const SearchEnds ends = searchEnds(ss, {}, text);
        for (size_t i = 0; i < ends.sideBySide.size(); ++i)
            ASSERT_EQ(ends.sideBySide[i], ss.lower_bound(text.data() + i, end)) << "at " << i;
    }
    // A long agreement stops each search where it stops alone.
    const Bytes zeros(20000, 0);
    TSuffixString ss(zeros.data(), zeros.data() + zeros.size());
    const Bytes text(9016, 0);
    const kavren_byte* patterns[TSuffixString::kMaxLowerBounds];
    int64_t places[TSuffixString::kMaxLowerBounds];
    for (size_t k = 0; k < TSuffixString::kMaxLowerBounds; ++k) patterns[k] = text.data() + k;
    ss.lower_bounds(patterns, text.data() + text.size(), TSuffixString::kMaxLowerBounds, places);
    for (size_t k = 0; k < TSuffixString::kMaxLowerBounds; ++k)
        EXPECT_EQ(places[k], ss.lower_bound(patterns[k], text.data() + text.size())) << k;
}

// Blocks of a few random kinds repeated with changes, and zero runs longer than a search compares:
// many suffixes share their first ten bytes, so that keys tie and agreements stop searches.
Bytes repetitiveData(std::mt19937& rng, size_t n) {
    const Bytes blocks[] = {randomBytes(rng, 4096), randomBytes(rng, 700, 0, 3), Bytes(10000, 0)};
    Bytes b;
    while (b.size() < n) {
        const Bytes& block = blocks[rng() % 3];
        b.insert(b.end(), block.begin(), block.end());
        b[b.size() - 1 - rng() % block.size()] ^= (kavren_byte)(1 + rng() % 255);
    }
    b.resize(n);
    return b;
}

// Bytes below 0xab but for 62 strings "ab cd 04 ..." and "ab cd 06 ...", and "ab cd 05" at the end:
// the suffix shorter than a key is the middle of its pair's range, the first step of a search there.
Bytes shortSuffixInTheMiddle(std::mt19937& rng) {
    Bytes b = randomBytes(rng, 3 << 20, 0, 0xaa);
    for (size_t k = 0; k < 62; ++k) {
        const kavren_byte at[] = {0xab, 0xcd, (kavren_byte)(k % 2 ? 4 : 6)};
        std::copy(at, at + 3, b.begin() + (std::ptrdiff_t)(1000 + k * 40000));
    }
    b.insert(b.end(), {0xab, 0xcd, 5});
    return b;
}

// With the keys of the upper levels every search ends where it ends without them: the keys decide
// only the steps a comparison would, on random data, on the last byte's range, on patterns that
// extend the data's tail (also past a suffix shorter than a key) and on data whose suffixes tie on
// their keys.
TEST(SuffixString, SearchKeysLeaveEverySearchWhereItEnds) {
    const DataCase keyedCases[] = {
        kDataCases[7],
        kDataCases[8],
        {"3 MiB of repeated blocks and zero runs", [](std::mt19937& rng) { return repetitiveData(rng, 3 << 20); }, 40},
        {"3 MiB with a short suffix in the middle of a range", shortSuffixInTheMiddle, 5},
    };
    size_t threadCount = 1;
    for (const DataCase& dc : keyedCases) {
        SCOPED_TRACE(dc.name);
        std::mt19937 rng(99);
        const Bytes old = dc.make(rng);
        TSuffixString ss(old.data(), old.data() + old.size());
        ASSERT_TRUE(ss.hasPairTable());
        std::vector<Bytes> patterns = makePatterns(rng, old, dc.patternRounds);
        patterns.push_back(Bytes(9000, 0));
        Bytes zerosThenOld(30, 0);
        zerosThenOld.insert(zerosThenOld.end(), old.begin(), old.begin() + 40);
        patterns.push_back(zerosThenOld);
        Bytes text;
        for (const Bytes& p : patterns) text.insert(text.end(), p.begin(), p.end());
        const SearchEnds before = searchEnds(ss, patterns, text);
        ss.addSearchKeys(threadCount);
        const SearchEnds after = searchEnds(ss, patterns, text);
        for (size_t i = 0; i < patterns.size(); ++i) ASSERT_EQ(after.alone[i], before.alone[i]) << "pattern " << i;
        for (size_t i = 0; i < before.sideBySide.size(); ++i)
            ASSERT_EQ(after.sideBySide[i], before.sideBySide[i]) << "at " << i;
        threadCount += 2;  // the keys are the same whatever the number of threads that build them
    }
}

TEST(SuffixString, AbsentFirstByteFallsBetweenTheNeighbouringBytes) {
    std::mt19937 rng(7);
    Bytes old = randomBytes(rng, 3000);
    std::replace(old.begin(), old.end(), (kavren_byte)0x42, (kavren_byte)0x43);
    TSuffixString ss(old.data(), old.data() + old.size());
    const Bytes p = {0x42, 1, 2, 3, 4, 5};
    const int64_t at = ss.lower_bound(p.data(), p.data() + p.size());
    ASSERT_TRUE(at > 0 && at < (int64_t)old.size());
    EXPECT_EQ(old[(size_t)ss.SA(at - 1)], 0x41);
    EXPECT_EQ(old[(size_t)ss.SA(at)], 0x43);
}

TEST(SuffixString, LongAgreementStopsTheSearchAtTheFirstSuffixMet) {
    // Every suffix of at least 9000 zero bytes agrees with the pattern on 8192 bytes and more; the
    // true lower bound (8999 shorter suffixes sort first) is not what the search returns.
    const Bytes old(20000, 0);
    const Bytes p(9000, 0);
    TSuffixString ss(old.data(), old.data() + old.size());
    const int64_t at = ss.lower_bound(p.data(), p.data() + p.size());
    ASSERT_TRUE(at >= 0 && at < (int64_t)old.size());
    EXPECT_GE(old.size() - (size_t)ss.SA(at), TSuffixString::kMaxCompareLen);
    EXPECT_NE(at, 8999);
}

TEST(SuffixString, EmptyDataAndRebuilds) {
    const Bytes old = {5, 4, 3, 2, 1, 0};
    TSuffixString ss(old.data(), old.data() + old.size());
    ss.resetSuffixString(old.data(), old.data());
    EXPECT_EQ(ss.SASize(), 0u);
    ss.resetSuffixString(old.data(), old.data() + old.size());
    ASSERT_EQ(ss.SASize(), old.size());
    EXPECT_EQ(ss.SA(0), 5);  // the suffix "0"
    ss.clear();
    EXPECT_EQ(ss.SASize(), 0u);
}

TEST(SuffixString, EntryWidthChangesAt2GiB) {
    EXPECT_FALSE(TSuffixString::isUse64Entries(2147483647u));
    EXPECT_TRUE(TSuffixString::isUse64Entries(2147483648u));
}

}  // namespace
