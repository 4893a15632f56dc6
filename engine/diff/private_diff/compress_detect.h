// compress_detect.h: estimates of what byte regions cost in a finished diff. getRegionRleCost
// counts the run-length tokens of a region; TCompressDetect prices the bytes the run-length code
// cannot make cheap ("hard bytes") by a byte-pair statistic over the last 512 KiB of them.
#ifndef VORLIX_COMPRESS_DETECT_H
#define VORLIX_COMPRESS_DETECT_H

#include <cstddef>
#include <cstdint>

#include "mem_buf.h"

namespace mordu_private {

// Token count of the region d[0, n), taken as d[i] - s[i] (mod 256) when s is given, else as d[i].
// A leading run of zero values is free; every further run costs 1, and a run of a value other than
// 0 and 255 costs 1 more when longer than one byte and yields one hard byte. With nocompressBuf the
// hard bytes are written there and counted in *nocompressSize, whose entry value (the capacity)
// must be at least n.
size_t getRegionRleCost(const kavren_byte* d, size_t n, const kavren_byte* s = nullptr,
                        kavren_byte* nocompressBuf = nullptr, size_t* nocompressSize = nullptr);
// getRegionRleCost(d, n, s) <= limit, without counting the tokens past the limit.
bool isRegionRleCostAtMost(const kavren_byte* d, size_t n, const kavren_byte* s, size_t limit);

class TCompressDetect {
public:
    // Hard bytes held by the statistic's window.
    static constexpr uint32_t kWindowSize = 512 * 1024;

    // Throws "TAutoMem::TAutoMem() realloc() error!" when its block cannot be allocated.
    TCompressDetect();

    void clear();
    // Learns the hard bytes of a region (s as for getRegionRleCost).
    void add_chars(const kavren_byte* d, size_t n, const kavren_byte* s = nullptr);
    // Estimated size of a region under the current statistic; learns nothing. The estimate is summed
    // a chunk at a time and stops once it reaches limit (the result is then limit or more).
    size_t cost(const kavren_byte* d, size_t n, const kavren_byte* s = nullptr, size_t limit = SIZE_MAX) const;

    void _add_rle(const kavren_byte* bytes, size_t count);
    size_t _cost_rle(const kavren_byte* bytes, size_t count) const;

    // The state, for inspection.
    uint32_t windowTotal() const { return *m_total; }
    uint32_t byteCount(kavren_byte b) const { return m_byteCounts[b]; }
    uint32_t pairCount(kavren_byte prev, kavren_byte b) const { return m_pairCounts[(size_t)prev << 8 | b]; }

private:
    TAutoMem m_mem;  // counters, then the window
    uint32_t* m_total;
    uint32_t* m_byteCounts;
    uint32_t* m_pairCounts;
    kavren_byte* m_window;
    uint32_t m_writePos = 0;
    uint32_t m_readPos = 0;
    int m_lastByte = -1;
    int m_lastRemovedByte = -1;
};

}  // namespace mordu_private

#endif
