// suffix_string.cpp: building the suffix array and its range tables, and the lookup.
#include "suffix_string.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <vector>

#include <divsufsort.h>
#include <divsufsort64.h>

namespace mordu_private {

namespace {

// A binary search for the first position in [low, high) whose suffix is not less than the pattern
// P. Every suffix of the range is known to agree with P on min(leftEq, rightEq) bytes, except the
// single-byte last suffix of the old data, which may end a pair range it does not begin with; it is
// recognised by being shorter than the prefix assumed.
struct TBisection {
    int64_t low;
    int64_t high;
    size_t leftEq;
    size_t rightEq;
    const kavren_byte* P;
    size_t pLen;

    int64_t mid() const { return low + (high - low) / 2; }
    // The search is bound by memory latency: the entries of both possible next steps after the one
    // at mid are fetched early.
    template <class TSA>
    void prefetchNext(const TSA* SA, int64_t at) const {
        __builtin_prefetch(SA + low + (at - low) / 2);
        __builtin_prefetch(SA + at + 1 + (high - at - 1) / 2);
    }
    // Where the comparison with the suffix at S starts.
    size_t knownEq(const kavren_byte* S, const kavren_byte* src_end) const {
        const size_t i = std::min(leftEq, rightEq);
        return (size_t)(src_end - S) < i ? 0 : i;
    }
    // Narrows the range by the suffix S at mid. A suffix that agrees with P on kMaxCompareLen bytes
    // ends the search at mid.
    void step(int64_t at, const kavren_byte* S, const kavren_byte* src_end) {
        const size_t sLen = (size_t)(src_end - S);
        size_t i = knownEq(S, src_end);
        const size_t limit = std::min(std::min(pLen, sLen), TSuffixString::kMaxCompareLen);
        i += getEqualLength(S + i, P + i, limit - i);
        if (i == TSuffixString::kMaxCompareLen) {
            low = high = at;
            return;
        }
        const bool isNotLess = (i == pLen) || (i < sLen && S[i] >= P[i]);
        if (isNotLess) {
            high = at;
            rightEq = i;
        } else {
            low = at + 1;
            leftEq = i;
        }
    }
};

template <class TSA>
int64_t _binary_search(const TSA* SA, TBisection b, const kavren_byte* src, const kavren_byte* src_end) {
    while (b.low < b.high) {
        const int64_t mid = b.mid();
        b.prefetchNext(SA, mid);
        b.step(mid, src + SA[mid], src_end);
    }
    return b.low;
}

// Several binary searches side by side, each as _binary_search makes it. A step of one search waits
// for the suffix's bytes (its suffix-array entry was fetched early as a possible next step); the
// searches take turns, so that the fetches of all of them are under way together.
template <class TSA>
void _binary_searches(const TSA* SA, TBisection* searches, size_t count, const kavren_byte* src,
                      const kavren_byte* src_end, int64_t* places) {
    size_t active[TSuffixString::kMaxLowerBounds];
    int64_t mids[TSuffixString::kMaxLowerBounds];
    const kavren_byte* suffixes[TSuffixString::kMaxLowerBounds];
    size_t activeCount = 0;
    for (size_t k = 0; k < count; ++k) {
        if (searches[k].low >= searches[k].high) continue;
        mids[k] = searches[k].mid();
        __builtin_prefetch(SA + mids[k]);
        active[activeCount++] = k;
    }
    while (activeCount > 0) {
        for (size_t a = 0; a < activeCount; ++a) {
            const size_t k = active[a];
            suffixes[k] = src + SA[mids[k]];
            __builtin_prefetch(suffixes[k] + searches[k].knownEq(suffixes[k], src_end));
            searches[k].prefetchNext(SA, mids[k]);
        }
        for (size_t a = 0; a < activeCount;) {
            const size_t k = active[a];
            TBisection& b = searches[k];
            b.step(mids[k], suffixes[k], src_end);
            if (b.low < b.high) {
                mids[k] = b.mid();  // fetched as a possible next step
                ++a;
            } else {
                active[a] = active[--activeCount];
            }
        }
    }
    for (size_t k = 0; k < count; ++k) places[k] = searches[k].low;
}

}  // namespace

// The ranges count suffixes: the range of a byte (or prefix) begins after every suffix that is less
// than it, and a suffix is less exactly when its first byte (prefix) is, so one pass over the old
// data counting first bytes or prefixes gives the same positions as a binary search per entry. The
// suffixes shorter than a prefix, the last bytes of the old data, sort just before the prefix made
// of their bytes followed by zero bytes: each is less than every prefix it begins and greater than
// every smaller prefix. The prefixes are counted in the table itself.
template <class TSA>
void TSuffixString::_build_cache(TSA* prefixRanges) {
    const size_t n = SASize();
    if (n == 0) return;
    const kavren_byte* src = m_src_begin;
    int64_t byteCounts[256] = {};
    if (prefixRanges) {
        const size_t len = m_prefixLen;  // n is larger
        const size_t entries = (size_t)1 << (8 * len);
        std::fill(prefixRanges, prefixRanges + entries, (TSA)0);
        size_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            v = (v << 8 | src[i]) & (entries - 1);
            if (i + 1 >= len) ++prefixRanges[v];  // the prefix that ends at i
        }
        size_t shortValues[kMaxPrefixLen - 1];
        for (size_t j = 1; j < len; ++j) {  // the suffix of j bytes
            size_t value = 0;
            for (size_t t = 0; t < len; ++t) value = value << 8 | (t < j ? src[n - j + t] : 0);
            shortValues[j - 1] = value;
            ++byteCounts[src[n - j]];
        }
        int64_t pos = 0;
        for (size_t w = 0; w < entries; ++w) {
            pos += std::count(shortValues, shortValues + len - 1, w);
            const int64_t count = (int64_t)prefixRanges[w];
            prefixRanges[w] = (TSA)pos;
            pos += count;
            byteCounts[w >> (8 * (len - 1))] += count;
        }
        prefixRanges[entries] = (TSA)n;
    } else {
        for (size_t i = 0; i < n; ++i) ++byteCounts[src[i]];
    }
    int64_t pos = 0;
    for (int c = 0; c < 256; ++c) {
        m_firstByteRanges[c] = pos;
        pos += byteCounts[c];
    }
    m_firstByteRanges[256] = (int64_t)n;
}

void TSuffixString::resetSuffixString(const kavren_byte* src_begin, const kavren_byte* src_end, size_t threadNum) {
    (void)threadNum;  // the sort runs on the calling thread
    assert(src_begin <= src_end);
    clear();
    m_src_begin = src_begin;
    m_src_end = src_end;
    const size_t n = SASize();
    m_isUse64 = isUse64Entries(n);
    const bool isLarge = n > kMinSizeForLargeIndex;
    if (isLarge) collapseToHugePages(src_begin, n);
    m_prefixLen = isLarge ? 3 : n > kMinSizeForPairTable ? 2 : 0;
    const size_t tableSize = m_prefixLen == 0 ? 0 : ((size_t)1 << (8 * m_prefixLen)) + 1;
    if (m_isUse64) {
        m_SA64 = newLargeArray<int64_t>(n, isLarge);
        if (n > 0 && divsufsort64(m_src_begin, m_SA64.get(), (saidx64_t)n) != 0)
            throw std::runtime_error("suffixString_create() error.");
        if (tableSize > 0) m_prefixRanges64 = newLargeArray<int64_t>(tableSize, isLarge);
        _build_cache(m_prefixRanges64.get());
    } else {
        m_SA32 = newLargeArray<int32_t>(n, isLarge);
        if (n > 0 && divsufsort(m_src_begin, m_SA32.get(), (saidx_t)n) != 0)
            throw std::runtime_error("suffixString_create() error.");
        if (tableSize > 0) m_prefixRanges32 = newLargeArray<int32_t>(tableSize, isLarge);
        _build_cache(m_prefixRanges32.get());
    }
}

// The search of [str, str_end) on the range of its first prefixLen bytes (or its first byte).
template <class TSA>
static TBisection _firstRange(const TSA* prefixRanges, size_t prefixLen, const int64_t* firstByteRanges,
                              const kavren_byte* str, const kavren_byte* str_end) {
    const size_t pLen = (size_t)(str_end - str);
    if (prefixRanges) {
        size_t v = 0;
        for (size_t t = 0; t < prefixLen; ++t) v = v << 8 | str[t];
        return TBisection{(int64_t)prefixRanges[v], (int64_t)prefixRanges[v + 1], prefixLen, prefixLen, str, pLen};
    }
    return TBisection{firstByteRanges[str[0]], firstByteRanges[str[0] + 1], 1, 1, str, pLen};
}

template <class TSA>
int64_t TSuffixString::_lower_bound(const TSA* SA, const TSA* prefixRanges, const kavren_byte* str,
                                    const kavren_byte* str_end) const {
    return _binary_search(SA, _firstRange(prefixRanges, m_prefixLen, m_firstByteRanges, str, str_end), m_src_begin, m_src_end);
}

template <class TSA>
void TSuffixString::_lower_bounds(const TSA* SA, const TSA* prefixRanges, const kavren_byte* const* strs,
                                  const kavren_byte* str_end, size_t count, int64_t* places) const {
    TBisection searches[kMaxLowerBounds];
    for (size_t k = 0; k < count; ++k) searches[k] = _firstRange(prefixRanges, m_prefixLen, m_firstByteRanges, strs[k], str_end);
    _binary_searches(SA, searches, count, m_src_begin, m_src_end, places);
}

int64_t TSuffixString::lower_bound(const kavren_byte* str, const kavren_byte* str_end) const {
    assert(SASize() > 0 && (size_t)(str_end - str) >= kMinStrLen);
    if (m_isUse64) return _lower_bound(m_SA64.get(), m_prefixRanges64.get(), str, str_end);
    return _lower_bound(m_SA32.get(), m_prefixRanges32.get(), str, str_end);
}

void TSuffixString::lower_bounds(const kavren_byte* const* strs, const kavren_byte* str_end, size_t count,
                                 int64_t* places) const {
    assert(SASize() > 0 && count <= kMaxLowerBounds);
    if (m_isUse64) {
        _lower_bounds(m_SA64.get(), m_prefixRanges64.get(), strs, str_end, count, places);
    } else {
        _lower_bounds(m_SA32.get(), m_prefixRanges32.get(), strs, str_end, count, places);
    }
}

void TSuffixString::clear_cache() {
    m_prefixRanges32.reset();
    m_prefixRanges64.reset();
    m_prefixLen = 0;
    std::fill(m_firstByteRanges, m_firstByteRanges + 257, 0);
}

void TSuffixString::clear() {
    clear_cache();
    m_SA32.reset();
    m_SA64.reset();
    m_isUse64 = false;
    m_src_begin = m_src_end = nullptr;
}

}  // namespace mordu_private
