// written_matches.cpp: the anchors of the new data and its lookups.
#include "diff/private_diff/written_matches.h"

#include <algorithm>
#include <stdexcept>

#include "diff/private_diff/suffix_string.h"

namespace mordu_private {

namespace {

// A lookup whose first anchor lies further than this from p finds nothing: copies that pay are
// longer, and hold an anchor sooner.
constexpr int64_t kMaxAnchorOffset = 256;
// Earlier anchors of a chain a lookup tries: a long run of one byte makes all of its positions one
// chain.
constexpr int kMaxCandidates = 8;

// A random value of each byte value (splitmix64's finaliser, top half).
inline uint32_t _gear(kavren_byte b) {
    uint64_t x = b + 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return (uint32_t)((x ^ (x >> 31)) >> 32);
}

}  // namespace

TWrittenMatches::TWrittenMatches(const kavren_byte* data, int64_t size) : m_data(data), m_size(size) {
    if (size > kMaxSize) throw std::length_error("new data too large to look up in itself.");
    uint32_t gear[256];
    for (int b = 0; b < 256; ++b) gear[b] = _gear((kavren_byte)b);
    // The hash of the kKeyLength bytes that end at a position: each byte's value shifted by its
    // distance from the end, so that a byte kKeyLength or more back has left the 32 bits. An anchor's
    // top 4 bits are 0; its other bits choose its chain.
    std::vector<int32_t> heads;
    unsigned bits = 4;
    while (bits < 30 && ((int64_t)1 << bits) < size / 8) ++bits;
    heads.assign((size_t)1 << bits, -1);
    uint32_t hash = 0;
    for (int64_t end = 0; end < size; ++end) {
        hash = (hash << 1) + gear[data[end]];
        if (end + 1 < kKeyLength || (hash >> 28) != 0) continue;
        int32_t& head = heads[(size_t)((hash * 0x9e3779b1u) >> (32 - bits))];
        m_earlier.push_back(head);
        head = (int32_t)m_anchors.size();
        m_anchors.push_back((int32_t)(end + 1 - kKeyLength));
    }
}

int64_t TWrittenMatches::_agreement(int64_t p, int64_t q) const {
    TDiagonal& d = m_lastDiagonal;
    if (d.distance != p - q || p < d.begin || p > d.end)
        d = TDiagonal{p - q, p, p + (int64_t)getEqualLength(m_data + p, m_data + q, (size_t)(m_size - p))};
    return d.end - p;
}

bool TWrittenMatches::longestAt(int64_t p, int64_t minLength, int64_t& from, int64_t& length) const {
    const auto first = std::lower_bound(m_anchors.begin(), m_anchors.end(), (int32_t)std::min(p, m_size));
    if (first == m_anchors.end() || *first - p > kMaxAnchorOffset) return false;
    const int64_t offset = *first - p;
    int64_t best = std::max(minLength, kKeyLength) - 1;
    int32_t k = m_earlier[(size_t)(first - m_anchors.begin())];
    for (int tried = 0; k >= 0 && tried < kMaxCandidates; k = m_earlier[(size_t)k], ++tried) {
        const int64_t q = m_anchors[(size_t)k] - offset;
        if (q < 0) break;  // the earlier ones lie further back still
        const int64_t len = std::min(p - q, _agreement(p, q));
        if (len > best) {
            best = len;
            from = q;
        }
    }
    if (best < std::max(minLength, kKeyLength)) return false;
    length = best;
    return true;
}

}  // namespace mordu_private
