// suffix_string.cpp: building the suffix array, its range tables and search keys, and the lookup.
#include "suffix_string.h"

#include <algorithm>
#include <cassert>
#include <new>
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

// The keyed levels of a bisection (see search_keys.h): node is the place of its next step in the
// keys of its range, levels the number of keyed levels still ahead (0: none, or no keys).
struct TKeyedPath {
    const uint64_t* keys;
    size_t node;
    int levels;
    uint64_t patternKey;

    bool isDone(const TBisection& b) const { return levels == 0 || b.low >= b.high; }
    // A step of b at a keyed level, as TBisection::step takes it. The keys four levels down, the 16
    // descendants of the node side by side, are fetched early.
    template <class TSA>
    void step(TBisection& b, const TSA* SA, const kavren_byte* src, const kavren_byte* src_end) {
        static constexpr int kPrefetchLevels = 4;
        static constexpr size_t kDescendants = (size_t)1 << kPrefetchLevels;
        if (levels > kPrefetchLevels) {
            const uint64_t* first = keys + kDescendants * node + (kDescendants - 1);
            __builtin_prefetch(first);
            __builtin_prefetch(first + kDescendants / 2);
            __builtin_prefetch(first + kDescendants - 1);
        }
        const int64_t at = b.mid();
        const uint64_t key = keys[node];
        if (key < patternKey) {
            b.low = at + 1;
        } else if (key > patternKey) {
            b.high = at;
        } else {
            // Where the keys tie the suffixes about the pattern share its first bytes, and most keys
            // below tie as well: the plain bisection goes on from here, fetching ahead as it steps.
            b.step(at, src + SA[at], src_end);
            levels = 0;
            return;
        }
        node = b.high == at ? 2 * node + 1 : 2 * node + 2;
        --levels;
    }
};

template <class TSA>
int64_t _binary_search(const TSA* SA, TBisection b, TKeyedPath path, const kavren_byte* src,
                       const kavren_byte* src_end) {
    while (!path.isDone(b)) path.step(b, SA, src, src_end);
    while (b.low < b.high) {
        const int64_t mid = b.mid();
        b.prefetchNext(SA, mid);
        b.step(mid, src + SA[mid], src_end);
    }
    return b.low;
}

// The keyed levels of several searches side by side: the searches take turns, a step each, so that
// the fetches of their keys are under way together.
template <class TSA>
void _keyedSearches(const TSA* SA, TBisection* searches, TKeyedPath* paths, size_t count, const kavren_byte* src,
                    const kavren_byte* src_end) {
    size_t active[TSuffixString::kMaxLowerBounds];
    size_t activeCount = 0;
    for (size_t k = 0; k < count; ++k) {
        if (!paths[k].isDone(searches[k])) active[activeCount++] = k;
    }
    while (activeCount > 0) {
        for (size_t a = 0; a < activeCount;) {
            const size_t k = active[a];
            paths[k].step(searches[k], SA, src, src_end);
            if (paths[k].isDone(searches[k])) {
                active[a] = active[--activeCount];
            } else {
                ++a;
            }
        }
    }
}

// Several binary searches side by side, each as _binary_search makes it: their keyed levels first,
// then the rest. A step of one search waits for the suffix's bytes (its suffix-array entry was
// fetched early as a possible next step); the searches take turns, so that the fetches of all of
// them are under way together.
template <class TSA>
void _binary_searches(const TSA* SA, TBisection* searches, TKeyedPath* paths, size_t count, const kavren_byte* src,
                      const kavren_byte* src_end, int64_t* places) {
    _keyedSearches(SA, searches, paths, count, src, src_end);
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

// The ranges count suffixes: the range of a byte (or pair) begins after every suffix that is less
// than it, and a suffix is less exactly when its first byte (pair) is, so one pass over the old data
// counting first bytes or pairs gives the same positions as a binary search per entry. The only
// suffix without a pair, the last byte b alone, is less than every pair beginning with b or more.
template <class TSA>
void TSuffixString::_build_cache(TSA* pairRanges) {
    const int64_t n = (int64_t)SASize();
    if (n == 0) return;
    const kavren_byte* src = m_src_begin;
    int64_t byteCounts[256] = {};
    if (pairRanges) {
        std::vector<int64_t> pairCounts(65536, 0);
        for (int64_t i = 0; i + 1 < n; ++i) ++pairCounts[(size_t)src[i] << 8 | src[i + 1]];
        const size_t lastAlone = (size_t)src[n - 1] << 8;
        int64_t pos = 0;
        for (size_t v = 0; v < 65536; ++v) {
            if (v == lastAlone) ++pos;
            pairRanges[v] = (TSA)pos;
            pos += pairCounts[v];
            byteCounts[v >> 8] += pairCounts[v];
        }
        pairRanges[65536] = (TSA)n;
        ++byteCounts[src[n - 1]];
    } else {
        for (int64_t i = 0; i < n; ++i) ++byteCounts[src[i]];
    }
    int64_t pos = 0;
    for (int c = 0; c < 256; ++c) {
        m_firstByteRanges[c] = pos;
        pos += byteCounts[c];
    }
    m_firstByteRanges[256] = n;
}

void TSuffixString::resetSuffixString(const kavren_byte* src_begin, const kavren_byte* src_end, size_t threadNum) {
    (void)threadNum;  // the sort runs on the calling thread
    assert(src_begin <= src_end);
    clear();
    m_src_begin = src_begin;
    m_src_end = src_end;
    const size_t n = SASize();
    m_isUse64 = isUse64Entries(n);
    const bool isPairTable = n > kMinSizeForPairTable;
    if (m_isUse64) {
        m_SA64 = newLargeArray<int64_t>(n);
        if (n > 0 && divsufsort64(m_src_begin, m_SA64.get(), (saidx64_t)n) != 0)
            throw std::runtime_error("suffixString_create() error.");
        if (isPairTable) m_pairRanges64.reset(new int64_t[65537]);
        _build_cache(m_pairRanges64.get());
    } else {
        m_SA32 = newLargeArray<int32_t>(n);
        if (n > 0 && divsufsort(m_src_begin, m_SA32.get(), (saidx_t)n) != 0)
            throw std::runtime_error("suffixString_create() error.");
        if (isPairTable) m_pairRanges32.reset(new int32_t[65537]);
        _build_cache(m_pairRanges32.get());
    }
}

// The search of [str, str_end) on the range of its first byte pair (or byte), and the keyed levels
// of that range where there are keys and the pattern is long enough for a key.
template <class TSA>
static TBisection _firstRange(const TSA* pairRanges, const int64_t* firstByteRanges, const TSearchKeys* keys,
                              const kavren_byte* str, const kavren_byte* str_end, TKeyedPath& path) {
    const size_t pLen = (size_t)(str_end - str);
    path = TKeyedPath{nullptr, 0, 0, 0};
    if (pairRanges) {
        const size_t v = ((size_t)str[0] << 8) | str[1];
        const TBisection b{(int64_t)pairRanges[v], (int64_t)pairRanges[v + 1], 2, 2, str, pLen};
        if (keys && pLen >= TSearchKeys::kKeyEnd)
            path = TKeyedPath{keys->keysOfPair(v), 0, TSearchKeys::keyedLevels(b.high - b.low),
                              TSearchKeys::patternKey(str)};
        return b;
    }
    return TBisection{firstByteRanges[str[0]], firstByteRanges[str[0] + 1], 1, 1, str, pLen};
}

template <class TSA>
int64_t TSuffixString::_lower_bound(const TSA* SA, const TSA* pairRanges, const kavren_byte* str,
                                    const kavren_byte* str_end) const {
    TKeyedPath path;
    const TBisection b =
        _firstRange(pairRanges, m_firstByteRanges, m_searchKeys.load(std::memory_order_acquire), str, str_end, path);
    return _binary_search(SA, b, path, m_src_begin, m_src_end);
}

template <class TSA>
void TSuffixString::_lower_bounds(const TSA* SA, const TSA* pairRanges, const kavren_byte* const* strs,
                                  const kavren_byte* str_end, size_t count, int64_t* places) const {
    const TSearchKeys* keys = m_searchKeys.load(std::memory_order_acquire);
    TBisection searches[kMaxLowerBounds];
    TKeyedPath paths[kMaxLowerBounds];
    for (size_t k = 0; k < count; ++k)
        searches[k] = _firstRange(pairRanges, m_firstByteRanges, keys, strs[k], str_end, paths[k]);
    _binary_searches(SA, searches, paths, count, m_src_begin, m_src_end, places);
}

int64_t TSuffixString::lower_bound(const kavren_byte* str, const kavren_byte* str_end) const {
    assert(SASize() > 0 && (size_t)(str_end - str) >= kMinStrLen);
    if (m_isUse64) return _lower_bound(m_SA64.get(), m_pairRanges64.get(), str, str_end);
    return _lower_bound(m_SA32.get(), m_pairRanges32.get(), str, str_end);
}

void TSuffixString::lower_bounds(const kavren_byte* const* strs, const kavren_byte* str_end, size_t count,
                                 int64_t* places) const {
    assert(SASize() > 0 && count <= kMaxLowerBounds);
    if (m_isUse64) {
        _lower_bounds(m_SA64.get(), m_pairRanges64.get(), strs, str_end, count, places);
    } else {
        _lower_bounds(m_SA32.get(), m_pairRanges32.get(), strs, str_end, count, places);
    }
}

void TSuffixString::addSearchKeys(size_t threadCount) const {
    if (m_ownSearchKeys || !hasPairTable()) return;
    try {
        if (m_isUse64) {
            m_ownSearchKeys.reset(
                new TSearchKeys(m_SA64.get(), m_pairRanges64.get(), m_src_begin, SASize(), threadCount));
        } else {
            m_ownSearchKeys.reset(
                new TSearchKeys(m_SA32.get(), m_pairRanges32.get(), m_src_begin, SASize(), threadCount));
        }
    } catch (const std::bad_alloc&) {
        return;  // the keys only save time: the searches go on as they are
    }
    m_searchKeys.store(m_ownSearchKeys.get(), std::memory_order_release);
}

void TSuffixString::clear_cache() {
    m_searchKeys.store(nullptr, std::memory_order_relaxed);
    m_ownSearchKeys.reset();
    m_pairRanges32.reset();
    m_pairRanges64.reset();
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
