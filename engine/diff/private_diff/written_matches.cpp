// written_matches.cpp: the suffix array of the new data reduced to each position's two sorted
// neighbours among the earlier positions, found in one pass with a stack.
#include "diff/private_diff/written_matches.h"

#include <divsufsort.h>

#include <stdexcept>

#include "diff/private_diff/suffix_string.h"

namespace mordu_private {

// Copies followed beyond one that reaches p, on each side: each step goes further back in the data,
// and a copy seldom needs more than a few.
static constexpr int kMaxSteps = 8;

TWrittenMatches::TWrittenMatches(const kavren_byte* data, int64_t size)
    : m_data(data), m_size(size), m_below((size_t)size, -1), m_above((size_t)size, -1) {
    if (size > kMaxSize) throw std::runtime_error("suffixString_create() error.");
    if (size <= 0) return;
    std::vector<int32_t> sa((size_t)size);
    if (divsufsort(data, sa.data(), (saidx_t)size) != 0) throw std::runtime_error("suffixString_create() error.");
    // The stack holds the earlier positions still visible from the current place in sorted order,
    // increasing: a position pops those after it, which then have it as their nearest above.
    std::vector<int32_t> stack;
    for (const int32_t pos : sa) {
        while (!stack.empty() && stack.back() > pos) {
            m_above[(size_t)stack.back()] = pos;
            stack.pop_back();
        }
        if (!stack.empty()) m_below[(size_t)pos] = stack.back();
        stack.push_back(pos);
    }
}

bool TWrittenMatches::longestAt(int64_t p, int64_t minLength, int64_t& from, int64_t& length) const {
    int64_t best = minLength - 1;
    for (const std::vector<int32_t>* side : {&m_below, &m_above}) {
        int32_t q = (*side)[(size_t)p];
        for (int step = 0; q >= 0 && step < kMaxSteps; ++step) {
            const int64_t room = p - q;
            const int64_t len = (int64_t)getEqualLength(m_data + p, m_data + q, (size_t)std::min(room, m_size - p));
            if (len > best) {
                best = len;
                from = q;
            }
            if (len < room) break;  // the copies further along this side agree less
            q = (*side)[(size_t)q];
        }
    }
    if (best < minLength) return false;
    length = best;
    return true;
}

}  // namespace mordu_private
