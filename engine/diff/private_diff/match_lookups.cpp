// match_lookups.cpp: the best match at a position, the presence filter of 5-byte prefixes, and the
// helpers that look positions up ahead of the walk.
#include "match_lookups.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "diff/private_diff/suffix_string.h"

namespace mordu_private {

namespace {

constexpr size_t kPrefixLen = TSuffixString::kMinStrLen;
// The filter pays once lookups fail often: after one miss per this many old bytes (building it
// costs about as much as that many missed lookups), and never for fewer misses than the minimum.
constexpr int64_t kOldBytesPerMissBeforeFilter = 256;
constexpr int64_t kMinMissesBeforeFilter = 4096;
// Helpers jump over a match at least this long, as the walk will; shorter ones the walk may reject.
constexpr int64_t kJumpLength = 32;
// A helper measures matches to a little past its chunk's end: enough to know where the walk goes on.
constexpr int64_t kCapSlack = 64;

}  // namespace

TPrefixFilter::TPrefixFilter(const kavren_byte* old, size_t oldSize) {
    unsigned bitsLog = 16;
    while (bitsLog < 40 && ((uint64_t)1 << bitsLog) < 2 * (uint64_t)oldSize) ++bitsLog;  // 2 to 4 bits per byte
    m_shift = 64 - bitsLog;
    const size_t words = (size_t)1 << (bitsLog - 6);
    m_bits.reset(new uint64_t[words]());
    for (size_t i = 0; i + kPrefixLen <= oldSize; ++i) {
        const uint64_t h = _hash(old + i);
        m_bits[h >> 6] |= (uint64_t)1 << (h & 63);
    }
}

uint64_t TPrefixFilter::_hash(const kavren_byte* str) const {
    uint32_t head;
    memcpy(&head, str, sizeof(head));
    const uint64_t x = (uint64_t)head | (uint64_t)str[4] << 32;
    return (x * 0x9E3779B97F4A7C15ull) >> m_shift;
}

TMatchFinder::TMatchFinder(const TSuffixString& sstring, const kavren_byte* newData, int64_t newSize,
                           const kavren_byte* oldData, int64_t oldSize)
    : m_sstring(sstring),
      m_new(newData),
      m_newSize(newSize),
      m_old(oldData),
      m_oldSize(oldSize),
      m_missesBeforeFilter(std::max(kMinMissesBeforeFilter, oldSize / kOldBytesPerMissBeforeFilter)) {}

TMatchFinder::~TMatchFinder() = default;

bool TMatchFinder::_isSurelyAbsent(int64_t p) const {
    const TPrefixFilter* filter = m_filter.load(std::memory_order_acquire);
    return filter && !filter->mayContain(m_new + p);
}

int64_t TMatchFinder::lowerBoundAt(int64_t p) {
    if (p != m_lookupPos) {
        m_lookupPos = p;
        m_lookupPlace = m_sstring.lower_bound(m_new + p, m_new + m_newSize);
    }
    return m_lookupPlace;
}

void TMatchFinder::noteMiss() {
    if (m_ownFilter || ++m_missCount < m_missesBeforeFilter) return;
    m_ownFilter.reset(new TPrefixFilter(m_old, (size_t)m_oldSize));
    m_filter.store(m_ownFilter.get(), std::memory_order_release);
}

// The number of equal leading bytes of new[p, end) and old[oldPos, end), of which knownLength are
// known equal. The walk steps through the last match it took when a link leaves the cover it links
// to as it is: there the length follows from the match's end.
int64_t TMatchFinder::_matchLength(int64_t p, int64_t oldPos, int64_t knownLength) const {
    const TOldCover& last = m_lastMatch;
    const int64_t lastEnd = last.newPos + last.length;
    if (p >= last.newPos && p < lastEnd && oldPos - p == last.oldPos - last.newPos) return lastEnd - p;
    const int64_t available = std::min(m_newSize - p, m_oldSize - oldPos);
    return knownLength + (int64_t)getEqualLength(m_new + p + knownLength, m_old + oldPos + knownLength,
                                                 (size_t)(available - knownLength));
}

bool TMatchFinder::bestMatchAt(int64_t p, TOldCover& match) {
    if (_isSurelyAbsent(p)) return false;
    const int64_t s = m_sstring.lower_bound(m_new + p, m_new + m_newSize);
    m_lookupPos = p;
    m_lookupPlace = s;
    int64_t bestLen = (int64_t)kPrefixLen - 1;
    auto consider = [&](int64_t i) {
        const int64_t oldPos = m_sstring.SA(i);
        const int64_t len = _matchLength(p, oldPos, 0);
        if (len > bestLen) {
            bestLen = len;
            match = TOldCover{oldPos, p, len};
        }
    };
    if (s < m_oldSize) consider(s);
    if (s >= 1) consider(s - 1);
    if (bestLen >= (int64_t)kPrefixLen) {
        noteMatch(match);
        return true;
    }
    noteMiss();
    return false;
}

// As bestMatchAt, with each candidate measured to cap at most. A candidate that reaches cap may be
// longer: it still wins over one that stays below, but two of them cannot be told apart.
TMatchFinder::TCapped TMatchFinder::cappedMatchAt(int64_t p, int64_t cap) const {
    if (_isSurelyAbsent(p)) return TCapped{TCapped::kExact, 0, 0};
    const kavren_byte* pattern = m_new + p;
    const int64_t patternLen = m_newSize - p;
    const int64_t s = m_sstring.lower_bound(pattern, m_new + m_newSize);
    auto measure = [&](int64_t i) {
        const int64_t oldPos = m_sstring.SA(i);
        const int64_t available = std::min(patternLen, m_oldSize - oldPos);
        const int64_t limit = std::min(available, cap);
        const int64_t len = (int64_t)getEqualLength(pattern, m_old + oldPos, (size_t)limit);
        return TCapped{len == limit && limit < available ? TCapped::kAtLeast : TCapped::kExact, oldPos, len};
    };
    TCapped best{TCapped::kExact, 0, (int64_t)kPrefixLen - 1};
    if (s < m_oldSize) {
        const TCapped a = measure(s);
        if (a.length > best.length) best = a;
    }
    // The second candidate wins only when strictly longer.
    if (s >= 1) {
        const TCapped b = measure(s - 1);
        if (best.state == TCapped::kAtLeast) {
            if (b.state == TCapped::kAtLeast) best.state = TCapped::kUnknown;
        } else if (b.length > best.length) {
            best = b;
        } else if (b.state == TCapped::kAtLeast && b.length == best.length) {
            best.state = TCapped::kUnknown;
        }
    }
    if (best.state == TCapped::kExact && best.length < (int64_t)kPrefixLen) best.length = 0;
    return best;
}

TOldCover TMatchFinder::completeMatch(int64_t p, const TCapped& capped) {
    const TOldCover match{capped.oldPos, p, _matchLength(p, capped.oldPos, capped.length)};
    noteMatch(match);
    return match;
}

struct TLookAhead::TChunk {
    std::atomic<int64_t> chunk{-1};    // the chunk whose lookups the slot holds
    std::atomic<int64_t> progress{0};  // the lookups of the chunk's first `progress` positions are final
    bool isBusy = false;               // a helper works on the slot (guarded by the look-ahead's mutex)
    std::vector<TMatchFinder::TCapped> results = std::vector<TMatchFinder::TCapped>((size_t)kChunkSize);
};

TLookAhead::TLookAhead(TMatchFinder& finder, int64_t pEnd, size_t threadCount)
    : m_finder(finder),
      m_pEnd(pEnd),
      m_chunkCount(pEnd / kChunkSize + 1),
      m_window(4 * (int64_t)threadCount) {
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

bool TLookAhead::bestMatchAt(int64_t p, TOldCover& match) {
    const int64_t chunk = p / kChunkSize;
    if (chunk != m_walkChunk.load(std::memory_order_relaxed)) _enterChunk(chunk);
    const TChunk& slot = *m_slots[(size_t)(chunk % (int64_t)m_slots.size())];
    const int64_t offset = p - chunk * kChunkSize;
    if (slot.chunk.load(std::memory_order_acquire) == chunk && offset < slot.progress.load(std::memory_order_acquire)) {
        const TMatchFinder::TCapped& r = slot.results[(size_t)offset];
        if (r.state == TMatchFinder::TCapped::kExact) {
            if (r.length >= (int64_t)TSuffixString::kMinStrLen) {
                match = TOldCover{r.oldPos, p, r.length};
                m_finder.noteMatch(match);
                return true;
            }
            m_finder.noteMiss();
            return false;
        }
        if (r.state == TMatchFinder::TCapped::kAtLeast) {
            match = m_finder.completeMatch(p, r);
            return true;
        }
    }
    return m_finder.bestMatchAt(p, match);
}

}  // namespace mordu_private
