// literal_history.h: the uncovered new bytes as the payload's compressor will see them. The bytes a
// diff leaves uncovered are stored as literals in one compressed payload, where a region that
// repeats earlier literal bytes costs a few matches rather than its full text. TLiteralHistory
// remembers the literal runs kept so far, indexed by a hash of their 8-byte strings, and prices a
// region as those matches plus its unmatched bytes.
#ifndef VORLIX_LITERAL_HISTORY_H
#define VORLIX_LITERAL_HISTORY_H

#include <cstdint>
#include <functional>
#include <vector>

#include "patch/patch_types.h"

namespace mordu_private {

class TLiteralHistory {
public:
    // A repeat must be at least this long to be priced as a match.
    static constexpr int64_t kMinMatchLength = 8;
    // Estimated size of one match in the compressed payload, in bytes.
    static constexpr int64_t kMatchCost = 4;

    // newData must outlive the history.
    explicit TLiteralHistory(const kavren_byte* newData);

    // Learns the literal run new[begin, end); runs are added in increasing, non-overlapping order.
    void addRun(int64_t begin, int64_t end);

    // Estimated cost of new[begin, end) as literal bytes: a greedy parse into repeats of learned runs
    // (kMatchCost each) and unmatched stretches, which priceBytes(from, to) prices.
    int64_t cost(int64_t begin, int64_t end, const std::function<int64_t(int64_t, int64_t)>& priceBytes) const;

private:
    size_t _slot(int64_t pos) const;
    int64_t _repeatLength(int64_t earlier, int64_t pos, int64_t end) const;

    const kavren_byte* m_new;
    std::vector<int64_t> m_lastPos;  // per hash slot: the latest learned position, or -1
    std::vector<int64_t> m_runBegins;
    std::vector<int64_t> m_runEnds;
};

}  // namespace mordu_private

#endif
