// suffix_string.cpp: building the suffix array and its range tables, and the lookup.
#include "suffix_string.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <vector>

#include <divsufsort.h>
#include <divsufsort64.h>

namespace mordu_private {

// First position in [low, high) whose suffix is not less than the pattern P, by binary search.
// Every suffix of the range is known to agree with P on knownEq bytes, except the single-byte last
// suffix of the old data, which may end a pair range it does not begin with; it is recognised by
// being shorter than the prefix assumed. Returns at once a position whose suffix agrees with P on
// kMaxCompareLen bytes.
template <class TSA>
static int64_t _binary_search(const TSA* SA, int64_t low, int64_t high, const kavren_byte* src,
                              const kavren_byte* src_end, const kavren_byte* P, size_t pLen, size_t knownEq) {
    size_t leftEq = knownEq;
    size_t rightEq = knownEq;
    while (low < high) {
        const int64_t mid = low + (high - low) / 2;
        // The search is bound by memory latency: fetch both possible next entries early.
        __builtin_prefetch(SA + low + (mid - low) / 2);
        __builtin_prefetch(SA + mid + 1 + (high - mid - 1) / 2);
        const kavren_byte* S = src + SA[mid];
        const size_t sLen = (size_t)(src_end - S);
        size_t i = std::min(leftEq, rightEq);
        if (sLen < i) i = 0;
        const size_t limit = std::min(std::min(pLen, sLen), TSuffixString::kMaxCompareLen);
        i += getEqualLength(S + i, P + i, limit - i);
        if (i == TSuffixString::kMaxCompareLen) return mid;

        const bool isNotLess = (i == pLen) || (i < sLen && S[i] >= P[i]);
        if (isNotLess) {
            high = mid;
            rightEq = i;
        } else {
            low = mid + 1;
            leftEq = i;
        }
    }
    return low;
}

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
        m_SA64.reset(new int64_t[n]);
        if (n > 0 && divsufsort64(m_src_begin, m_SA64.get(), (saidx64_t)n) != 0)
            throw std::runtime_error("suffixString_create() error.");
        if (isPairTable) m_pairRanges64.reset(new int64_t[65537]);
        _build_cache(m_pairRanges64.get());
    } else {
        m_SA32.reset(new int32_t[n]);
        if (n > 0 && divsufsort(m_src_begin, m_SA32.get(), (saidx_t)n) != 0)
            throw std::runtime_error("suffixString_create() error.");
        if (isPairTable) m_pairRanges32.reset(new int32_t[65537]);
        _build_cache(m_pairRanges32.get());
    }
}

template <class TSA>
int64_t TSuffixString::_lower_bound(const TSA* SA, const TSA* pairRanges, const kavren_byte* str,
                                    const kavren_byte* str_end) const {
    const size_t pLen = (size_t)(str_end - str);
    if (pairRanges) {
        const size_t v = ((size_t)str[0] << 8) | str[1];
        return _binary_search(SA, (int64_t)pairRanges[v], (int64_t)pairRanges[v + 1], m_src_begin, m_src_end, str,
                              pLen, 2);
    }
    return _binary_search(SA, m_firstByteRanges[str[0]], m_firstByteRanges[str[0] + 1], m_src_begin, m_src_end, str,
                          pLen, 1);
}

int64_t TSuffixString::lower_bound(const kavren_byte* str, const kavren_byte* str_end) const {
    assert(SASize() > 0 && (size_t)(str_end - str) >= kMinStrLen);
    if (m_isUse64) return _lower_bound(m_SA64.get(), m_pairRanges64.get(), str, str_end);
    return _lower_bound(m_SA32.get(), m_pairRanges32.get(), str, str_end);
}

void TSuffixString::clear_cache() {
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
