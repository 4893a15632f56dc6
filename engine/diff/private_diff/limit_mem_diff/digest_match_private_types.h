// digest_match_private_types.h: the pieces the block digest matcher is built from: the Bloom filter
// that keeps the scan from searching the block index for most windows, the order of the sorted block
// index, and the read cache through which both streams are compared.
#ifndef VORLIX_DIGEST_MATCH_PRIVATE_TYPES_H
#define VORLIX_DIGEST_MATCH_PRIVATE_TYPES_H

#include <cstddef>
#include <cstdint>

#include "mem_buf.h"
#include "patch/patch_types.h"

// GCC may drop the calls to a helper whose only effect is a prefetch (it finds the helper free of
// side effects) unless the helper is inlined before that analysis.
#if defined(__GNUC__)
#define VORLIX_PREFETCH_INLINE __attribute__((always_inline)) inline
#define VORLIX_PREFETCH(address) __builtin_prefetch(address)
#else
#define VORLIX_PREFETCH_INLINE inline
#define VORLIX_PREFETCH(address) (void)(address)
#endif

namespace mordu_private {

// Three bits per block digest in a power-of-two bit array of about 16 bits per block.
class TBloomFilter {
public:
    // bit count - 1 for blockCount digests: 1024 bits up to 64 blocks, else the smallest power of
    // two (at least 2^11) not below 16 bits per block. Throws when that cannot be represented.
    static size_t getMask(kavren_StreamPos_t blockCount);

    // Allocates the cleared bit array for blockCount digests.
    void init(kavren_StreamPos_t blockCount);
    void insert(uint64_t digest) {
        _set(bit1(digest));
        _set(bit2(digest));
        _set(bit3(digest));
    }
    // Inserts many digests, fetching the words of later ones while setting the bits of earlier ones.
    void insertAll(const uint64_t* digests, size_t count);
    // False when the digest was certainly never inserted; stops at the first clear bit.
    bool is_hit(uint64_t digest) const { return _test(bit1(digest)) && _test(bit2(digest)) && _test(bit3(digest)); }
    // Asks the memory for the words a later is_hit(digest) will read first: the scan tests digests a
    // little after computing them, so that it does not wait on each miss in turn.
    VORLIX_PREFETCH_INLINE void prefetch(uint64_t digest) const {
        _prefetchWord(bit1(digest));
        _prefetchWord(bit2(digest));
    }

    // The three bit positions of a digest, before they are taken modulo the bit count.
    static uint64_t bit1(uint64_t h) { return h ^ (h >> 23); }
    static uint64_t bit2(uint64_t h) { return h * 0xfffff - 1; }
    static uint64_t bit3(uint64_t h) {
        uint64_t x = h * 0x3ffff - 1;
        x ^= x >> 31;
        x *= 21;
        x ^= x >> 11;
        x *= 65;
        x ^= x >> 22;
        return x;
    }

private:
    bool _test(uint64_t bit) const {
        bit &= m_mask;
        return (m_words[bit >> 5] >> (bit & 31)) & 1;
    }
    VORLIX_PREFETCH_INLINE void _prefetchWord(uint64_t bit) const { VORLIX_PREFETCH(m_words + ((bit & m_mask) >> 5)); }
    void _set(uint64_t bit) {
        bit &= m_mask;
        m_words[bit >> 5] |= (uint32_t)1 << (bit & 31);
    }

    TAutoMem m_mem;
    uint32_t* m_words = nullptr;  // bit i lives in word i/32 at bit i%32
    size_t m_mask = 0;
};

// The order of the sorted block index: block numbers compare like suffixes of the digest sequence,
// looking at most `lookAhead` blocks past the block itself. Among blocks whose digests agree that
// far, the larger block number comes first; a block whose sequence ends earlier (near the end of
// the old data) sorts before the longer ones it agrees with.
//
// `runs`, when given, holds for every block how many blocks from it on (at most 255) have its
// digest; long runs of equal blocks (zero-filled regions) are then compared a run at a time.
template <class TIndex>
struct TIndex_comp {
    const uint64_t* digests;
    size_t blockCount;
    size_t lookAhead;
    const kavren_byte* runs = nullptr;

    bool operator()(TIndex x, TIndex y) const {
        if (digests[x] != digests[y]) return digests[x] < digests[y];
        if (x == y) return false;
        const size_t last = x > y ? (size_t)x : (size_t)y;
        size_t m = blockCount - last - 1;
        if (m > lookAhead) m = lookAhead;
        for (size_t i = 0; i < m;) {
            const size_t xi = x + 1 + i, yi = y + 1 + i;
            if (digests[xi] != digests[yi]) return digests[xi] < digests[yi];
            i += runs ? (runs[xi] < runs[yi] ? runs[xi] : runs[yi]) : 1;
        }
        return x > y;
    }
};

// A piece of a stream held in a caller's buffer. Moving it keeps the bytes it already holds and reads
// only the rest; a failed read throws.
class TStreamCache {
public:
    TStreamCache(const kavren_TStreamInput* stream, kavren_byte* buf, size_t capacity)
        : m_stream(stream), m_buf(buf), m_capacity(capacity) {}

    kavren_StreamPos_t streamSize() const { return m_stream->streamSize; }
    size_t capacity() const { return m_capacity; }
    // Stream positions of the first cached byte and of the end of the cached bytes.
    kavren_StreamPos_t begin() const { return m_pos; }
    kavren_StreamPos_t end() const { return m_pos + m_size; }
    bool holds(kavren_StreamPos_t from, kavren_StreamPos_t to) const { return from >= m_pos && to <= end(); }
    const kavren_byte* at(kavren_StreamPos_t pos) const { return m_buf + (size_t)(pos - m_pos); }

    // Caches [from, from + size), cut at the stream's end; size <= capacity, from <= streamSize.
    void resetPos(kavren_StreamPos_t from, size_t size);

private:
    void _resetPos_continue(kavren_StreamPos_t readFrom, kavren_StreamPos_t readTo);

    const kavren_TStreamInput* m_stream;
    kavren_byte* m_buf;
    size_t m_capacity;
    kavren_StreamPos_t m_pos = 0;
    size_t m_size = 0;
};

}  // namespace mordu_private

#endif
