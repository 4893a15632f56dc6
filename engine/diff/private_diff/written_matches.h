// written_matches.h: TWrittenMatches, the lookups of the new data in itself for a search whose covers
// may also copy new bytes already written (the content diff of a directory tree, whose patcher reads
// them back). At a position p it finds the longest copy of new[p, end) that lies wholly before p:
// among the suffixes before p, the two nearest to p's in sorted order hold the longest agreement, and
// where a copy reaches p it is followed to the nearest suffix beyond it that lies further back.
#ifndef VORLIX_WRITTEN_MATCHES_H
#define VORLIX_WRITTEN_MATCHES_H

#include <cstdint>
#include <vector>

#include "patch/patch_types.h"

namespace mordu_private {

class TWrittenMatches {
public:
    // The largest new data indexed: positions are held in 32 bits.
    static constexpr int64_t kMaxSize = INT32_MAX;
    // Indexes [data, data + size) (size at most kMaxSize). Throws "suffixString_create() error." when
    // the sort fails.
    TWrittenMatches(const kavren_byte* data, int64_t size);

    // The longest copy of data[p, end) at data[from, from + length) with from + length <= p, when it
    // is at least minLength long.
    bool longestAt(int64_t p, int64_t minLength, int64_t& from, int64_t& length) const;

private:
    const kavren_byte* m_data;
    int64_t m_size;
    // Per position, the nearest suffix before it in sorted order (m_below) and after it (m_above)
    // among those that begin earlier; -1: none.
    std::vector<int32_t> m_below;
    std::vector<int32_t> m_above;
};

}  // namespace mordu_private

#endif
