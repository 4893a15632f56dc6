// match_lookups.h: the lookups of the in-memory cover search. TMatchFinder finds the best old match
// at a position of the new data through the suffix string, rejecting at once the positions whose
// first kMinStrLen bytes occur nowhere in the old data (a presence filter of the old data's 5-byte
// prefixes, built only once lookups start failing). TLookAhead runs such lookups speculatively on
// helper threads ahead of the search's walk, which takes their results where it passes; every
// result is the one the walk would have computed itself, so the covers do not depend on the threads.
#ifndef VORLIX_MATCH_LOOKUPS_H
#define VORLIX_MATCH_LOOKUPS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "diff/private_diff/covers.h"
#include "parallel_tasks.h"
#include "patch/patch_types.h"

namespace mordu_private {

class TSuffixString;

// A set of 5-byte strings of the old data, by one hashed bit each: a clear bit proves a string
// absent; a set bit proves nothing.
class TPrefixFilter {
public:
    TPrefixFilter(const kavren_byte* old, size_t oldSize);
    bool mayContain(const kavren_byte* str) const {
        const uint64_t h = _hash(str);
        return (m_bits[h >> 6] >> (h & 63)) & 1;
    }

private:
    uint64_t _hash(const kavren_byte* str) const;
    unsigned m_shift;
    std::unique_ptr<uint64_t[]> m_bits;
};

class TMatchFinder {
public:
    TMatchFinder(const TSuffixString& sstring, const kavren_byte* newData, int64_t newSize, const kavren_byte* oldData,
                 int64_t oldSize);
    ~TMatchFinder();

    // The best match at new position p (p + kMinStrLen <= new size): the longer of the two suffixes
    // beside p's place in the suffix array (the one at that place on ties), when it agrees on at
    // least kMinStrLen bytes. Called by the search's own thread; it may build the filter.
    bool bestMatchAt(int64_t p, TOldCover& match);

    // A lookup of a helper thread, with match lengths measured up to cap only.
    struct TCapped {
        enum TState : int32_t { kUnknown, kExact, kAtLeast } state;  // kAtLeast: the length is cap or more
        int64_t oldPos;
        int64_t length;  // below kMinStrLen: no match
    };
    TCapped cappedMatchAt(int64_t p, int64_t cap) const;
    // Completes a kAtLeast lookup to the exact match. Search thread only.
    TOldCover completeMatch(int64_t p, const TCapped& capped);
    // Tells the finder the match the walk takes at a position; search thread only.
    void noteMatch(const TOldCover& match) { m_lastMatch = match; }
    // The number of equal leading bytes of new[p, end) and old[oldPos, end). Search thread only.
    int64_t matchLength(int64_t p, int64_t oldPos) const { return _matchLength(p, oldPos, 0); }

    // Counts a lookup that found no match; enough of them build the filter. Search thread only.
    void noteMiss();
    // The suffix-array place of new position p, as TSuffixString::lower_bound gives it: kept from
    // this thread's last lookup when that was at p. Search thread only.
    int64_t lowerBoundAt(int64_t p);

private:
    bool _isSurelyAbsent(int64_t p) const;
    int64_t _matchLength(int64_t p, int64_t oldPos, int64_t knownLength) const;

    const TSuffixString& m_sstring;
    const kavren_byte* m_new;
    int64_t m_newSize;
    const kavren_byte* m_old;
    int64_t m_oldSize;
    int64_t m_missCount = 0;
    int64_t m_missesBeforeFilter;
    std::unique_ptr<TPrefixFilter> m_ownFilter;
    std::atomic<const TPrefixFilter*> m_filter{nullptr};  // published once built; read by helpers
    // The last match found for the walk, measured to its end: a length asked for inside it on its
    // diagonal is known without measuring again.
    TOldCover m_lastMatch{0, 0, 0};
    // The position and the suffix-array place of bestMatchAt's last lookup.
    int64_t m_lookupPos = -1;
    int64_t m_lookupPlace = 0;
};

// Lookups of the positions ahead of the walk, in chunks, by helper threads. The walk asks for the
// position it stands on; a position not looked up (yet) it computes itself, so it never waits.
class TLookAhead {
public:
    // Starts threadCount helpers over positions [0, pEnd].
    TLookAhead(TMatchFinder& finder, int64_t pEnd, size_t threadCount);
    ~TLookAhead();  // stops and joins the helpers

    // The same answer as finder.bestMatchAt(p); p never decreases from one call to the next.
    bool bestMatchAt(int64_t p, TOldCover& match);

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
    int64_t m_nextChunk = 1;                // the next chunk a helper may take
    std::atomic<int64_t> m_walkChunk{0};    // the chunk the walk is in
    std::atomic<bool> m_isDone{false};
    TThreadGroup m_helpers;
};

}  // namespace mordu_private

#endif
