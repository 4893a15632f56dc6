// suffix_string.cpp: building the suffix array and its range tables, and the lookup.
#include "suffix_string.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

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

template <class TSA>
void TSuffixString::_build_cache(const TSA* SA, TSA* pairRanges) {
    const int64_t n = (int64_t)SASize();
    if (n == 0) return;
    // The patterns are one or two bytes long; the rest of the buffer is never compared.
    kavren_byte P[sizeof(uint64_t)] = {};
    int64_t pos = 0;
    for (int c = 0; c < 256; ++c) {
        P[0] = (kavren_byte)c;
        pos = _binary_search(SA, pos, n, m_src_begin, m_src_end, P, 1, 0);
        m_firstByteRanges[c] = pos;
    }
    m_firstByteRanges[256] = n;
    if (!pairRanges) return;
    pos = 0;
    for (int v = 0; v < 65536; ++v) {
        P[0] = (kavren_byte)(v >> 8);
        P[1] = (kavren_byte)v;
        pos = _binary_search(SA, pos, n, m_src_begin, m_src_end, P, 2, 0);
        pairRanges[v] = (TSA)pos;
    }
    pairRanges[65536] = (TSA)n;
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
        _build_cache(m_SA64.get(), m_pairRanges64.get());
    } else {
        m_SA32.reset(new int32_t[n]);
        if (n > 0 && divsufsort(m_src_begin, m_SA32.get(), (saidx_t)n) != 0)
            throw std::runtime_error("suffixString_create() error.");
        if (isPairTable) m_pairRanges32.reset(new int32_t[65537]);
        _build_cache(m_SA32.get(), m_pairRanges32.get());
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
