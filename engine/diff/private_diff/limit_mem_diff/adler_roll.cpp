// adler_roll.cpp: the byte table of the fast checksums and the exported checksum functions.
#include "adler_roll.h"

using namespace adler_private;

// Fixed pseudo-random values (a splitmix64 sequence around a few chosen entries), checked to be
// distinct as 32-bit values and, for the first 128 entries, as 16-bit halves.
// Eight values a line, a layout the formatter does not keep.
// clang-format off
#define FADLER_TABLE_LOW_HALF(X) \
    X(0xb5e6a199) X(0xe9834671) X(0x8c715a7f) X(0x0914fc22) X(0x62abb5af) X(0x1c1f362b) X(0x97e3be01) X(0xc447ba91) \
    X(0xc7f8067d) X(0xaf5d9cfc) X(0x1500f447) X(0xbd291d02) X(0x89b26b63) X(0xc5186d08) X(0xc452ca2b) X(0x0c0539a3) \
    X(0x503799a7) X(0x2fc23487) X(0x74af65b4) X(0x8628f1cd) X(0xe0674f88) X(0x59c8a275) X(0x474ad00f) X(0x3a9c005b) \
    X(0xc5128302) X(0x4377515a) X(0x12a0ad45) X(0x5805e125) X(0x81b0da66) X(0x6a0d9c0a) X(0x2d26ea71) X(0x22403694) \
    X(0x26070c20) X(0xe68a4204) X(0x82f42946) X(0xe5750d67) X(0x63d5655e) X(0x4074a786) X(0xf2c8aa7a) X(0x0f99786c) \
    X(0x0365f449) X(0x0496cf69) X(0xaae667fb) X(0x833a8619) X(0x243fc7b4) X(0x99537b90) X(0x4f4467ee) X(0x4a63d221) \
    X(0xafc99b21) X(0x23ae028d) X(0x93c41c7a) X(0x79198c7e) X(0x5d79a96a) X(0x04d451e3) X(0x5921a4c3) X(0xee51a227) \
    X(0x04abdc33) X(0xcb971455) X(0xb615494f) X(0x46c6d690) X(0x7fe241fd) X(0xa372ccf6) X(0xaba57c27) X(0x68e5af4d) \
    X(0x3ac1826f) X(0xdbdac1d0) X(0x3b9ca371) X(0x9cf5503d) X(0x7b9bf18f) X(0x5c3d2e90) X(0x96429d5b) X(0x47520584) \
    X(0x471e1cf3) X(0x1658e2fe) X(0x54fb568f) X(0x62787832) X(0xa08760ce) X(0x7f62f335) X(0x40688170) X(0x3a283171) \
    X(0x3002bd78) X(0xf922ff05) X(0xd436cafd) X(0x91ce7d79) X(0xc850eeb6) X(0xf41e5fb0) X(0x94c1d8f9) X(0x5f7841da) \
    X(0x09ef6f36) X(0xb5fadbf9) X(0xf9db0ff6) X(0xd124e90c) X(0x95f01588) X(0x5369a167) X(0x4e8f1e7c) X(0x7d2f937c) \
    X(0x64055844) X(0xc835e838) X(0x81792eae) X(0xab828a18) X(0xe11b643c) X(0x8e8b0223) X(0x4457f570) X(0x90180e8e) \
    X(0x3ad7cf90) X(0x5aa6a4b1) X(0x0033ca73) X(0xf910b9ba) X(0x00ab625d) X(0x27a7f8f6) X(0x41f245c7) X(0x946975d7) \
    X(0x69c7bda7) X(0x181c72ed) X(0xe20b3b27) X(0xc2c8b475) X(0x86f406cf) X(0x9e36aee8) X(0xa6e9eb86) X(0xc207bc8b) \
    X(0x5c0f99ae) X(0x2bb4ecd9) X(0x85546d72) X(0xbe5e5bad) X(0x27350806) X(0x40a84d08) X(0xa98a8d14) X(0x764877a9)
#define FADLER_TABLE_HIGH_HALF(X) \
    X(0x61ce8748) X(0x9f0ea1ea) X(0x09c5ca1c) X(0xf11c408f) X(0x8680209e) X(0xb5aa5049) X(0xf4396540) X(0x9c3c6f5f) \
    X(0xa79d4d50) X(0xcfe5d8f6) X(0x8cf6cb5d) X(0x84b9ded9) X(0xf7e30515) X(0x82edcd54) X(0x367f118b) X(0xb4c2c27a) \
    X(0x89667892) X(0x3f4d9304) X(0xe64341db) X(0x9d7a1396) X(0x035e635f) X(0x6aa56840) X(0x4c531560) X(0x6310cb28) \
    X(0x715e2143) X(0x31304dd9) X(0x63e0e1d9) X(0xbdf45666) X(0xbeefa396) X(0x8bf2e741) X(0x6f1a7c4a) X(0xefce1665) \
    X(0x6e06d474) X(0xd1ae041f) X(0x16356686) X(0xf03c2b9f) X(0xb8f4eaaf) X(0xe10ba679) X(0x1a0e4ddf) X(0x8708089e) \
    X(0x43532288) X(0x8f8bf84e) X(0x48712601) X(0x8b861080) X(0x49652447) X(0x9306f03a) X(0xb9c7bf0a) X(0x1f610408) \
    X(0x817a7e78) X(0x97a47f8d) X(0x9796fec6) X(0x22f0db5e) X(0x2ce7700d) X(0xcc10137d) X(0x9bac2f3e) X(0xc1b1dde7) \
    X(0xc7f044ca) X(0x54d7cc5d) X(0x4aa4cc36) X(0xc9768194) X(0x18b6b9d4) X(0xecbddd62) X(0xafc65438) X(0x000146f8) \
    X(0xa7412207) X(0x52e6bfba) X(0x60160ba7) X(0x17600732) X(0x2053cf2b) X(0x0d0915f2) X(0x26890bd4) X(0xac6ab202) \
    X(0x7f5297ee) X(0x3d12d78c) X(0xe34266fd) X(0xd03a2066) X(0x8665a2f8) X(0x9c8c107e) X(0x3681379e) X(0x19a37ab6) \
    X(0xf0ce8388) X(0xf5f82ae6) X(0xb9b1f0f8) X(0xaf114c7a) X(0xb45b85a8) X(0x6d754739) X(0x022447d0) X(0xdeff4ff7) \
    X(0x797d9afc) X(0x8e473b03) X(0x6ebf7ddd) X(0x064cdc30) X(0x8ef8dae8) X(0xc93b12c5) X(0x9ccf1d8a) X(0x297d826a) \
    X(0x5a7fc89f) X(0xe3c5ec9e) X(0x8f9ff064) X(0x1b2901e6) X(0xd92b34b9) X(0xcced595b) X(0x0642610e) X(0xff5a392b) \
    X(0x7424d8b8) X(0xffee2657) X(0x4402c625) X(0xa97e51ed) X(0xf79c38a8) X(0xd4b56193) X(0xec0c092b) X(0x5769c814) \
    X(0x7ec9e9cf) X(0x9695cd62) X(0x24f10155) X(0xf8f760b3) X(0x0279a50a) X(0x0c90069a) X(0xb35a7de8) X(0xe75f2fae) \
    X(0xd36ebac7) X(0xadb76d96) X(0x5048b512) X(0x547b1219) X(0x935cb3ca) X(0x2e1ba15f) X(0x8cf682e4) X(0xa1606c21)

// clang-format on
#define AS_WORD(v) (uint32_t)(v),
#define AS_HALVES(v) (uint16_t)((v)&0xFFFF), (uint16_t)((v) >> 16),

// Order matters, since position is the byte value: byte 128 takes the first entry of the second
// list. A namespace-level const has internal linkage by default in C++; the extern declaration in
// the header is what makes this table visible to the inline rolls elsewhere.
const uint32_t _private_fast_adler64_table[256] = {FADLER_TABLE_LOW_HALF(AS_WORD) FADLER_TABLE_HIGH_HALF(AS_WORD)};
// Spelled out half by half so that the view does not depend on the machine's byte order.
const uint16_t _private_fast_adler32_table[256] = {FADLER_TABLE_LOW_HALF(AS_HALVES)};

#undef AS_WORD
#undef AS_HALVES
#undef FADLER_TABLE_LOW_HALF
#undef FADLER_TABLE_HIGH_HALF

// Feeding data in pieces gives the same result as one call, because the returned word holds the
// whole state. From start value 1, the bytes 1, 2 give A = 4 and B = 6, so 0x00060004.
uint32_t adler32_append(uint32_t adler, const kavren_byte* data, size_t len) {
    return append<TAdler32Family>(adler, data, len);
}
// Needs a checksum begun at 1 over exactly blockSize bytes, since outByte counts blockSize times
// in B. Rolling the window {1, 2} to {2, 3} gives A = 4 - 1 + 3 = 6 and B = 6 - 2 * 1 + 6 - 1 = 9,
// as appending 2, 3 afresh does.
uint32_t adler32_roll(uint32_t adler, size_t blockSize, kavren_byte outByte, kavren_byte inByte) {
    return roll<TAdler32Family>(adler, blockSize, outByte, inByte);
}
// Both sides must have begun at 1; the second start value is subtracted again. Joining {1} (A = B
// = 2) with {2} (A = B = 3) gives A = 2 + 3 - 1 = 4 and B = 2 + 3 + 1 * (2 - 1) = 6, the checksum
// of {1, 2}.
uint32_t adler32_by_combine(uint32_t adlerLeft, uint32_t adlerRight, size_t lenRight) {
    return by_combine<TAdler32Family>(adlerLeft, adlerRight, lenRight);
}

// Byte values enter unmapped, so short data leaves high bits of A empty: 64 KiB started from 1
// keeps A at or below 255 * 65536 + 1, which is under 2^24.
uint64_t adler64_append(uint64_t adler, const kavren_byte* data, size_t len) {
    return append<TAdler64Family>(adler, data, len);
}
// The block size is reduced before it multiplies the outgoing byte, and the modulus is added
// before each subtraction, so the unsigned sums cannot go below zero.
uint64_t adler64_roll(uint64_t adler, size_t blockSize, kavren_byte outByte, kavren_byte inByte) {
    return roll<TAdler64Family>(adler, blockSize, outByte, inByte);
}
// lenRight and the left gain are both reduced below 2^32 first, so their product fits 64 bits. An
// empty right piece, checksum 1, returns the left one.
uint64_t adler64_by_combine(uint64_t adlerLeft, uint64_t adlerRight, size_t lenRight) {
    return by_combine<TAdler64Family>(adlerLeft, adlerRight, lenRight);
}

// A zero byte changes A here, unlike in the exact families: from start value 1 it adds 0xa199,
// giving 0xa19aa19a.
uint32_t fast_adler32_append(uint32_t adler, const kavren_byte* data, size_t len) {
    return append<TFastAdler32Family>(adler, data, len);
}
// Only lenRight modulo 2^16 matters: at a length of 65536 the left piece adds nothing to B beyond
// its own B.
uint32_t fast_adler32_by_combine(uint32_t adlerLeft, uint32_t adlerRight, size_t lenRight) {
    return by_combine<TFastAdler32Family>(adlerLeft, adlerRight, lenRight);
}

// TRollHash_fadler64::hash calls this with start value 1, which its rolls rely on when they
// subtract 1 from the new A. A change to the byte mapping has to reach both, or rolled and fresh
// hashes of one block would differ.
uint64_t fast_adler64_append(uint64_t adler, const kavren_byte* data, size_t len) {
    return append<TFastAdler64Family>(adler, data, len);
}
// The order of the arguments matters: B weights bytes by position, so swapping the pieces
// generally gives another value although A stays the same.
uint64_t fast_adler64_by_combine(uint64_t adlerLeft, uint64_t adlerRight, size_t lenRight) {
    return by_combine<TFastAdler64Family>(adlerLeft, adlerRight, lenRight);
}
