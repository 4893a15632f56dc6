// literal_history.cpp: the hash index of learned literal runs and the greedy repeat parse.
#include "literal_history.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "suffix_string.h"

namespace mordu_private {

namespace {

constexpr int kSlotBits = 20;  // 16 MiB of slots: enough for the literal part of any diff that stays small
constexpr size_t kHashedLength = 8;
// A slot holding another string than a position's tells that no repeat of kMinMatchLength is there.
static_assert(kHashedLength >= (size_t)TLiteralHistory::kMinMatchLength, "a slot's string spans a minimal repeat");
// The slot of the position this far ahead is fetched while the current one is looked at.
constexpr int64_t kPrefetchDistance = 8;

}  // namespace

// The slots come zeroed from calloc, which takes fresh pages that the system zeroes as they are first
// touched: a history that learns little (the samples pruning judges, a small diff) touches few of
// its 16 MiB, where filling them all took some milliseconds each time.
TLiteralHistory::TSlots TLiteralHistory::_newSlots() {
    TSlot* slots = (TSlot*)calloc((size_t)1 << kSlotBits, sizeof(TSlot));
    if (!slots) throw std::bad_alloc();
    return TSlots(slots);
}

TLiteralHistory::TLiteralHistory(const kavren_byte* newData)
    : m_new(newData), m_isKeepingCopies(false), m_slots(_newSlots()) {}

TLiteralHistory::TLiteralHistory() : m_new(nullptr), m_isKeepingCopies(true), m_slots(_newSlots()) {}

uint64_t TLiteralHistory::_string(const kavren_byte* at) {
    uint64_t x;
    memcpy(&x, at, kHashedLength);
    return x;
}

size_t TLiteralHistory::_slot(uint64_t string) {
    return (size_t)((string * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
}

void TLiteralHistory::addRun(int64_t begin, int64_t end) {
    if (end - begin < kMinMatchLength) return;
    if (m_isKeepingCopies) {
        // Of a run longer than the bound, the tail is what the compressor can still reach later.
        begin = std::max(begin, end - (int64_t)kMaxKeptBytes);
        if (m_kept.size() + (size_t)(end - begin) > kMaxKeptBytes) {
            m_kept.clear();
            m_runBegins.clear();
            m_runEnds.clear();
            memset(m_slots.get(), 0, ((size_t)1 << kSlotBits) * sizeof(TSlot));
        }
        const int64_t keptBegin = (int64_t)m_kept.size();
        m_kept.insert(m_kept.end(), m_new + begin, m_new + end);
        end = keptBegin + (end - begin);
        begin = keptBegin;
    }
    assert(m_runEnds.empty() || begin >= m_runEnds.back());
    m_runBegins.push_back(begin);
    m_runEnds.push_back(end);
    const kavren_byte* learned = _learned();
    for (int64_t q = begin; q + (int64_t)kHashedLength <= end; ++q) {
        const uint64_t string = _string(learned + q);
        m_slots[_slot(string)] = TSlot{q + 1, string};
    }
}

// Length of the repeat of new[earlier, ...) at pos, within earlier's learned run and before end;
// the first kHashedLength bytes are known equal.
int64_t TLiteralHistory::_repeatLength(int64_t earlier, int64_t pos, int64_t end) const {
    const kavren_byte* learned = _learned();
    const auto run = std::upper_bound(m_runBegins.begin(), m_runBegins.end(), earlier);
    if (run == m_runBegins.begin()) return 0;
    const int64_t runEnd = m_runEnds[(size_t)(run - m_runBegins.begin()) - 1];
    const int64_t limit = std::min(runEnd - earlier, end - pos);
    return limit <= 0 ? 0 : (int64_t)getEqualLength(learned + earlier, m_new + pos, (size_t)limit);
}

int64_t TLiteralHistory::cost(int64_t begin, int64_t end,
                              const std::function<int64_t(int64_t, int64_t)>& priceBytes) const {
    int64_t total = 0;
    int64_t unmatchedFrom = begin;
    for (int64_t q = begin; q + (int64_t)kHashedLength <= end;) {
        // The slots are looked up at random: fetch the next ones early. Most slots hold a string
        // other than q's (they keep only the latest position of their hash): the repeat is then
        // shorter than kMinMatchLength whatever the run.
        if (q + kPrefetchDistance + (int64_t)kHashedLength <= end)
            __builtin_prefetch(&m_slots[_slot(_string(m_new + q + kPrefetchDistance))]);
        const uint64_t string = _string(m_new + q);
        const TSlot& slot = m_slots[_slot(string)];
        const int64_t length =
            slot.posAfter == 0 || slot.string != string ? 0 : _repeatLength(slot.posAfter - 1, q, end);
        if (length < kMinMatchLength) {
            ++q;
            continue;
        }
        total += priceBytes(unmatchedFrom, q) + kMatchCost;
        q += length;
        unmatchedFrom = q;
    }
    return total + priceBytes(unmatchedFrom, end);
}

}  // namespace mordu_private
