// compress_detect.cpp: run-length token counting and the hard-byte pair statistic.
#include "compress_detect.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace mordu_private {

namespace {

// Counters (total, 256 byte counts, 65536 pair counts) and the window in one block.
constexpr size_t kCounterCount = 1 + 256 + 65536;
constexpr size_t kCounterBytes = kCounterCount * sizeof(uint32_t);
// The statistic learns and prices regions in chunks of this size.
constexpr size_t kChunkSize = 1024;
// A region longer than this is learned from its last kWindowSize bytes only, after a clear (the
// threshold is not the window size: regions up to it are learned whole and slide the window).
constexpr size_t kMaxWholeLearnSize = 787464;

// Region values: differences to a reference, or the bytes themselves.
struct TDiffValues {
    const kavren_byte* d;
    const kavren_byte* s;
    kavren_byte operator[](size_t i) const { return (kavren_byte)(d[i] - s[i]); }
};
struct TPlainValues {
    const kavren_byte* d;
    kavren_byte operator[](size_t i) const { return d[i]; }
};

// Stops counting once the cost passes limit: the result is then limit + 1 (or a little more).
template <class TValues>
static size_t _getRegionRleCost(TValues x, size_t n, kavren_byte* hardBytes, size_t* hardCount,
                                size_t limit = SIZE_MAX) {
    size_t i = 0;
    while (i < n && x[i] == 0) ++i;
    size_t cost = 0;
    size_t hard = 0;
    while (i < n && cost <= limit) {
        const kavren_byte v = x[i];
        const size_t runBegin = i;
        do ++i;
        while (i < n && x[i] == v);
        ++cost;
        if (v != 0 && v != 255) {
            cost += (i - runBegin >= 2);
            if (hardBytes) hardBytes[hard] = v;
            ++hard;
        }
    }
    if (hardCount) *hardCount = hard;
    return cost;
}

}  // namespace

size_t getRegionRleCost(const kavren_byte* d, size_t n, const kavren_byte* s, kavren_byte* nocompressBuf,
                        size_t* nocompressSize) {
    assert(!nocompressBuf || (nocompressSize && *nocompressSize >= n));
    if (!nocompressBuf) nocompressSize = nullptr;
    if (s) return _getRegionRleCost(TDiffValues{d, s}, n, nocompressBuf, nocompressSize);
    return _getRegionRleCost(TPlainValues{d}, n, nocompressBuf, nocompressSize);
}

bool isRegionRleCostAtMost(const kavren_byte* d, size_t n, const kavren_byte* s, size_t limit) {
    return _getRegionRleCost(TDiffValues{d, s}, n, nullptr, nullptr, limit) <= limit;
}

TCompressDetect::TCompressDetect() : m_mem(kCounterBytes + kWindowSize) {
    m_total = (uint32_t*)m_mem.data();
    m_byteCounts = m_total + 1;
    m_pairCounts = m_byteCounts + 256;
    m_window = m_mem.data() + kCounterBytes;
    memset(m_total, 0, kCounterBytes);
}

void TCompressDetect::clear() {
    if (m_lastByte >= 0) memset(m_total, 0, kCounterBytes);
    m_lastByte = -1;
    m_lastRemovedByte = -1;
    m_writePos = m_readPos = 0;
}

void TCompressDetect::_add_rle(const kavren_byte* bytes, size_t count) {
    size_t i = 0;
    if (count > 0 && m_lastByte < 0) {
        // The first byte after a clear only starts the pair chain.
        m_lastByte = bytes[0];
        ++m_byteCounts[bytes[0]];
        i = 1;
    }
    for (; i < count; ++i) {
        const kavren_byte c = bytes[i];
        ++m_byteCounts[c];
        ++m_pairCounts[(size_t)m_lastByte << 8 | c];
        m_lastByte = c;
        if (*m_total == kWindowSize) {
            const kavren_byte o = m_window[m_readPos];
            m_readPos = (m_readPos + 1) % kWindowSize;
            --m_byteCounts[o];
            if (m_lastRemovedByte >= 0) --m_pairCounts[(size_t)m_lastRemovedByte << 8 | o];
            m_lastRemovedByte = o;
        } else {
            ++*m_total;
        }
        m_window[m_writePos] = c;
        m_writePos = (m_writePos + 1) % kWindowSize;
    }
}

size_t TCompressDetect::_cost_rle(const kavren_byte* bytes, size_t count) const {
    if (count == 0) return 0;
    if (m_lastByte < 0) return count;
    size_t p = (size_t)m_lastByte;
    uint64_t bits = 0;
    for (size_t i = 0; i < count; ++i) {
        const kavren_byte c = bytes[i];
        const uint64_t k = (uint64_t)m_byteCounts[p] + 1;
        const uint64_t m = m_pairCounts[p << 8 | c];
        if (k >= m * 2048) {
            bits += 12;  // the pair is unknown or too rare: about a literal byte and a half
        } else {
            // About log2(k / m) + 1 bits.
            uint64_t y = m;
            ++bits;
            if (y * 256 < k) bits += 8, y *= 256;
            if (y * 16 < k) bits += 4, y *= 16;
            if (y * 4 < k) bits += 2, y *= 4;
            if (y * 2 < k) bits += 1;
        }
        p = c;
    }
    return (size_t)((bits + 7) / 12);
}

void TCompressDetect::add_chars(const kavren_byte* d, size_t n, const kavren_byte* s) {
    if (n > kMaxWholeLearnSize) {
        clear();
        const size_t skip = n - kWindowSize;
        d += skip;
        if (s) s += skip;
        n = kWindowSize;
    }
    kavren_byte hardBytes[kChunkSize];
    for (size_t i = 0; i < n; i += kChunkSize) {
        const size_t len = std::min(kChunkSize, n - i);
        size_t hardCount = kChunkSize;
        getRegionRleCost(d + i, len, s ? s + i : nullptr, hardBytes, &hardCount);
        _add_rle(hardBytes, hardCount);
    }
}

size_t TCompressDetect::cost(const kavren_byte* d, size_t n, const kavren_byte* s, size_t limit) const {
    size_t sum = 0;
    kavren_byte hardBytes[kChunkSize];
    for (size_t i = 0; i < n && sum < limit; i += kChunkSize) {
        const size_t len = std::min(kChunkSize, n - i);
        size_t hardCount = kChunkSize;
        const size_t tokens = getRegionRleCost(d + i, len, s ? s + i : nullptr, hardBytes, &hardCount);
        sum += (tokens - hardCount) + _cost_rle(hardBytes, hardCount);
    }
    return sum;
}

}  // namespace mordu_private
