// digest_matcher.cpp: hashing of the old data's blocks, the sorted block index, and the single
// scan of the new data that turns windows with a known digest into verified, extended covers.
#include "digest_matcher.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "diff/private_diff/covers.h"
#include "diff/private_diff/limit_mem_diff/adler_roll.h"
#include "parallel_tasks.h"

namespace mordu_private {

namespace {

const size_t kMinMatchLength = 16;     // a shorter cover costs more to encode than it saves
const size_t kLookAheadBytes = 16383;  // narrowing looks (B + 16383) / B blocks ahead at most: about 16 KiB
const size_t kMinBackupSize = 256;
const size_t kCacheUnit = 256 * 1024;
const size_t kOldMinCacheUnit = 4 * 1024;
const size_t kMaxLocalityTries = 64;
const size_t kMaxNearestScan = 65536;
const size_t kMaxCandidates = 5;
const unsigned kMaxBucketBits = 19;  // a bucket table of at most 2 MiB (4 MiB with 64-bit entries)
const size_t kBlocksPerBucket = 32;
const size_t kMaxPrefetchedBucket = 64;
const size_t kMaxRun = 255;              // run lengths of equal digests are counted in a byte
const size_t kRingSize = 32;             // how many windows ahead the scan computes digests (a power of 2)
const size_t kSortGroupsPerThread = 16;  // buckets are sorted in groups; more groups than threads even out their sizes

size_t _roundUp(size_t v, size_t unit) { return (v + unit - 1) / unit * unit; }

// Small old data gets smaller blocks: at most the multiple of 64 that is about 1/64 of its size.
size_t _adjustedBlockSize(size_t requested, kavren_StreamPos_t oldSize) {
    const kavren_StreamPos_t r = (oldSize / 64 + (oldSize % 64 != 0) + 63) / 64 * 64;
    const size_t b = requested < r ? requested : (size_t)r;
    return b < 4 ? 4 : b;
}

// The t-th step of the search order 0, +1, -1, +2, -2, ... around a starting point.
ptrdiff_t _zigzag(size_t t) { return (t & 1) ? (ptrdiff_t)((t + 1) / 2) : -(ptrdiff_t)(t / 2); }

// 7-bit groups needed to store twice the distance between a and b: what a jump costs in a diff.
unsigned _jumpCost(kavren_StreamPos_t a, kavren_StreamPos_t b) {
    const kavren_StreamPos_t distance = a > b ? a - b : b - a;
    if (distance >> 63) return 9;
    const kavren_StreamPos_t v = distance * 2;
    unsigned groups = 1;
    while (groups < 9 && (v >> (7 * groups)) != 0) ++groups;
    return groups;
}

// Length of the common prefix of a and b, at most n bytes; compares a word at a time.
size_t _equalPrefixLength(const kavren_byte* a, const kavren_byte* b, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) break;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Buckets of digests by their top bits: at most one per kBlocksPerBucket blocks, at least two.
unsigned _bucketBits(size_t blockCount) {
    unsigned bits = 1;
    while (bits < kMaxBucketBits && (((size_t)1 << (bits + 1)) * kBlocksPerBucket) <= blockCount) ++bits;
    return bits;
}
size_t _bucketOf(uint64_t digest, unsigned bucketBits) { return (size_t)(digest >> (64 - bucketBits)); }

// A digest searched for among index entries (its own type, as entries may be 64-bit too).
struct TDigestKey {
    uint64_t h;
};

// Index entries ordered by their block's digest alone.
template <class TIndex>
struct TDigestLess {
    const uint64_t* digests;
    bool operator()(TIndex x, TDigestKey key) const { return digests[x] < key.h; }
    bool operator()(TDigestKey key, TIndex x) const { return key.h < digests[x]; }
};

// Entries that agree on their first `depth` digests, ordered by the digest `depth` blocks on;
// blocks without one (too near the end of the old data) come first, as in TIndex_comp.
template <class TIndex>
struct TDigestAtLess {
    const uint64_t* digests;
    size_t blockCount;
    size_t depth;
    bool operator()(TIndex x, TDigestKey key) const { return x + depth >= blockCount || digests[x + depth] < key.h; }
    bool operator()(TDigestKey key, TIndex x) const { return x + depth < blockCount && key.h < digests[x + depth]; }
};

// TIndex_comp cut after `depth` digests and without its final tie-break: blocks compare equal when
// their next `depth` digests agree. Groups of equal blocks are therefore contiguous in the index.
template <class TIndex>
struct TPrefixLess {
    const uint64_t* digests;
    size_t blockCount;
    size_t depth;
    bool operator()(TIndex x, TIndex y) const {
        for (size_t i = 0; i < depth; ++i) {
            const bool xEnds = x + i >= blockCount, yEnds = y + i >= blockCount;
            if (xEnds || yEnds) return xEnds && !yEnds;
            if (digests[x + i] != digests[y + i]) return digests[x + i] < digests[y + i];
        }
        return false;
    }
};

}  // namespace

// One scan of the new data against a matcher's blocks; TIndex is the width of the index entries.
template <class TIndex>
class TDigestSearcher {
public:
    TDigestSearcher(const TDigestMatcher& matcher, std::vector<kavren_TCover>& covers)
        : m_matcher(matcher),
          m_digests((const uint64_t*)matcher.m_digests.data()),
          m_index((const TIndex*)matcher.m_index.data()),
          m_buckets((const TIndex*)matcher.m_buckets.data()),
          m_bucketBits(matcher.m_bucketBits),
          m_blockCount((size_t)matcher.m_blockCount),
          m_B(matcher.m_kMatchBlockSize),
          m_roller(matcher.m_kMatchBlockSize),
          m_comp{m_digests, m_blockCount, matcher.m_lookAheadBlocks + 1},
          m_newCache(matcher.m_newData, matcher.m_buf.data(), matcher.m_newCacheSize),
          m_oldCache(matcher.m_oldData, matcher.m_buf.data() + matcher.m_newCacheSize, matcher.m_oldCacheSize),
          m_oldLoadSize(matcher.m_oldMinCacheSize),
          m_covers(covers) {}

    void run();

private:
    struct TRange {
        const TIndex* begin;
        const TIndex* end;
        size_t size() const { return (size_t)(end - begin); }
    };
    struct TBest {
        const TIndex* entry;  // the preferred candidate
        size_t depth;         // blocks of the new data its digests are known to agree on
        TRange range;         // the candidates left
    };

    bool _findKnownDigest(kavren_StreamPos_t& pos, uint64_t& h, TRange& range);
    TRange _equalDigests(uint64_t h) const;
    TBest _getBestMatch(kavren_StreamPos_t pos, TRange range);
    const TIndex* _bestByLocality(kavren_StreamPos_t pos, TRange range, size_t depth) const;
    kavren_TCover _verifyCandidates(kavren_StreamPos_t pos, const TBest& best);
    kavren_TCover _matchAt(kavren_StreamPos_t oldPos, kavren_StreamPos_t newPos);
    kavren_StreamPos_t _forwardLength(kavren_StreamPos_t oldPos, kavren_StreamPos_t newPos);
    void _linkToPrevious(kavren_TCover& winner);

    kavren_StreamPos_t _historyStart(kavren_StreamPos_t pos) const {
        return pos - std::min<kavren_StreamPos_t>(m_matcher.m_backupSize, pos);
    }
    // Every slide moves the scan on through the new data: where it reports and looks for a
    // cancellation.
    void _slideNewCache(kavren_StreamPos_t pos) {
        mordu_throwIfCanceled(m_matcher.m_control);
        kavren_TCallControl_reportPass(m_matcher.m_control, pos, m_newCache.streamSize());
        m_newCache.resetPos(_historyStart(pos), m_newCache.capacity());
    }
    // Makes the block at pos and the backup history before it available in a cache.
    void _cacheNewBlock(kavren_StreamPos_t pos) {
        if (!m_newCache.holds(_historyStart(pos), pos + m_B)) _slideNewCache(pos);
    }
    void _cacheOldBlock(kavren_StreamPos_t pos) {
        if (m_oldCache.holds(_historyStart(pos), pos + m_B)) return;
        m_oldLoadSize = m_matcher.m_oldMinCacheSize;
        m_oldCache.resetPos(_historyStart(pos), m_oldLoadSize);
    }

    const TDigestMatcher& m_matcher;
    const uint64_t* m_digests;
    const TIndex* m_index;
    const TIndex* m_buckets;
    const unsigned m_bucketBits;
    const size_t m_blockCount;
    const size_t m_B;
    const TRollHash_fadler64 m_roller;
    const TIndex_comp<TIndex> m_comp;
    TStreamCache m_newCache;
    TStreamCache m_oldCache;
    size_t m_oldLoadSize;  // grows while a match runs on through the old data
    std::vector<kavren_TCover>& m_covers;
    bool m_isHaveACover = false;
    kavren_TCover m_prev = {0, 0, 0};
};

template <class TIndex>
void TDigestSearcher<TIndex>::run() {
    const kavren_StreamPos_t newSize = m_newCache.streamSize();
    kavren_StreamPos_t pos = 0;
    _cacheNewBlock(pos);
    uint64_t h = m_roller.hash(m_newCache.at(pos));
    TRange range;
    while (_findKnownDigest(pos, h, range)) {
        kavren_TCover winner = _verifyCandidates(pos, _getBestMatch(pos, range));
        _linkToPrevious(winner);
        if (winner.length >= kMinMatchLength) {
            m_covers.push_back(winner);
            m_prev = winner;
            m_isHaveACover = true;
            pos = winner.newPos + winner.length;
        } else {
            ++pos;
        }
        if (newSize - pos < m_B) return;
        _cacheNewBlock(pos);
        h = m_roller.hash(m_newCache.at(pos));
    }
}

// The hot loop: rolls the window at pos (digest h, cached) forward one byte at a time until the
// filter and then the index know its digest. False when the last window of the new data is passed.
// Digests are computed kRingSize windows ahead of the test, and their filter words prefetched, so
// that the filter's cache misses overlap instead of stalling the scan one by one.
template <class TIndex>
bool TDigestSearcher<TIndex>::_findKnownDigest(kavren_StreamPos_t& pos, uint64_t& h, TRange& range) {
    const TBloomFilter& filter = m_matcher.m_filter;
    const size_t B = m_B;
    const size_t kRingMask = kRingSize - 1;
    uint64_t ring[kRingSize];  // ring[i & kRingMask]: digest of the window at offset i from pos
    for (;;) {
        const kavren_byte* const window = m_newCache.at(pos);
        const size_t lastOffset = (size_t)(m_newCache.end() - B - pos);  // last window cached whole
        TRollHash_fadler64::TSums sums = TRollHash_fadler64::sumsOf(h);  // of the window at offset lead
        size_t lead = 0;
        ring[0] = h;
        filter.prefetch(h);
        auto rollLead = [&]() {
            m_roller.roll(sums, window[lead], window[lead + B]);
            ++lead;
            const uint64_t digest = TRollHash_fadler64::valueOf(sums);
            ring[lead & kRingMask] = digest;
            filter.prefetch(digest);
        };
        while (lead < lastOffset && lead < kRingSize - 1) rollLead();
        for (size_t i = 0;; ++i) {
            const uint64_t digest = ring[i & kRingMask];
            if (filter.is_hit(digest)) {
                range = _equalDigests(digest);
                if (range.size() > 0) {
                    pos += i;
                    h = digest;
                    return true;
                }
            }
            if (i == lastOffset) break;
            if (lead < lastOffset) rollLead();  // into the slot just read
        }
        pos += lastOffset;
        h = ring[lastOffset & kRingMask];
        if (m_newCache.streamSize() - pos == B) return false;
        _slideNewCache(pos);  // the byte after the window is not cached yet
        const kavren_byte* moved = m_newCache.at(pos);
        h = m_roller.roll(h, moved[0], moved[B]);
        ++pos;
    }
}

template <class TIndex>
typename TDigestSearcher<TIndex>::TRange TDigestSearcher<TIndex>::_equalDigests(uint64_t h) const {
    const size_t bucket = _bucketOf(h, m_bucketBits);
    const TIndex* begin = m_index + m_buckets[bucket];
    const TIndex* end = m_index + m_buckets[bucket + 1];
    // A bucket holds a few dozen blocks: fetching all their digests at once costs one memory round
    // trip instead of one per step of the binary search.
    if (end - begin <= (ptrdiff_t)kMaxPrefetchedBucket) {
        for (const TIndex* e = begin; e != end; ++e) VORLIX_PREFETCH(m_digests + *e);
    }
    const auto r = std::equal_range(begin, end, TDigestKey{h}, TDigestLess<TIndex>{m_digests});
    return TRange{r.first, r.second};
}

// Picks the entry most likely to give the longest match for the window at pos: first by how many
// following blocks of the new data agree (narrowing), then by closeness to the previous cover's
// diagonal.
template <class TIndex>
typename TDigestSearcher<TIndex>::TBest TDigestSearcher<TIndex>::_getBestMatch(kavren_StreamPos_t pos, TRange range) {
    const size_t cached = (size_t)(m_newCache.end() - pos);
    const size_t maxDepth = std::min(m_matcher.m_lookAheadBlocks, cached / m_B);
    // Several candidates: slide the cache for a long look-ahead, though this search keeps its limit.
    if (range.size() > 1 && cached < m_newCache.capacity() / 2) _slideNewCache(pos);

    size_t depth = 1;
    while (range.size() > 1 && depth < maxDepth) {
        const uint64_t h = m_roller.hash(m_newCache.at(pos + depth * m_B));
        const auto sub = std::equal_range(range.begin, range.end, TDigestKey{h},
                                          TDigestAtLess<TIndex>{m_digests, m_blockCount, depth});
        if (sub.first == sub.second) break;
        range = TRange{sub.first, sub.second};
        if (range.size() == 1) break;
        ++depth;
    }
    if (range.size() == 1) return TBest{range.begin, depth, range};
    return TBest{_bestByLocality(pos, range, maxDepth), depth, range};
}

template <class TIndex>
const TIndex* TDigestSearcher<TIndex>::_bestByLocality(kavren_StreamPos_t pos, TRange range, size_t depth) const {
    // The block where the previous cover's diagonal continues (pos is never before its new start).
    const kavren_StreamPos_t diagonalOldPos = pos - m_prev.newPos + m_prev.oldPos;
    const size_t lastBlock = m_blockCount - 1;
    const kavren_StreamPos_t nearBlock = diagonalOldPos / m_B + (diagonalOldPos % m_B != 0);
    const size_t local = nearBlock < lastBlock ? (size_t)nearBlock : lastBlock;

    const TPrefixLess<TIndex> prefixLess{m_digests, m_blockCount, depth};
    const size_t tries = std::min(kMaxLocalityTries, 2 * range.size() + 1);
    for (size_t t = 0; t < tries; ++t) {
        const ptrdiff_t block = (ptrdiff_t)local + _zigzag(t);
        if (block < 0 || (size_t)block >= m_blockCount) continue;
        const auto same = std::equal_range(range.begin, range.end, (TIndex)block, prefixLess);
        if (same.first == same.second) continue;
        const TIndex* middle = same.first + (same.second - same.first - 1) / 2;
        const TIndex* found = std::lower_bound(middle, same.second, (TIndex)block, m_comp);
        return (found != same.second && *found == (TIndex)block) ? found : middle;
    }

    const TIndex* nearest = range.begin;
    size_t nearestDistance = ~(size_t)0;
    const TIndex* scanEnd = range.begin + std::min(range.size(), kMaxNearestScan);
    for (const TIndex* e = range.begin; e != scanEnd; ++e) {
        const size_t distance = *e > local ? *e - local : local - *e;
        if (distance < nearestDistance) {
            nearestDistance = distance;
            nearest = e;
        }
    }
    return nearest;
}

// Verifies up to five entries around the best one and keeps the longest match (the first on ties).
template <class TIndex>
kavren_TCover TDigestSearcher<TIndex>::_verifyCandidates(kavren_StreamPos_t pos, const TBest& best) {
    const size_t tries = std::min(kMaxCandidates, 2 * best.range.size() + 1);
    const kavren_StreamPos_t enough = (kavren_StreamPos_t)best.depth * m_B;
    const ptrdiff_t bestAt = best.entry - best.range.begin;
    kavren_TCover winner = {0, 0, 0};
    bool isHaveWinner = false;
    for (size_t t = 0; t < tries; ++t) {
        const ptrdiff_t at = bestAt + _zigzag(t);
        if (at < 0 || (size_t)at >= best.range.size()) continue;
        const kavren_TCover match = _matchAt(m_matcher._blockPos(best.range.begin[at]), pos);
        if (!isHaveWinner || match.length > winner.length) {
            winner = match;
            isHaveWinner = true;
        }
        if (match.length >= enough) break;
    }
    return winner;
}

// The match that contains the block at oldPos placed over newPos: length 0 unless the block's bytes
// agree, else extended backwards (through the history the caches hold, never into the previous
// cover) and forwards (to the first difference or the end of either stream).
template <class TIndex>
kavren_TCover TDigestSearcher<TIndex>::_matchAt(kavren_StreamPos_t oldPos, kavren_StreamPos_t newPos) {
    _cacheOldBlock(oldPos);
    _cacheNewBlock(newPos);
    const kavren_byte* oldBlock = m_oldCache.at(oldPos);
    const kavren_byte* newBlock = m_newCache.at(newPos);
    if (memcmp(oldBlock, newBlock, m_B) != 0) return kavren_TCover{oldPos, newPos, 0};

    const kavren_StreamPos_t prevNewEnd = m_prev.newPos + m_prev.length;
    const kavren_StreamPos_t maxBack =
        std::min({newPos - prevNewEnd, newPos - m_newCache.begin(), oldPos - m_oldCache.begin()});
    kavren_StreamPos_t back = 0;
    while (back < maxBack && oldBlock[-1 - (ptrdiff_t)back] == newBlock[-1 - (ptrdiff_t)back]) ++back;

    const kavren_StreamPos_t forward = _forwardLength(oldPos + m_B, newPos + m_B);
    return kavren_TCover{oldPos - back, newPos - back, back + m_B + forward};
}

template <class TIndex>
kavren_StreamPos_t TDigestSearcher<TIndex>::_forwardLength(kavren_StreamPos_t oldPos, kavren_StreamPos_t newPos) {
    kavren_StreamPos_t length = 0;
    for (;;) {
        const kavren_StreamPos_t oldAt = oldPos + length, newAt = newPos + length;
        if (oldAt == m_oldCache.streamSize() || newAt == m_newCache.streamSize()) return length;
        if (oldAt == m_oldCache.end()) {
            m_oldLoadSize = std::min(m_oldLoadSize * 2, m_oldCache.capacity());
            m_oldCache.resetPos(oldAt, m_oldLoadSize);
        }
        if (newAt == m_newCache.end()) _slideNewCache(newAt);
        const size_t avail = (size_t)std::min(m_oldCache.end() - oldAt, m_newCache.end() - newAt);
        const size_t same = _equalPrefixLength(m_oldCache.at(oldAt), m_newCache.at(newAt), avail);
        length += same;
        if (same < avail) return length;
    }
}

// When the previous cover's diagonal also matches here, staying on it saves encoding a jump in the
// old data; take it if that outweighs the length it may lose.
template <class TIndex>
void TDigestSearcher<TIndex>::_linkToPrevious(kavren_TCover& winner) {
    if (!m_isHaveACover || isSameDiagonal(m_prev, winner)) return;
    const kavren_StreamPos_t diagonalOldPos = m_prev.oldPos + (winner.newPos - m_prev.newPos);
    if (diagonalOldPos > m_oldCache.streamSize() - m_B) return;
    const kavren_TCover linked = _matchAt(diagonalOldPos, winner.newPos);
    if (linked.length < kMinMatchLength) return;
    const kavren_StreamPos_t lastOldEnd = m_prev.oldPos + m_prev.length;
    if (linked.length + _jumpCost(winner.oldPos, lastOldEnd) >= winner.length + _jumpCost(linked.oldPos, lastOldEnd))
        winner = linked;
}

TDigestMatcher::TDigestMatcher(const kavren_TStreamInput* oldData, const kavren_TStreamInput* newData,
                               size_t kMatchBlockSize, const mordu_TMTSets_s& threadSettings,
                               kavren_TCallControl* control)
    : m_oldData(oldData),
      m_newData(newData),
      m_control(control),
      m_kMatchBlockSize(_adjustedBlockSize(kMatchBlockSize, oldData->streamSize)),
      m_threadNum(std::max<size_t>(threadSettings.threadNum, 1)) {
    // The streams are read on the calling thread only: hashing and the scan run there; the index
    // is sorted with threadSettings.threadNum threads.
    const size_t B = m_kMatchBlockSize;
    const kavren_StreamPos_t oldSize = oldData->streamSize;
    m_blockCount = oldSize < B ? 0 : oldSize / B + (oldSize % B != 0);
    m_lookAheadBlocks = (B + kLookAheadBytes) / B;
    m_backupSize = std::max(B, kMinBackupSize);
    m_newCacheSize = _roundUp(m_backupSize + 2 * B, kCacheUnit);
    m_oldCacheSize = _roundUp(m_backupSize + B, kCacheUnit);
    m_oldMinCacheSize = _roundUp(m_backupSize + B, kOldMinCacheUnit);
    m_isLargeIndex = (m_blockCount >> 32) != 0;
    m_bucketBits = 1;
    if (m_blockCount == 0) return;
    TBloomFilter::getMask(m_blockCount);  // fails on an unrepresentable block count before anything is allocated
    m_buf.realloc(m_newCacheSize + m_oldCacheSize);
    getDigests();
}

kavren_StreamPos_t TDigestMatcher::_blockPos(kavren_StreamPos_t block) const {
    const kavren_StreamPos_t pos = block * m_kMatchBlockSize;
    const kavren_StreamPos_t lastPos = m_oldData->streamSize - m_kMatchBlockSize;
    return pos < lastPos ? pos : lastPos;  // the last block is aligned to the end of the old data
}

void TDigestMatcher::getDigests() {
    _hashBlocks();
    if (m_isLargeIndex)
        _sortIndex<size_t>();
    else
        _sortIndex<uint32_t>();
    // Built last, so that its memory is not needed while the sort's is.
    const uint64_t* digests = (const uint64_t*)m_digests.data();
    m_filter.init(m_blockCount);
    m_filter.insertAll(digests, (size_t)m_blockCount);
}

// Reads the old data in pieces as large as the buffer allows and hashes its blocks, the last one
// from the final B bytes.
void TDigestMatcher::_hashBlocks() {
    const size_t B = m_kMatchBlockSize;
    const size_t n = (size_t)m_blockCount;
    m_digests.realloc(n * sizeof(uint64_t));
    uint64_t* digests = (uint64_t*)m_digests.data();
    const TRollHash_fadler64 roller(B);
    const size_t pieceBlocks = m_buf.size() / B;
    const size_t alignedBlocks = (size_t)(m_oldData->streamSize / B);
    for (size_t k = 0; k < n;) {
        mordu_throwIfCanceled(m_control);
        kavren_TCallControl_reportPass(m_control, k, n);
        const size_t count = k < alignedBlocks ? std::min(pieceBlocks, alignedBlocks - k) : 1;
        kavren_byte* buf = m_buf.data();
        if (!m_oldData->read(m_oldData, _blockPos(k), buf, buf + count * B))
            throw std::runtime_error("_getBlocksHash_thread() streamData->read error!");
        for (size_t i = 0; i < count; ++i) digests[k + i] = roller.hash(buf + i * B);
        k += count;
    }
}

// Distributes the block numbers into buckets by their digests' top bits (which keeps the bucket
// table for the searches), then sorts each bucket with TIndex_comp.
template <class TIndex>
void TDigestMatcher::_sortIndex() {
    const size_t n = (size_t)m_blockCount;
    const uint64_t* digests = (const uint64_t*)m_digests.data();
    m_bucketBits = _bucketBits(n);
    const size_t bucketCount = (size_t)1 << m_bucketBits;
    m_buckets.realloc((bucketCount + 1) * sizeof(TIndex));
    TIndex* starts = (TIndex*)m_buckets.data();
    std::fill(starts, starts + bucketCount + 1, (TIndex)0);
    for (size_t k = 0; k < n; ++k) ++starts[_bucketOf(digests[k], m_bucketBits) + 1];
    for (size_t b = 0; b < bucketCount; ++b) starts[b + 1] += starts[b];

    m_index.realloc(n * sizeof(TIndex));
    TIndex* index = (TIndex*)m_index.data();
    for (size_t k = 0; k < n; ++k) index[starts[_bucketOf(digests[k], m_bucketBits)]++] = (TIndex)k;
    for (size_t b = bucketCount; b > 0; --b) starts[b] = starts[b - 1];  // the cursors ended one bucket on
    starts[0] = 0;

    TAutoMem runsMem(n);
    kavren_byte* runs = runsMem.data();
    runs[n - 1] = 1;
    for (size_t k = n - 1; k > 0; --k)
        runs[k - 1] = (digests[k - 1] == digests[k] && runs[k] < kMaxRun) ? (kavren_byte)(runs[k] + 1) : 1;
    const TIndex_comp<TIndex> comp{digests, n, m_lookAheadBlocks + 1, runs};
    // Buckets sort independently: with several threads each takes groups of consecutive buckets.
    const size_t groupCount = m_threadNum <= 1 ? 1 : std::min(bucketCount, m_threadNum * kSortGroupsPerThread);
    parallel_for(groupCount, m_threadNum, [&](size_t group) {
        const size_t end = bucketCount * (group + 1) / groupCount;
        for (size_t b = bucketCount * group / groupCount; b < end; ++b) {
            mordu_throwIfCanceled(m_control);
            // The digests of a bucket lie all over the array: fetch the next bucket's while this one sorts.
            if (b + 1 < bucketCount && starts[b + 2] - starts[b + 1] <= kMaxPrefetchedBucket) {
                for (const TIndex* e = index + starts[b + 1]; e != index + starts[b + 2]; ++e)
                    VORLIX_PREFETCH(digests + *e);
            }
            std::sort(index + starts[b], index + starts[b + 1], comp);
        }
    });
}

template <class TIndex>
void TDigestMatcher::_search(std::vector<kavren_TCover>& covers) {
    TDigestSearcher<TIndex>(*this, covers).run();
}

void TDigestMatcher::search_cover(std::vector<kavren_TCover>& covers) {
    if (m_blockCount == 0 || m_newData->streamSize < m_kMatchBlockSize) return;
    if (m_isLargeIndex)
        _search<size_t>(covers);
    else
        _search<uint32_t>(covers);
}

void get_match_covers_by_stream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                std::vector<kavren_TCover>& covers, size_t kMatchBlockSize,
                                const mordu_TMTSets_s* threadSettings, kavren_TCallControl* control) {
    covers.clear();
    try {
        kavren_TCallControl_beginPass(control, oldData->streamSize);
        TDigestMatcher matcher(oldData, newData, kMatchBlockSize,
                               threadSettings ? *threadSettings : mordu_kDefaultMTSets, control);
        kavren_TCallControl_beginPass(control, newData->streamSize);
        matcher.search_cover(covers);
        assert_covers_safe(inputCovers(covers), newData->streamSize, oldData->streamSize);
    } catch (...) {
        covers.clear();  // a failed search returns nothing, not the covers found before the failure
        throw;
    }
}

}  // namespace mordu_private
