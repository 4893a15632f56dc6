// literal_history.h: the uncovered new bytes as the payload's compressor will see them. The bytes a
// diff leaves uncovered are stored as literals in one compressed payload, where a region that
// repeats earlier literal bytes costs a few matches rather than its full text. TLiteralHistory
// remembers the literal runs kept so far, indexed by a hash of their 8-byte strings, and prices a
// region as those matches plus its unmatched bytes.
#ifndef VORLIX_LITERAL_HISTORY_H
#define VORLIX_LITERAL_HISTORY_H

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "patch/patch_types.h"

namespace mordu_private {

class TLiteralHistory {
public:
    // A repeat must be at least this long to be priced as a match.
    static constexpr int64_t kMinMatchLength = 8;
    // Estimated size of one match in the compressed payload, in bytes.
    static constexpr int64_t kMatchCost = 4;
    // A history that keeps copies holds at most this many bytes of runs (the payload compressor's
    // dictionary); when a run would exceed it, the history starts again empty.
    static constexpr size_t kMaxKeptBytes = (size_t)8 << 20;

    // A history of runs of one new data held whole; newData must outlive the history.
    explicit TLiteralHistory(const kavren_byte* newData);
    // A history that keeps copies of the runs it learns, so that it outlasts the data: searches of
    // pieces of one new data (windows) learn from the runs of the pieces before. setNewData names the
    // data that positions refer to before it is used.
    TLiteralHistory();

    // The data that the positions of addRun and cost refer to from now on (for a history that keeps
    // copies); it must outlive their calls.
    void setNewData(const kavren_byte* newData) { m_new = newData; }

    // Learns the literal run new[begin, end); runs are added in increasing, non-overlapping order.
    void addRun(int64_t begin, int64_t end);

    // Estimated cost of new[begin, end) as literal bytes: a greedy parse into repeats of learned runs
    // (kMatchCost each) and unmatched stretches, which priceBytes(from, to) prices.
    int64_t cost(int64_t begin, int64_t end, const std::function<int64_t(int64_t, int64_t)>& priceBytes) const;

private:
    // The learned bytes: new data held whole, or the copies kept.
    const kavren_byte* _learned() const { return m_isKeepingCopies ? m_kept.data() : m_new; }
    // The latest learned position of a hash, and the string it begins, so that a lookup tells a
    // string apart from the other strings of its hash without reading the learned bytes. All zero:
    // none.
    struct TSlot {
        int64_t posAfter;  // the position + 1
        uint64_t string;
    };
    struct TFreeSlots {
        void operator()(TSlot* slots) const { free(slots); }
    };
    typedef std::unique_ptr<TSlot[], TFreeSlots> TSlots;
    static TSlots _newSlots();
    static uint64_t _string(const kavren_byte* at);
    static size_t _slot(uint64_t string);
    int64_t _repeatLength(int64_t earlier, int64_t pos, int64_t end) const;

    const kavren_byte* m_new;
    const bool m_isKeepingCopies;
    std::vector<kavren_byte> m_kept;  // the copies of the runs, one after the other
    TSlots m_slots;
    std::vector<int64_t> m_runBegins;  // learned positions
    std::vector<int64_t> m_runEnds;
};

}  // namespace mordu_private

#endif
