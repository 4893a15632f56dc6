// search_keys.cpp: building the keys of the upper levels of each pair range's bisection, a level at
// a time.
#include "search_keys.h"

#include <cassert>
#include <cstring>
#include <vector>

#include "parallel_tasks.h"

namespace mordu_private {

namespace {

constexpr size_t kPairCount = 65536;
// Threads share the build in groups of this many pairs.
constexpr size_t kPairsPerGroup = 256;
// The bytes of the suffix of a node this many nodes on are fetched early.
constexpr size_t kBuildPrefetchDistance = 16;

// The key of the suffix at pos of the n bytes at src. A suffix shorter than the key is padded with
// zero bytes: where it differs from a pattern within its bytes the order is theirs, and where the
// pattern goes on with bytes above zero the shorter suffix is less, as it is; equal keys are
// compared in full. The only suffix without a pair, the old data's last byte alone, ends a range
// and so is never the middle of one with keys.
uint64_t _suffixKey(const kavren_byte* src, size_t n, size_t pos) {
    const size_t length = n - pos;
    assert(length >= 2);
    if (length >= TSearchKeys::kKeyEnd) return TSearchKeys::patternKey(src + pos);
    uint64_t key = 0;
    for (size_t i = 2; i < TSearchKeys::kKeyEnd; ++i) key = key << 8 | (i < length ? src[pos + i] : 0);
    return key;
}

// The keys of the range [low, high) of SA over its keyed levels: the nodes of a level in order are
// the ranges left by the one above, each split at its middle as the bisection splits it.
template <class TSA>
void _fillRange(const TSA* SA, const kavren_byte* src, size_t n, int64_t low, int64_t high, int levels, uint64_t* keys,
                std::vector<int64_t>& bounds, std::vector<int64_t>& nextBounds, std::vector<size_t>& positions) {
    bounds.assign({low, high});
    for (int level = 0; level < levels; ++level) {
        const size_t nodeCount = bounds.size() / 2;
        positions.resize(nodeCount);
        nextBounds.resize(4 * nodeCount);
        for (size_t j = 0; j < nodeCount; ++j) {
            const int64_t lo = bounds[2 * j], hi = bounds[2 * j + 1];
            const int64_t mid = lo + (hi - lo) / 2;
            positions[j] = (size_t)SA[mid];
            nextBounds[4 * j] = lo;
            nextBounds[4 * j + 1] = mid;
            nextBounds[4 * j + 2] = mid + 1;
            nextBounds[4 * j + 3] = hi;
        }
        uint64_t* levelKeys = keys + (nodeCount - 1);  // a level of nodeCount nodes begins at node nodeCount - 1
        for (size_t j = 0; j < nodeCount; ++j) {
            if (j + kBuildPrefetchDistance < nodeCount) __builtin_prefetch(src + positions[j + kBuildPrefetchDistance]);
            levelKeys[j] = _suffixKey(src, n, positions[j]);
        }
        bounds.swap(nextBounds);
    }
}

}  // namespace

int TSearchKeys::keyedLevels(int64_t rangeSize) {
    int levels = 0;
    while ((kMinKeyedRange << (levels + 1)) <= rangeSize + 1) ++levels;
    return levels;
}

uint64_t TSearchKeys::patternKey(const kavren_byte* pattern) {
    uint64_t word;
    memcpy(&word, pattern + 2, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return word;
#else
    return __builtin_bswap64(word);
#endif
}

template <class TSA>
TSearchKeys::TSearchKeys(const TSA* SA, const TSA* pairRanges, const kavren_byte* src, size_t n, size_t threadCount)
    : m_offsets(new int64_t[kPairCount + 1]) {
    int64_t total = 0;
    for (size_t v = 0; v < kPairCount; ++v) {
        m_offsets[v] = total;
        total += ((int64_t)1 << keyedLevels((int64_t)pairRanges[v + 1] - (int64_t)pairRanges[v])) - 1;
    }
    m_offsets[kPairCount] = total;
    m_keys.reset(new uint64_t[(size_t)total]);
    parallel_for(kPairCount / kPairsPerGroup, threadCount, [&](size_t group) {
        std::vector<int64_t> bounds, nextBounds;
        std::vector<size_t> positions;
        for (size_t v = group * kPairsPerGroup; v < (group + 1) * kPairsPerGroup; ++v) {
            const int64_t low = (int64_t)pairRanges[v], high = (int64_t)pairRanges[v + 1];
            const int levels = keyedLevels(high - low);
            if (levels > 0)
                _fillRange(SA, src, n, low, high, levels, m_keys.get() + m_offsets[v], bounds, nextBounds, positions);
        }
    });
}

template TSearchKeys::TSearchKeys(const int32_t*, const int32_t*, const kavren_byte*, size_t, size_t);
template TSearchKeys::TSearchKeys(const int64_t*, const int64_t*, const kavren_byte*, size_t, size_t);

}  // namespace mordu_private
