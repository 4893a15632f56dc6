// adler_roll.h: Adler-style checksums that can be extended by more data, rolled over a window of
// fixed length one byte at a time, and combined from two adjacent pieces. A checksum keeps the sum
// A in its low half and the sum of sums B in its high half; a block's checksum is its data appended
// to the start value 1.
//
// Four families: the exact ones reduce by a prime (adler32 is RFC 1950's Adler-32), the fast ones
// map every byte through a table of pseudo-random values and let the halves wrap around, which
// spreads short inputs over the whole word and needs no division. The fast 64-bit family is the
// rolling hash of the block digest matcher; none of these values is ever stored in a diff.
#ifndef VORLIX_ADLER_ROLL_H
#define VORLIX_ADLER_ROLL_H

#include <cstddef>
#include <cstdint>

#include "patch/patch_types.h"

// 256 distinct pseudo-random values, indexed by byte value.
extern const uint32_t _private_fast_adler64_table[256];
// The first 128 entries above as 256 16-bit values, low half first; also all distinct.
extern const uint16_t _private_fast_adler32_table[256];

uint32_t adler32_append(uint32_t adler, const kavren_byte* data, size_t len);
uint32_t adler32_roll(uint32_t adler, size_t blockSize, kavren_byte outByte, kavren_byte inByte);
uint32_t adler32_by_combine(uint32_t adlerLeft, uint32_t adlerRight, size_t lenRight);

uint64_t adler64_append(uint64_t adler, const kavren_byte* data, size_t len);
uint64_t adler64_roll(uint64_t adler, size_t blockSize, kavren_byte outByte, kavren_byte inByte);
uint64_t adler64_by_combine(uint64_t adlerLeft, uint64_t adlerRight, size_t lenRight);

uint32_t fast_adler32_append(uint32_t adler, const kavren_byte* data, size_t len);
uint32_t fast_adler32_by_combine(uint32_t adlerLeft, uint32_t adlerRight, size_t lenRight);

uint64_t fast_adler64_append(uint64_t adler, const kavren_byte* data, size_t len);
uint64_t fast_adler64_by_combine(uint64_t adlerLeft, uint64_t adlerRight, size_t lenRight);

namespace adler_private {

// The families differ only in word width, modulus and byte value; one set of formulas serves all
// four. Sums are carried in 64-bit arithmetic and brought back into [0, kMod) by reduce().
struct TAdler32Family {
    typedef uint32_t TWord;
    static constexpr unsigned kHalfBits = 16;
    static constexpr uint64_t kMod = 65521;
    // Bytes summed before reducing: with halves below 2^32, 2^24 more bytes keep B below 2^57.
    static constexpr size_t kMaxRun = (size_t)1 << 24;
    static uint64_t value(kavren_byte x) { return x; }
    static uint64_t reduce(uint64_t x) { return x % kMod; }
};
struct TAdler64Family {
    typedef uint64_t TWord;
    static constexpr unsigned kHalfBits = 32;
    static constexpr uint64_t kMod = 4294967291u;  // the largest prime below 2^32
    static constexpr size_t kMaxRun = (size_t)1 << 24;
    static uint64_t value(kavren_byte x) { return x; }
    static uint64_t reduce(uint64_t x) { return x % kMod; }
};
// The fast families wrap modulo 2^16 or 2^32, which divides 2^64: sums never need reducing on the way.
struct TFastAdler32Family {
    typedef uint32_t TWord;
    static constexpr unsigned kHalfBits = 16;
    static constexpr uint64_t kMod = (uint64_t)1 << 16;
    static constexpr size_t kMaxRun = SIZE_MAX;
    static uint64_t value(kavren_byte x) { return _private_fast_adler32_table[x]; }
    static uint64_t reduce(uint64_t x) { return x & (kMod - 1); }
};
struct TFastAdler64Family {
    typedef uint64_t TWord;
    static constexpr unsigned kHalfBits = 32;
    static constexpr uint64_t kMod = (uint64_t)1 << 32;
    static constexpr size_t kMaxRun = SIZE_MAX;
    static uint64_t value(kavren_byte x) { return _private_fast_adler64_table[x]; }
    static uint64_t reduce(uint64_t x) { return x & (kMod - 1); }
};

// A (low half) and B (high half) of a checksum, reduced.
template <class F>
inline uint64_t sumAOf(typename F::TWord adler) {
    return F::reduce(adler & (((typename F::TWord)1 << F::kHalfBits) - 1));
}
template <class F>
inline uint64_t sumBOf(typename F::TWord adler) {
    return F::reduce(adler >> F::kHalfBits);
}
template <class F>
inline typename F::TWord join(uint64_t sumA, uint64_t sumB) {
    return (typename F::TWord)((sumB << F::kHalfBits) | sumA);
}

template <class F>
typename F::TWord append(typename F::TWord adler, const kavren_byte* data, size_t len) {
    uint64_t sumA = sumAOf<F>(adler);
    uint64_t sumB = sumBOf<F>(adler);
    while (len > 0) {
        size_t run = len < F::kMaxRun ? len : F::kMaxRun;
        len -= run;
        for (; run >= 4; run -= 4, data += 4) {
            sumA += F::value(data[0]);
            sumB += sumA;
            sumA += F::value(data[1]);
            sumB += sumA;
            sumA += F::value(data[2]);
            sumB += sumA;
            sumA += F::value(data[3]);
            sumB += sumA;
        }
        for (; run > 0; --run, ++data) {
            sumA += F::value(*data);
            sumB += sumA;
        }
        sumA = F::reduce(sumA);
        sumB = F::reduce(sumB);
    }
    return join<F>(sumA, sumB);
}

// The window of blockSize bytes loses outByte at its front and gains inByte at its back; the sums
// are rolled apart so that a caller rolling many times keeps them unpacked.
template <class F>
inline void rollSums(uint64_t& sumA, uint64_t& sumB, size_t blockSize, kavren_byte outByte, kavren_byte inByte) {
    const uint64_t outValue = F::value(outByte);
    sumA = F::reduce(sumA + F::kMod - outValue + F::value(inByte));
    const uint64_t outWeight = F::reduce(F::reduce(blockSize) * outValue);
    sumB = F::reduce(sumB + F::kMod - outWeight + sumA + F::kMod - 1);
}
template <class F>
inline typename F::TWord roll(typename F::TWord adler, size_t blockSize, kavren_byte outByte, kavren_byte inByte) {
    uint64_t sumA = sumAOf<F>(adler), sumB = sumBOf<F>(adler);
    rollSums<F>(sumA, sumB, blockSize, outByte, inByte);
    return join<F>(sumA, sumB);
}

template <class F>
typename F::TWord by_combine(typename F::TWord adlerLeft, typename F::TWord adlerRight, size_t lenRight) {
    const uint64_t leftA = sumAOf<F>(adlerLeft);
    const uint64_t leftGain = F::reduce(leftA + F::kMod - 1);  // what the left piece adds to each A on the right
    const uint64_t sumA = F::reduce(leftA + sumAOf<F>(adlerRight) + F::kMod - 1);
    const uint64_t sumB =
        F::reduce(sumBOf<F>(adlerLeft) + sumBOf<F>(adlerRight) + F::reduce(F::reduce(lenRight) * leftGain));
    return join<F>(sumA, sumB);
}

}  // namespace adler_private

// The fast rolls run once per scanned byte, so they stay inline.
inline uint32_t fast_adler32_roll(uint32_t adler, size_t blockSize, kavren_byte outByte, kavren_byte inByte) {
    return adler_private::roll<adler_private::TFastAdler32Family>(adler, blockSize, outByte, inByte);
}
inline uint64_t fast_adler64_roll(uint64_t adler, size_t blockSize, kavren_byte outByte, kavren_byte inByte) {
    return adler_private::roll<adler_private::TFastAdler64Family>(adler, blockSize, outByte, inByte);
}

namespace mordu_private {

// Rolling-hash policy of the block digest matcher over windows of blockSize bytes. A long roll keeps
// the digest as its two sums (TSums), so that packing them stays off the chain from byte to byte.
class TRollHash_fadler64 {
public:
    typedef uint64_t THashValue;
    struct TSums {
        uint64_t sumA, sumB;
    };
    typedef adler_private::TFastAdler64Family TFamily;

    explicit TRollHash_fadler64(size_t blockSize) : m_blockSize(blockSize) {}
    size_t blockSize() const { return m_blockSize; }
    THashValue hash(const kavren_byte* block) const { return fast_adler64_append(1, block, m_blockSize); }
    THashValue roll(THashValue h, kavren_byte outByte, kavren_byte inByte) const {
        return fast_adler64_roll(h, m_blockSize, outByte, inByte);
    }

    static TSums sumsOf(THashValue h) {
        return TSums{adler_private::sumAOf<TFamily>(h), adler_private::sumBOf<TFamily>(h)};
    }
    static THashValue valueOf(const TSums& sums) { return adler_private::join<TFamily>(sums.sumA, sums.sumB); }
    void roll(TSums& sums, kavren_byte outByte, kavren_byte inByte) const {
        adler_private::rollSums<TFamily>(sums.sumA, sums.sumB, m_blockSize, outByte, inByte);
    }

private:
    size_t m_blockSize;
};

}  // namespace mordu_private

#endif
