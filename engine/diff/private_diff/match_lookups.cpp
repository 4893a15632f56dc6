// match_lookups.cpp: the best match at a position, the presence filter of 6-byte strings, and the
// helpers that look positions up ahead of the walk.
#include "match_lookups.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <system_error>

#include "diff/private_diff/suffix_string.h"

namespace mordu_private {

namespace {

constexpr size_t kPrefixLen = (size_t)kMinMatchLength;
// The filter pays once lookups fail often: after one miss per this many old bytes (building it
// costs about as much as that many missed lookups), and never for fewer misses than the minimum.
constexpr int64_t kOldBytesPerMissBeforeFilter = 256;
constexpr int64_t kMinMissesBeforeFilter = 4096;
// Helpers jump over a match at least this long, as the walk will; shorter ones the walk may reject.
constexpr int64_t kJumpLength = 32;
// A helper measures matches to a little past its chunk's end: enough to know where the walk goes on.
constexpr int64_t kCapSlack = 64;
constexpr int64_t kFilterPrefetchDistance = 8;
// The build's loop is short: it fetches further ahead.
constexpr size_t kFilterBuildPrefetchDistance = 32;
// Threads share the filter's build in pieces of this many strings.
constexpr size_t kFilterPieceSize = (size_t)1 << 20;

}  // namespace

TPrefixFilter::TPrefixFilter(const kavren_byte* old, size_t oldSize, size_t threadCount) {
    unsigned bitsLog = 16;
    while (bitsLog < 40 && ((uint64_t)1 << bitsLog) < 2 * (uint64_t)oldSize) ++bitsLog;  // 2 to 4 bits per byte
    m_shift = 64 - bitsLog;
    const size_t words = (size_t)1 << (bitsLog - 6);
    m_bits.reset(new uint64_t[words]());
    const size_t stringCount = oldSize < kPrefixLen ? 0 : oldSize - kPrefixLen + 1;
    const size_t pieceCount = (stringCount + kFilterPieceSize - 1) / kFilterPieceSize;
    if (threadCount <= 1 || pieceCount <= 1) {
        _addStrings<false>(old, 0, stringCount);
        return;
    }
    parallel_for(pieceCount, threadCount, [&](size_t i) {
        _addStrings<true>(old, i * kFilterPieceSize, std::min(stringCount, (i + 1) * kFilterPieceSize));
    });
}

// Each string sets a bit at a random place of a table far larger than the caches: the word of the
// string kFilterBuildPrefetchDistance places on is fetched early.
template <bool isShared>
void TPrefixFilter::_addStrings(const kavren_byte* old, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
        if (i + kFilterBuildPrefetchDistance < end) prefetch(old + i + kFilterBuildPrefetchDistance);
        const uint64_t h = _hash(old + i);
        uint64_t& word = m_bits[h >> 6];
        const uint64_t bit = (uint64_t)1 << (h & 63);
        if (isShared) {
            __atomic_fetch_or(&word, bit, __ATOMIC_RELAXED);
        } else {
            word |= bit;
        }
    }
}

uint64_t TPrefixFilter::_hash(const kavren_byte* str) const {
    uint32_t head;
    memcpy(&head, str, sizeof(head));
    const uint64_t x = (uint64_t)head | (uint64_t)str[4] << 32 | (uint64_t)str[5] << 40;
    return (x * 0x9E3779B97F4A7C15ull) >> m_shift;
}

TMatchFinder::TMatchFinder(const TOldIndex& index, const kavren_byte* newData, int64_t newSize,
                           const kavren_byte* oldData, int64_t oldSize, size_t threadCount, int64_t measuredOldSize)
    : m_index(index),
      m_new(newData),
      m_newSize(newSize),
      m_old(oldData),
      m_oldSize(oldSize),
      m_measuredOldSize(measuredOldSize < 0 ? oldSize : measuredOldSize),
      m_threadCount(threadCount),
      m_missesBeforeFilter(std::max(kMinMissesBeforeFilter, oldSize / kOldBytesPerMissBeforeFilter)) {}

TMatchFinder::~TMatchFinder() = default;

// The walk and the helpers mostly go on byte by byte where the filter rejects: the bit of the position
// kFilterPrefetchDistance ahead is fetched early.
bool TMatchFinder::_isSurelyAbsent(int64_t p) const {
    if (p + (int64_t)kPrefixLen > m_newSize) return true;  // too near the end for a match
    const TPrefixFilter* filter = m_filter.load(std::memory_order_acquire);
    if (!filter) return false;
    if (p + kFilterPrefetchDistance + (int64_t)kPrefixLen <= m_newSize)
        filter->prefetch(m_new + p + kFilterPrefetchDistance);
    return !filter->mayContain(m_new + p);
}

void TMatchFinder::noteMiss() {
    if (m_ownFilter || ++m_missCount < m_missesBeforeFilter) return;
    m_ownFilter.reset(new TPrefixFilter(m_old, (size_t)m_oldSize, m_threadCount));
    m_filter.store(m_ownFilter.get(), std::memory_order_release);
    // So many lookups that they pay for the keys of an index beyond the caches.
    for (size_t i = 0; i < m_index.pieceCount(); ++i) {
        const TSuffixString& sstring = *m_index.piece(i).sstring;
        if (sstring.SASize() > TSuffixString::kMinSizeForSearchKeys) sstring.addSearchKeys(m_threadCount);
    }
}

// The number of equal leading bytes of new[p, end) and old[oldPos, end), of which knownLength are
// known equal. The walk steps through the last match it took when a link leaves the cover it links
// to as it is: there the length follows from the match's end.
int64_t TMatchFinder::_matchLength(int64_t p, int64_t oldPos, int64_t knownLength) const {
    const TOldCover& last = m_lastMatch;
    const int64_t lastEnd = last.newPos + last.length;
    if (p >= last.newPos && p < lastEnd && oldPos - p == last.oldPos - last.newPos) return lastEnd - p;
    const int64_t available = std::min(m_newSize - p, m_measuredOldSize - oldPos);
    return knownLength + (int64_t)getEqualLength(m_new + p + knownLength, m_old + oldPos + knownLength,
                                                 (size_t)(available - knownLength));
}

void TMatchFinder::_considerBeside(int64_t p, size_t piece, int64_t s, TMatchAt& found, int64_t& bestLength) const {
    bool isTaken = false;
    auto consider = [&](int64_t i) {
        const int64_t oldPos = m_index.oldPos(piece, i);
        const int64_t len = _matchLength(p, oldPos, 0);
        if (len > bestLength) {
            bestLength = len;
            found.match = TOldCover{oldPos, p, len};
            isTaken = true;
        }
    };
    if (s < (int64_t)m_index.piece(piece).sstring->SASize()) consider(s);
    if (s >= 1) consider(s - 1);
    if (!isTaken) return;
    found.saPos = s;
    found.piece = (int32_t)piece;
    found.isNearCounted = false;
}

bool TMatchFinder::bestMatchAt(int64_t p, TMatchAt& found) {
    int64_t bestLength = (int64_t)kPrefixLen - 1;
    if (!_isSurelyAbsent(p)) {
        for (size_t i = 0; i < m_index.pieceCount(); ++i) {
            const int64_t s = m_index.piece(i).sstring->lower_bound(m_new + p, m_new + m_newSize);
            _considerBeside(p, i, s, found, bestLength);
        }
    }
    if (bestLength >= (int64_t)kPrefixLen) {
        noteMatch(found.match);
        return true;
    }
    noteMiss();
    return false;
}

void TMatchFinder::bestMatchesAt(int64_t p, size_t count, TMatchAt* found, bool* isMatch) const {
    assert(count <= TSuffixString::kMaxLowerBounds);
    const kavren_byte* patterns[TSuffixString::kMaxLowerBounds];
    int64_t positions[TSuffixString::kMaxLowerBounds];
    int64_t places[TSuffixString::kMaxLowerBounds];
    int64_t bestLengths[TSuffixString::kMaxLowerBounds];
    size_t searchCount = 0;
    for (size_t k = 0; k < count; ++k) {
        isMatch[k] = false;
        if (_isSurelyAbsent(p + (int64_t)k)) continue;
        bestLengths[searchCount] = (int64_t)kPrefixLen - 1;
        positions[searchCount] = p + (int64_t)k;
        patterns[searchCount++] = m_new + p + k;
    }
    if (searchCount == 0) return;
    for (size_t i = 0; i < m_index.pieceCount(); ++i) {
        const TSuffixString& sstring = *m_index.piece(i).sstring;
        const int64_t saSize = (int64_t)sstring.SASize();
        sstring.lower_bounds(patterns, m_new + m_newSize, searchCount, places);
        // The two suffixes beside each place, measured next, are fetched together first.
        for (size_t j = 0; j < searchCount; ++j) {
            if (places[j] < saSize) __builtin_prefetch(m_old + m_index.oldPos(i, places[j]));
            if (places[j] >= 1) __builtin_prefetch(m_old + m_index.oldPos(i, places[j] - 1));
        }
        for (size_t j = 0; j < searchCount; ++j)
            _considerBeside(positions[j], i, places[j], found[positions[j] - p], bestLengths[j]);
    }
    for (size_t j = 0; j < searchCount; ++j) isMatch[positions[j] - p] = bestLengths[j] >= (int64_t)kPrefixLen;
}

int32_t TMatchFinder::_countAgreeing(int64_t p, size_t piece, int64_t i, int64_t step, int64_t minLength,
                                     bool isSorted) const {
    const kavren_byte* pattern = m_new + p;
    const int64_t patternLen = m_newSize - p;
    auto agrees = [&](int64_t k) {
        const int64_t oldPos = m_index.oldPos(piece, i + step * k);
        return std::min(patternLen, m_oldSize - oldPos) >= minLength &&
               getEqualLength(pattern, m_old + oldPos, (size_t)minLength) == (size_t)minLength;
    };
    const int64_t neighbours = step > 0 ? (int64_t)m_index.piece(piece).sstring->SASize() - i : i + 1;
    const int64_t last = std::min(kLocalMatchNeighbours, neighbours - 1);  // the furthest looked at
    if (!isSorted) {
        int64_t k = 0;
        while (k <= last && agrees(k)) ++k;
        return (int32_t)k;
    }
    if (last < 0 || agrees(last)) return (int32_t)(last + 1);
    int64_t lo = 0, hi = last;  // the first neighbour that disagrees is in [lo, hi]
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (agrees(mid)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return (int32_t)lo;
}

// The neighbours that the counts on both sides of SA position s look at first, the furthest and then
// those the bisection halves to: their old bytes are fetched together rather than one after another.
void TMatchFinder::_prefetchNearest(size_t piece, int64_t s) const {
    static constexpr int64_t kProbes[] = {kLocalMatchNeighbours, kLocalMatchNeighbours / 2, kLocalMatchNeighbours / 4,
                                          3 * kLocalMatchNeighbours / 4};
    const int64_t saSize = (int64_t)m_index.piece(piece).sstring->SASize();
    for (const int64_t k : kProbes) {
        if (s + k < saSize) __builtin_prefetch(m_old + m_index.oldPos(piece, s + k));
        if (s - 1 - k >= 0) __builtin_prefetch(m_old + m_index.oldPos(piece, s - 1 - k));
    }
}

void TMatchFinder::countNearMatches(TMatchAt& found) const {
    if (found.isNearCounted) return;
    const int64_t p = found.match.newPos;
    const int64_t minLength = nearMatchMinLength(found.match.length);
    const bool isSorted = found.match.length < (int64_t)TSuffixString::kMaxCompareLen;
    const size_t piece = (size_t)found.piece;
    _prefetchNearest(piece, found.saPos);
    found.nearAbove = _countAgreeing(p, piece, found.saPos, 1, minLength, isSorted);
    found.nearBelow = _countAgreeing(p, piece, found.saPos - 1, -1, minLength, isSorted);
    found.isNearCounted = true;
}

// A later candidate of a capped lookup replaces the best one only when it is longer; where two reach
// cap they cannot be told apart.
static void _takeIfLonger(TMatchFinder::TCapped& best, const TMatchFinder::TCapped& candidate) {
    using TCapped = TMatchFinder::TCapped;
    if (best.state == TCapped::kUnknown) return;
    if (best.state == TCapped::kAtLeast) {
        if (candidate.state != TCapped::kExact) best.state = TCapped::kUnknown;
    } else if (candidate.length > best.length) {
        best = candidate;
    } else if (candidate.state != TCapped::kExact && candidate.length == best.length) {
        best.state = TCapped::kUnknown;
    }
}

// As bestMatchAt in one piece of the index, with each candidate measured to cap at most. A candidate
// that reaches cap may be longer: it still wins over one that stays below, but two of them cannot be
// told apart. The near matches are not counted.
TMatchFinder::TCapped TMatchFinder::_cappedMatchIn(size_t piece, int64_t p, int64_t cap) const {
    const kavren_byte* pattern = m_new + p;
    const int64_t patternLen = m_newSize - p;
    const TSuffixString& sstring = *m_index.piece(piece).sstring;
    const int64_t s = sstring.lower_bound(pattern, m_new + m_newSize);
    auto measure = [&](int64_t i) {
        const int64_t oldPos = m_index.oldPos(piece, i);
        const int64_t available = std::min(patternLen, m_oldSize - oldPos);
        const int64_t limit = std::min(available, cap);
        const int64_t len = (int64_t)getEqualLength(pattern, m_old + oldPos, (size_t)limit);
        return TCapped{len == limit && limit < available ? TCapped::kAtLeast : TCapped::kExact,
                       0,
                       0,
                       oldPos,
                       len,
                       s,
                       (int32_t)piece};
    };
    TCapped best{TCapped::kExact, 0, 0, 0, (int64_t)kPrefixLen - 1, s, (int32_t)piece};
    if (s < (int64_t)sstring.SASize()) _takeIfLonger(best, measure(s));
    if (s >= 1) _takeIfLonger(best, measure(s - 1));
    return best;
}

TMatchFinder::TCapped TMatchFinder::cappedMatchAt(int64_t p, int64_t cap) const {
    if (_isSurelyAbsent(p)) return TCapped{TCapped::kExact, 0, 0, 0, 0, 0, 0};
    TCapped best = _cappedMatchIn(0, p, cap);
    for (size_t i = 1; i < m_index.pieceCount(); ++i) _takeIfLonger(best, _cappedMatchIn(i, p, cap));
    if (best.state == TCapped::kExact) {
        if (best.length < (int64_t)kPrefixLen) {
            best.length = 0;
        } else {
            // an exact length is below cap, and so is the near matches' minimum length
            const int64_t minLength = nearMatchMinLength(best.length);
            const bool isSorted = best.length < (int64_t)TSuffixString::kMaxCompareLen;
            const size_t piece = (size_t)best.piece;
            _prefetchNearest(piece, best.saPos);
            best.nearAbove = (int8_t)_countAgreeing(p, piece, best.saPos, 1, minLength, isSorted);
            best.nearBelow = (int8_t)_countAgreeing(p, piece, best.saPos - 1, -1, minLength, isSorted);
        }
    }
    return best;
}

TMatchAt TMatchFinder::completeMatch(int64_t p, const TCapped& capped) {
    const TOldCover match{capped.oldPos, p, _matchLength(p, capped.oldPos, capped.length)};
    noteMatch(match);
    return TMatchAt{match, capped.saPos, false, 0, 0, capped.piece};
}

struct TLookAhead::TChunk {
    std::atomic<int64_t> chunk{-1};    // the chunk whose lookups the slot holds
    std::atomic<int64_t> progress{0};  // the lookups of the chunk's first `progress` positions are final
    bool isBusy = false;               // a helper works on the slot (guarded by the look-ahead's mutex)
    std::vector<TMatchFinder::TCapped> results = std::vector<TMatchFinder::TCapped>((size_t)kChunkSize);
};

TLookAhead::TLookAhead(TMatchFinder& finder, int64_t pEnd, size_t threadCount)
    : m_finder(finder), m_pEnd(pEnd), m_chunkCount(pEnd / kChunkSize + 1), m_window(4 * (int64_t)threadCount) {
    for (int64_t i = 0; i < m_window + 2; ++i) m_slots.emplace_back(new TChunk());
    try {
        for (size_t t = 1; t < threadCount; ++t) m_helpers.start([this] { _helper(); });
    } catch (const std::system_error&) {
        // fewer helpers; the walk looks up what they do not
    }
}

TLookAhead::~TLookAhead() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_isDone = true;
    }
    m_walked.notify_all();
    // m_helpers, the last member, is destroyed first and joins them
}

void TLookAhead::_enterChunk(int64_t chunk) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_walkChunk.store(chunk, std::memory_order_relaxed);
    }
    m_walked.notify_all();
}

// Takes the next chunk ahead of the walk whose slot is free; false once the walk is done.
bool TLookAhead::_claim(int64_t& chunk, TChunk*& slot) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_isDone) return false;
        const int64_t walk = m_walkChunk.load(std::memory_order_relaxed);
        const int64_t next = std::max(m_nextChunk, walk + 1);
        if (next < m_chunkCount && next <= walk + m_window) {
            TChunk* s = m_slots[(size_t)(next % (int64_t)m_slots.size())].get();
            if (!s->isBusy) {
                s->isBusy = true;
                s->progress.store(0, std::memory_order_relaxed);
                s->chunk.store(next, std::memory_order_release);
                m_nextChunk = next + 1;
                chunk = next;
                slot = s;
                return true;
            }
        }
        m_walked.wait(lock);
    }
}

// Looks the chunk's positions up as the walk would pass them: over a long match to its end, else
// to the next byte. Stops when the walk has left the chunk behind.
void TLookAhead::_lookUp(int64_t chunk, TChunk& slot) {
    const int64_t begin = chunk * kChunkSize;
    const int64_t end = std::min(begin + kChunkSize, m_pEnd + 1);
    for (int64_t q = begin; q < end;) {
        if (m_walkChunk.load(std::memory_order_relaxed) > chunk) break;
        const TMatchFinder::TCapped r = m_finder.cappedMatchAt(q, end - q + kCapSlack);
        slot.results[(size_t)(q - begin)] = r;
        const bool isJump = r.state != TMatchFinder::TCapped::kUnknown && r.length >= kJumpLength;
        const int64_t next = std::min(isJump ? q + r.length : q + 1, end);
        for (int64_t skipped = q + 1; skipped < next; ++skipped)
            slot.results[(size_t)(skipped - begin)].state = TMatchFinder::TCapped::kUnknown;
        slot.progress.store(next - begin, std::memory_order_release);
        q = next;
    }
}

void TLookAhead::_helper() {
    int64_t chunk;
    TChunk* slot;
    while (_claim(chunk, slot)) {
        _lookUp(chunk, *slot);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            slot->isBusy = false;
        }
        m_walked.notify_all();
    }
}

bool TLookAhead::bestMatchAt(int64_t p, TMatchAt& found) {
    const int64_t chunk = p / kChunkSize;
    if (chunk != m_walkChunk.load(std::memory_order_relaxed)) _enterChunk(chunk);
    const TChunk& slot = *m_slots[(size_t)(chunk % (int64_t)m_slots.size())];
    const int64_t offset = p - chunk * kChunkSize;
    if (slot.chunk.load(std::memory_order_acquire) == chunk && offset < slot.progress.load(std::memory_order_acquire)) {
        const TMatchFinder::TCapped& r = slot.results[(size_t)offset];
        if (r.state == TMatchFinder::TCapped::kExact) {
            if (r.length >= kMinMatchLength) {
                found = TMatchAt{TOldCover{r.oldPos, p, r.length}, r.saPos, true, r.nearAbove, r.nearBelow, r.piece};
                m_finder.noteMatch(found.match);
                return true;
            }
            m_finder.noteMiss();
            return false;
        }
        if (r.state == TMatchFinder::TCapped::kAtLeast) {
            found = m_finder.completeMatch(p, r);
            return true;
        }
    }
    return m_finder.bestMatchAt(p, found);
}

TLookupBatch::TLookupBatch(TMatchFinder& finder, int64_t pEnd) : m_finder(finder), m_pEnd(pEnd) {}

bool TLookupBatch::bestMatchAt(int64_t p, TMatchAt& found) {
    if (p < m_begin || p >= m_begin + m_count) {
        const bool isStepping = p == m_begin + m_count;
        m_size = isStepping ? std::min(2 * m_size, kMaxSize) : kMinSize;
        m_begin = p;
        m_count = std::min(m_size, m_pEnd + 1 - p);
        m_finder.bestMatchesAt(p, (size_t)m_count, m_found, m_isMatch);
    }
    const size_t k = (size_t)(p - m_begin);
    if (m_isMatch[k]) {
        found = m_found[k];
        m_finder.noteMatch(found.match);
        return true;
    }
    m_finder.noteMiss();
    return false;
}

}  // namespace mordu_private
