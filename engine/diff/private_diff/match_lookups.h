// match_lookups.h: the lookups of the in-memory cover search. TMatchFinder finds the best old match
// of kMinMatchLength bytes or more at a position of the new data through the suffix string,
// rejecting at once the positions whose first kMinMatchLength bytes occur nowhere in the old data
// (a presence filter of the old data's 6-byte strings, built only once lookups start failing), and
// counts the suffix-array neighbours of the match's place that agree nearly as far, among which the
// search may take one nearer to the diagonal it is on. TLookAhead runs such lookups speculatively on
// helper threads ahead of the search's walk, which takes their results where it passes; every result
// is the one the walk would have computed itself, so the covers do not depend on the threads.
#ifndef VORLIX_MATCH_LOOKUPS_H
#define VORLIX_MATCH_LOOKUPS_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "diff/private_diff/covers.h"
#include "diff/private_diff/old_index.h"
#include "diff/private_diff/suffix_string.h"
#include "parallel_tasks.h"
#include "patch/patch_types.h"

namespace mordu_private {

// The shortest match a lookup reports: the cover search takes no shorter one (a match must gain
// three bytes over its code, which takes three bytes at least), so that a lookup whose first
// kMinMatchLength bytes occur nowhere in the old data need not search.
constexpr int64_t kMinMatchLength = 6;
static_assert(kMinMatchLength > (int64_t)TSuffixString::kMinStrLen, "a lookup's pattern is long enough to search");

// Matches at most this many bytes shorter than the longest one at a position are near matches: the
// search may take one of them instead, nearer to the diagonal it has just used.
constexpr int64_t kLocalMatchSlack = 4;
// Suffix-array neighbours looked at on each side of a lookup's place for near matches.
constexpr int64_t kLocalMatchNeighbours = 32;

// The best match at a position and the place of its lookup in the suffix array of the index piece
// it was found in: the longest match is the suffix at saPos or at saPos - 1. When isNearCounted,
// the near matches among the neighbours are the nearAbove suffixes from saPos upwards and the
// nearBelow ones from saPos - 1 downwards: each side stops at its first neighbour that agrees on
// fewer than nearMatchMinLength(match.length) bytes, and after kLocalMatchNeighbours + 1 of them.
struct TMatchAt {
    TOldCover match;
    int64_t saPos;
    bool isNearCounted;
    int32_t nearAbove;
    int32_t nearBelow;
    int32_t piece;
};

inline int64_t nearMatchMinLength(int64_t longestLength) {
    return std::max((int64_t)TSuffixString::kMinStrLen, longestLength - kLocalMatchSlack);
}

// A set of the kMinMatchLength-byte strings of the old data, by one hashed bit each: a clear bit
// proves a string absent; a set bit proves nothing.
class TPrefixFilter {
public:
    // Built by threadCount threads (the same bits whatever their number).
    TPrefixFilter(const kavren_byte* old, size_t oldSize, size_t threadCount);
    bool mayContain(const kavren_byte* str) const {
        const uint64_t h = _hash(str);
        return (m_bits[h >> 6] >> (h & 63)) & 1;
    }
    // Fetches the bit of str early.
    void prefetch(const kavren_byte* str) const { __builtin_prefetch(&m_bits[_hash(str) >> 6]); }

private:
    uint64_t _hash(const kavren_byte* str) const;
    // Adds the strings beginning in old[begin, end); with isShared, beside other threads.
    template <bool isShared>
    void _addStrings(const kavren_byte* old, size_t begin, size_t end);
    unsigned m_shift;
    std::unique_ptr<uint64_t[]> m_bits;
};

class TMatchFinder {
public:
    // threadCount threads build the filter. Where the index has several pieces, a lookup searches
    // each, in order, and a later piece's match replaces the one found before only when longer. The
    // index and the filter hold old[0, oldSize); matchLength measures up to measuredOldSize (at least
    // oldSize; -1: oldSize), where bytes follow the indexed ones.
    TMatchFinder(const TOldIndex& index, const kavren_byte* newData, int64_t newSize, const kavren_byte* oldData,
                 int64_t oldSize, size_t threadCount = 1, int64_t measuredOldSize = -1);
    ~TMatchFinder();

    // The best match at new position p (p + kMinStrLen <= new size): the longer of the two suffixes
    // beside p's place in the suffix array (the one at that place on ties), when it agrees on at
    // least kMinMatchLength bytes; its near matches are not counted. Called by the search's own
    // thread; it may build the filter.
    bool bestMatchAt(int64_t p, TMatchAt& found);
    // The answers of bestMatchAt at the count (at most TSuffixString::kMaxLowerBounds) positions
    // from p on (all of them lookups the walk can make), found[k] and isMatch[k] for p + k, their
    // suffix-array searches side by side. The walk notes each result as it takes it.
    void bestMatchesAt(int64_t p, size_t count, TMatchAt* found, bool* isMatch) const;

    // A lookup of a helper thread, with match lengths measured up to cap only; an exact match has
    // its near matches counted.
    struct TCapped {
        enum TState : int16_t { kUnknown, kExact, kAtLeast } state;  // kAtLeast: the length is cap or more
        int8_t nearAbove;
        int8_t nearBelow;
        int64_t oldPos;
        int64_t length;  // below kMinMatchLength: no match
        int64_t saPos;
        int32_t piece;
    };
    TCapped cappedMatchAt(int64_t p, int64_t cap) const;
    // Completes a kAtLeast lookup to the exact match, its near matches not counted. Search thread only.
    TMatchAt completeMatch(int64_t p, const TCapped& capped);
    // Counts the near matches of found, when they are not counted yet. Search thread only.
    void countNearMatches(TMatchAt& found) const;
    // Calls take(oldPos) for each near match of found in the pieces of the index other than its own,
    // found as in its own, by a lookup in each.
    template <class TTake>
    void forEachNearMatchElsewhere(const TMatchAt& found, TTake&& take) const {
        if (m_index.pieceCount() == 1) return;
        const int64_t p = found.match.newPos;
        const int64_t minLength = nearMatchMinLength(found.match.length);
        const bool isSorted = found.match.length < (int64_t)TSuffixString::kMaxCompareLen;
        for (size_t i = 0; i < m_index.pieceCount(); ++i) {
            if (i == (size_t)found.piece) continue;
            const int64_t s = m_index.piece(i).sstring->lower_bound(m_new + p, m_new + m_newSize);
            const int32_t above = _countAgreeing(p, i, s, 1, minLength, isSorted);
            const int32_t below = _countAgreeing(p, i, s - 1, -1, minLength, isSorted);
            for (int32_t k = 0; k < above; ++k) take(m_index.oldPos(i, s + k));
            for (int32_t k = 0; k < below; ++k) take(m_index.oldPos(i, s - 1 - k));
        }
    }
    // Tells the finder the match the walk takes at a position; search thread only.
    void noteMatch(const TOldCover& match) { m_lastMatch = match; }
    // The number of equal leading bytes of new[p, end) and old[oldPos, end). Search thread only.
    int64_t matchLength(int64_t p, int64_t oldPos) const { return _matchLength(p, oldPos, 0); }

    // Counts a lookup that found no match; enough of them build the filter. Search thread only.
    void noteMiss();

private:
    bool _isSurelyAbsent(int64_t p) const;
    // Takes the longer of the suffixes at SA positions s and s - 1 of the index piece as a match at p
    // (the one at s on ties) when it is longer than bestLength, which then becomes its length.
    void _considerBeside(int64_t p, size_t piece, int64_t s, TMatchAt& found, int64_t& bestLength) const;
    TCapped _cappedMatchIn(size_t piece, int64_t p, int64_t cap) const;
    // The number of neighbours from SA position i of the index piece on in direction step (+1 or -1), at most
    // kLocalMatchNeighbours + 1, whose suffix agrees with new[p, end) on at least minLength bytes,
    // up to the first that does not. isSorted: i is next to the place of new[p, end) in the suffix
    // array (its lookup was not stopped by a long agreement), so that agreement only falls going
    // away from it (a suffix further from the pattern in sorted order shares no longer prefix with
    // it) and the first neighbour that disagrees is found by bisection.
    int32_t _countAgreeing(int64_t p, size_t piece, int64_t i, int64_t step, int64_t minLength, bool isSorted) const;
    void _prefetchNearest(size_t piece, int64_t s) const;
    int64_t _matchLength(int64_t p, int64_t oldPos, int64_t knownLength) const;

    const TOldIndex m_index;
    const kavren_byte* m_new;
    int64_t m_newSize;
    const kavren_byte* m_old;
    int64_t m_oldSize;
    int64_t m_measuredOldSize;
    size_t m_threadCount;
    int64_t m_missCount = 0;
    int64_t m_missesBeforeFilter;
    std::unique_ptr<TPrefixFilter> m_ownFilter;
    std::atomic<const TPrefixFilter*> m_filter{nullptr};  // published once built; read by helpers
    // The last match found for the walk, measured to its end: a length asked for inside it on its
    // diagonal is known without measuring again.
    TOldCover m_lastMatch{0, 0, 0};
};

// Lookups of the positions just ahead of the walk on its own thread, a batch at a time (see
// TMatchFinder::bestMatchesAt). The batch doubles while the walk steps on byte by byte into the next
// one, and falls back to its least size where the walk jumps over a match, so that few lookups go to
// waste where matches are long.
class TLookupBatch {
public:
    TLookupBatch(TMatchFinder& finder, int64_t pEnd);
    // The same answer as finder.bestMatchAt(p); p never decreases from one call to the next.
    bool bestMatchAt(int64_t p, TMatchAt& found);

private:
    static constexpr int64_t kMinSize = 2;  // a position and the one after it, for a lazy match
    static constexpr int64_t kMaxSize = (int64_t)TSuffixString::kMaxLowerBounds;

    TMatchFinder& m_finder;
    const int64_t m_pEnd;
    int64_t m_begin = 0;
    int64_t m_count = 0;
    int64_t m_size = kMinSize;
    TMatchAt m_found[kMaxSize];
    bool m_isMatch[kMaxSize];
};

// Lookups of the positions ahead of the walk, in chunks, by helper threads. The walk asks for the
// position it stands on; a position not looked up (yet) it computes itself, so it never waits.
class TLookAhead {
public:
    // Starts threadCount helpers over positions [0, pEnd].
    TLookAhead(TMatchFinder& finder, int64_t pEnd, size_t threadCount);
    ~TLookAhead();  // stops and joins the helpers

    // The same answer as finder.bestMatchAt(p), possibly with the near matches counted; p never
    // decreases from one call to the next.
    bool bestMatchAt(int64_t p, TMatchAt& found);

private:
    static constexpr int64_t kChunkSize = 4096;
    struct TChunk;

    void _helper();
    bool _claim(int64_t& chunk, TChunk*& slot);
    void _lookUp(int64_t chunk, TChunk& slot);
    void _enterChunk(int64_t chunk);

    TMatchFinder& m_finder;
    const int64_t m_pEnd;
    const int64_t m_chunkCount;
    const int64_t m_window;  // helpers work at most this many chunks ahead of the walk
    std::vector<std::unique_ptr<TChunk>> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_walked;
    int64_t m_nextChunk = 1;              // the next chunk a helper may take
    std::atomic<int64_t> m_walkChunk{0};  // the chunk the walk is in
    std::atomic<bool> m_isDone{false};
    TThreadGroup m_helpers;
};

}  // namespace mordu_private

#endif
