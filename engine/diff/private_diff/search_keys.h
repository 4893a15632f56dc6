// search_keys.h: TSearchKeys, the keys of the upper levels of every bisection of a large suffix
// array. A lookup bisects the range of suffixes that begin with its first byte pair, and every
// lookup in one range compares with the same suffixes until their paths part. Below the few levels
// that stay in the caches each such step waits for memory twice, for the suffix-array entry and then
// for the suffix's bytes. The table holds, for each range, the 8 bytes after the pair of the suffix
// that each step of the upper levels compares with, laid out in the order of the search (the
// children of node k at 2k + 1 and 2k + 2), so that such a step reads one word of a compact array
// whose next levels can be fetched ahead. A key decides a step where it differs from the pattern's
// key; where the two are equal the step compares the suffix itself, so that a search takes the same
// steps, and ends at the same place, as without the table.
#ifndef VORLIX_SEARCH_KEYS_H
#define VORLIX_SEARCH_KEYS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "patch/patch_types.h"

namespace mordu_private {

class TSearchKeys {
public:
    // A node has a key while the ranges below it hold at least this many entries: the levels under
    // it are left to the suffix array, whose few entries there share a cache line or two.
    static constexpr int64_t kMinKeyedRange = 16;
    // The bytes of a pattern or suffix that a key holds: those after the first pair.
    static constexpr size_t kKeyEnd = 2 + sizeof(uint64_t);

    // The keys of the ranges of the pair table pairRanges (65,537 entries) over SA of the n bytes
    // at src, built by threadCount threads (the same keys whatever their number). Throws
    // std::bad_alloc.
    template <class TSA>
    TSearchKeys(const TSA* SA, const TSA* pairRanges, const kavren_byte* src, size_t n, size_t threadCount);

    // The number of levels with keys of the bisection of a range of rangeSize entries: all nodes of
    // those levels exist, each holding at least 2 * kMinKeyedRange - 1 entries.
    static int keyedLevels(int64_t rangeSize);
    // The keys of the range of pair v, its root first.
    const uint64_t* keysOfPair(size_t v) const { return m_keys.get() + m_offsets[v]; }
    // The key of a pattern of at least kKeyEnd bytes: its bytes [2, kKeyEnd) as a big-endian word,
    // so that keys order as the bytes do.
    static uint64_t patternKey(const kavren_byte* pattern);

private:
    std::unique_ptr<int64_t[]> m_offsets;  // 65,537 entries: the keys of pair v begin at m_offsets[v]
    std::unique_ptr<uint64_t[]> m_keys;
};

}  // namespace mordu_private

#endif
