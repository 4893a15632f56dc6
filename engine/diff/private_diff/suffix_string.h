// suffix_string.h: TSuffixString, a suffix array of the old data (libdivsufsort) with range tables
// of the first byte and, for large data, the first byte pair, so that a lookup starts its binary
// search on a short range with a known common prefix; for a large index, once lookups prove many,
// the keys of the upper levels of those searches (search_keys.h).
#ifndef VORLIX_SUFFIX_STRING_H
#define VORLIX_SUFFIX_STRING_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "diff/private_diff/search_keys.h"
#include "huge_pages.h"
#include "patch/patch_types.h"

namespace mordu_private {

// Number of equal leading bytes of a and b, looking at no more than n bytes; compares a machine
// word at a time.
inline size_t getEqualLength(const kavren_byte* a, const kavren_byte* b, size_t n) {
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t x, y;
        memcpy(&x, a + i, sizeof(x));
        memcpy(&y, b + i, sizeof(y));
        if (x != y) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            return i + ((size_t)__builtin_clzll(x ^ y) >> 3);
#else
            return i + ((size_t)__builtin_ctzll(x ^ y) >> 3);
#endif
        }
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

class TSuffixString {
public:
    // Shortest pattern lower_bound accepts.
    static constexpr size_t kMinStrLen = 5;
    // A lookup compares at most this many bytes of a pattern with one suffix.
    static constexpr size_t kMaxCompareLen = 8192;
    // Above this old data size the first-pair table is built.
    static constexpr size_t kMinSizeForPairTable = 2 * 1024 * 1024;
    // Above this one the index is far larger than the caches and every step of a lookup waits for
    // memory: the in-memory search batches its lookups.
    static constexpr size_t kMinSizeForLargeIndex = 64 * 1024 * 1024;
    // Above this one the suffix array (four times the size) is beyond the caches: the search adds
    // the search keys once lookups prove many (they save 3 to 4% of diff's time on native modules of
    // 10 to 17 MB and tarballs of 23 to 38 MB).
    static constexpr size_t kMinSizeForSearchKeys = 8 * 1024 * 1024;

    // 64-bit suffix-array entries are needed from 2^31 old bytes on.
    static bool isUse64Entries(size_t n) { return n > (size_t)INT32_MAX; }

    TSuffixString() = default;
    TSuffixString(const kavren_byte* src_begin, const kavren_byte* src_end, size_t threadNum = 1) {
        resetSuffixString(src_begin, src_end, threadNum);
    }
    TSuffixString(const TSuffixString&) = delete;
    TSuffixString& operator=(const TSuffixString&) = delete;

    // (Re)builds the index over [src_begin, src_end); the bytes must outlive the index. threadNum
    // has no effect. Throws "suffixString_create() error." when the suffix sort fails.
    void resetSuffixString(const kavren_byte* src_begin, const kavren_byte* src_end, size_t threadNum = 1);

    // Position in the suffix array where [str, str_end) would be inserted. Preconditions: the old
    // data is not empty and the pattern has at least kMinStrLen bytes. When a suffix agrees with
    // the pattern on kMaxCompareLen bytes the search stops there.
    int64_t lower_bound(const kavren_byte* str, const kavren_byte* str_end) const;
    // The lower_bound of each of count (at most kMaxLowerBounds) patterns [strs[k], str_end), stored
    // in places[k]; the searches run side by side, so that their memory accesses overlap.
    static constexpr size_t kMaxLowerBounds = 16;
    void lower_bounds(const kavren_byte* const* strs, const kavren_byte* str_end, size_t count, int64_t* places) const;

    // Old offset of the suffix at suffix-array position i.
    int64_t SA(int64_t i) const { return m_isUse64 ? m_SA64[(size_t)i] : (int64_t)m_SA32[(size_t)i]; }
    size_t SASize() const { return (size_t)(m_src_end - m_src_begin); }
    const kavren_byte* src_begin() const { return m_src_begin; }
    const kavren_byte* src_end() const { return m_src_end; }
    bool isUse64() const { return m_isUse64; }
    bool hasPairTable() const { return m_pairRanges32 || m_pairRanges64; }

    // Builds the keys of the searches' upper levels with threadCount threads, where there is a pair
    // table and no keys yet; the searches take the same steps with them, in less time. Without the
    // memory for them the searches stay as they are. Called by one thread while others may search.
    void addSearchKeys(size_t threadCount) const;

    void clear_cache();
    void clear();

private:
    template <class TSA>
    void _build_cache(TSA* pairRanges);
    template <class TSA>
    int64_t _lower_bound(const TSA* SA, const TSA* pairRanges, const kavren_byte* str,
                         const kavren_byte* str_end) const;
    template <class TSA>
    void _lower_bounds(const TSA* SA, const TSA* pairRanges, const kavren_byte* const* strs, const kavren_byte* str_end,
                       size_t count, int64_t* places) const;

    const kavren_byte* m_src_begin = nullptr;
    const kavren_byte* m_src_end = nullptr;
    bool m_isUse64 = false;
    TLargeArray<int32_t> m_SA32;
    TLargeArray<int64_t> m_SA64;
    // m_firstByteRanges[c]: first position whose suffix is not less than the byte c; [256] is n.
    int64_t m_firstByteRanges[257] = {};
    // The same for the 65536 byte pairs, with [65536] = n; only one of them, and only for large data.
    std::unique_ptr<int32_t[]> m_pairRanges32;
    std::unique_ptr<int64_t[]> m_pairRanges64;
    // Built by addSearchKeys, which may run beside searches: they read the keys once published.
    mutable std::unique_ptr<TSearchKeys> m_ownSearchKeys;
    mutable std::atomic<const TSearchKeys*> m_searchKeys{nullptr};
};

}  // namespace mordu_private

#endif
