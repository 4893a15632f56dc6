// digest_match_private_types.cpp: sizing of the Bloom filter and moving of the stream cache.
#include "digest_match_private_types.h"

#include <cassert>
#include <cstring>
#include <stdexcept>

namespace mordu_private {

// Sizes and fills the filter's bit array and slides a cached window along a stream. init must run
// before insertAll, since bit positions are cut with its mask and reached through m_words.
// resetPos moves the bytes shared by the old and new windows to the front of the buffer, then
// _resetPos_continue reads the rest behind them.
size_t TBloomFilter::getMask(kavren_StreamPos_t blockCount) {
    const size_t kMinBits = 1024;
    const size_t kTopBit = ~(~(size_t)0 >> 1);
    if (blockCount > kTopBit / 16) throw std::runtime_error("TBloomFilter::getMask() bitSize too large error!");
    const size_t needBits = (size_t)blockCount * 16;
    if (needBits <= kMinBits) return kMinBits - 1;
    size_t bitSize = kMinBits * 2;
    while (bitSize < needBits) bitSize <<= 1;
    return bitSize - 1;
}

void TBloomFilter::init(kavren_StreamPos_t blockCount) {
    m_mask = getMask(blockCount);
    // For 100 blocks, 1600 bits are needed, the mask is 2047 and the array takes 256 bytes, or 64
    // whole words.
    const size_t byteSize = m_mask / 8 + 1;
    m_mem.realloc(byteSize);
    memset(m_mem.data(), 0, byteSize);
    m_words = (uint32_t*)m_mem.data();
}

void TBloomFilter::insertAll(const uint64_t* digests, size_t count) {
    const size_t kAhead = 16;
    for (size_t k = 0; k < count; ++k) {
        if (k + kAhead < count) {
            const uint64_t later = digests[k + kAhead];
            _prefetchWord(bit1(later));
            _prefetchWord(bit2(later));
            _prefetchWord(bit3(later));
        }
        insert(digests[k]);
    }
}

void TStreamCache::resetPos(kavren_StreamPos_t from, size_t size) {
    assert(size <= m_capacity && from <= streamSize());
    // Compared by subtraction so that from + size cannot overflow.
    kavren_StreamPos_t to = streamSize() - from < size ? streamSize() : from + size;
    if (from >= m_pos && from < end()) {
        // Moving forward over what is cached: keep the overlap and read on after it.
        const size_t keep = (size_t)((to < end() ? to : end()) - from);
        // The ranges may overlap, hence memmove; at(from) depends on the old m_pos, so this
        // precedes its change.
        memmove(m_buf, at(from), keep);
        m_pos = from;
        m_size = keep;
    } else {
        m_pos = from;
        m_size = 0;
    }
    // With [100, 200) cached, moving to 150 with size 100 keeps 50 bytes and reads [200, 250).
    _resetPos_continue(end(), to);
}

void TStreamCache::_resetPos_continue(kavren_StreamPos_t readFrom, kavren_StreamPos_t readTo) {
    if (readFrom >= readTo) return;
    kavren_byte* dst = m_buf + m_size;
    const size_t length = (size_t)(readTo - readFrom);
    if (!m_stream->read(m_stream, readFrom, dst, dst + length)) {
        m_size = 0;  // what was moved is no longer known to be the stream's
        throw std::runtime_error("TStreamCache::_resetPos_continue() stream->read() error!");
    }
    m_size += length;
}

}  // namespace mordu_private
