// old_index.cpp: cutting the old data into pieces and sorting them side by side, where a probe of the
// new data finds it mostly in the old.
#include "old_index.h"

#include <algorithm>

#include "parallel_tasks.h"

namespace mordu_private {

namespace {

// Probes of the new data: kProbeCount strings of kProbeLength bytes at even intervals.
constexpr size_t kProbeCount = 4096;
constexpr size_t kProbeLength = 32;
// The old data is scanned in parts of this many bytes, side by side.
constexpr size_t kScanPartSize = (size_t)16 << 20;
constexpr uint64_t kRollBase = 0x100000001B3ull;

// The probes' hashes in a table of twice their number (open addressing, linear probing), and which
// of them a scan found.
class TProbeSet {
public:
    TProbeSet(const kavren_byte* newData, size_t newSize) : m_slots(2 * kProbeCount, kEmpty) {
        for (size_t i = 0; i < kProbeCount; ++i) _insert(hashOf(newData + (newSize - kProbeLength) * i / kProbeCount));
        m_topPower = 1;
        for (size_t i = 1; i < kProbeLength; ++i) m_topPower *= kRollBase;
    }

    static uint64_t hashOf(const kavren_byte* s) {
        uint64_t h = 0;
        for (size_t i = 0; i < kProbeLength; ++i) h = h * kRollBase + s[i];
        return h;
    }

    // Marks in found (one flag per slot) the probes that occur in [data, data_end).
    void scan(const kavren_byte* data, const kavren_byte* data_end, std::vector<bool>& found) const {
        found.assign(m_slots.size(), false);
        if ((size_t)(data_end - data) < kProbeLength) return;
        uint64_t h = hashOf(data);
        for (const kavren_byte* s = data;; ++s) {
            const size_t slot = _find(h);
            if (slot != kNone) found[slot] = true;
            if (s + kProbeLength == data_end) break;
            h = (h - s[0] * m_topPower) * kRollBase + s[kProbeLength];
        }
    }

    // The number of distinct probes none of the scans found.
    size_t unfoundCount(const std::vector<std::vector<bool>>& scans) const {
        size_t count = 0;
        for (size_t slot = 0; slot < m_slots.size(); ++slot) {
            if (m_slots[slot] == kEmpty) continue;
            count += std::none_of(scans.begin(), scans.end(), [slot](const std::vector<bool>& f) { return f[slot]; });
        }
        return count;
    }

private:
    static constexpr uint64_t kEmpty = 0;  // a probe hashed to 0 counts as found
    static constexpr size_t kNone = ~(size_t)0;

    size_t _home(uint64_t h) const { return (size_t)((h * 0x9E3779B97F4A7C15ull) >> 51) & (m_slots.size() - 1); }
    void _insert(uint64_t h) {
        if (h == kEmpty) return;
        size_t i = _home(h);
        while (m_slots[i] != kEmpty && m_slots[i] != h) i = (i + 1) & (m_slots.size() - 1);
        m_slots[i] = h;
    }
    size_t _find(uint64_t h) const {
        for (size_t i = _home(h);; i = (i + 1) & (m_slots.size() - 1)) {
            if (m_slots[i] == h) return h == kEmpty ? kNone : i;
            if (m_slots[i] == kEmpty) return kNone;
        }
    }

    std::vector<uint64_t> m_slots;
    uint64_t m_topPower;  // kRollBase^(kProbeLength - 1)
};

// Whether at most a kMaxNovelShare-th of the probes of the new data occur nowhere in the old data.
// Then the walk looks up few positions, and the lookups in every piece cost less than the pieces
// save; where much is new, the lookups take longer than the sort (biome: 24 s with 8 pieces, 8.8 s
// with one).
bool _isNewMostlyInOld(const kavren_byte* old, size_t oldSize, const kavren_byte* newData, size_t newSize,
                       size_t threadCount) {
    static constexpr size_t kMaxNovelShare = 32;
    if (newSize < kProbeCount * kProbeLength) return false;
    const TProbeSet probes(newData, newSize);
    const size_t partCount = (oldSize + kScanPartSize - 1) / kScanPartSize;
    std::vector<std::vector<bool>> scans(partCount);
    parallel_for(partCount, threadCount, [&](size_t i) {
        const size_t begin = i * kScanPartSize;
        const size_t end = std::min(oldSize, begin + kScanPartSize + kProbeLength - 1);
        probes.scan(old + begin, old + end, scans[i]);
    });
    return probes.unfoundCount(scans) * kMaxNovelShare <= kProbeCount;
}

}  // namespace

// Pieces where the walk will look up few positions (see _isNewMostlyInOld), one per thread.
static size_t _pieceCount(const kavren_byte* old, const kavren_byte* old_end, const kavren_byte* newData,
                          const kavren_byte* newData_end, size_t threadCount) {
    const int64_t oldSize = old_end - old;
    const size_t pieceCount =
        (size_t)std::max((int64_t)1, std::min((int64_t)threadCount, oldSize / TOldIndex::kMinPieceSize));
    if (pieceCount == 1 ||
        !_isNewMostlyInOld(old, (size_t)oldSize, newData, (size_t)(newData_end - newData), threadCount))
        return 1;
    return pieceCount;
}

TOldIndex::TOldIndex(const kavren_byte* old, const kavren_byte* old_end, const kavren_byte* newData,
                     const kavren_byte* newData_end, size_t threadCount)
    : TOldIndex(old, old_end, _pieceCount(old, old_end, newData, newData_end, threadCount), threadCount) {}

TOldIndex::TOldIndex(const kavren_byte* old, const kavren_byte* old_end, size_t pieceCount, size_t threadCount)
    : m_own(std::make_shared<std::vector<std::unique_ptr<TSuffixString>>>()) {
    const int64_t oldSize = old_end - old;
    std::vector<std::unique_ptr<TSuffixString>>& own = *m_own;
    for (size_t i = 0; i < pieceCount; ++i) {
        own.emplace_back(new TSuffixString());
        m_pieces.push_back(TPiece{own.back().get(), oldSize * (int64_t)i / (int64_t)pieceCount});
    }
    parallel_for(pieceCount, threadCount, [&](size_t i) {
        const int64_t end = i + 1 < pieceCount ? m_pieces[i + 1].oldBegin + kPieceOverlap : oldSize;
        own[i]->resetSuffixString(old + m_pieces[i].oldBegin, old + std::min(end, oldSize));
    });
}

}  // namespace mordu_private
