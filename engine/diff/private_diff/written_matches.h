// written_matches.h: TWrittenMatches, the lookups of the new data in itself for a search whose covers
// may also copy new bytes already written (the content diff of a directory tree, whose patcher reads
// them back). Only long copies pay there, so the index is sparse and chosen by content: an anchor is
// a position whose kKeyLength bytes hash (a rolling hash) into one sixteenth of the values, and each
// anchor is chained to the anchors before it with the same hash. Two copies of some hundred bytes
// hold the same anchors at the same offsets; a lookup at p takes the first anchor from p on and
// tries, as the start of a copy of p, each earlier anchor of its chain moved back by that offset.
#ifndef VORLIX_WRITTEN_MATCHES_H
#define VORLIX_WRITTEN_MATCHES_H

#include <cstdint>
#include <vector>

#include "patch/patch_types.h"

namespace mordu_private {

class TWrittenMatches {
public:
    static constexpr int64_t kKeyLength = 32;
    // The largest new data indexed: positions are held in 32 bits.
    static constexpr int64_t kMaxSize = INT32_MAX;
    // Indexes [data, data + size) (size at most kMaxSize; throws std::length_error beyond).
    TWrittenMatches(const kavren_byte* data, int64_t size);

    // The longest copy found of data[p, end) at data[from, from + length) with from + length <= p,
    // when it is at least minLength long. Not for several threads at once: lookups along one
    // diagonal (the walk stepping through a copy) reuse where its agreement was found to end.
    bool longestAt(int64_t p, int64_t minLength, int64_t& from, int64_t& length) const;

private:
    // The agreement of data[p, end) with data[p - distance, end): measured once per diagonal from where
    // it is asked on, known for the positions after that up to its end.
    struct TDiagonal {
        int64_t distance = 0;
        int64_t begin = 0;
        int64_t end = 0;  // the first position from begin on whose byte differs, or the data's end
    };
    int64_t _agreement(int64_t p, int64_t q) const;

    const kavren_byte* m_data;
    int64_t m_size;
    std::vector<int32_t> m_anchors;  // in order
    std::vector<int32_t> m_earlier;  // per anchor, the index of the one before it with the same hash; -1: none
    mutable TDiagonal m_lastDiagonal;
};

}  // namespace mordu_private

#endif
