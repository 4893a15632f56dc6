// uint_codec.h: the packed unsigned integer of both diff formats: big-endian 7-bit groups with a
// continuation bit, and up to 7 tag bits in the high bits of the first byte.
#ifndef VORLIX_UINT_CODEC_H
#define VORLIX_UINT_CODEC_H

#include "patch_types.h"

// Writes uValue at *out_code and advances it; false (nothing written) when the room is too small.
kavren_BOOL kavren_packUIntWithTag(kavren_byte** out_code, kavren_byte* out_code_end, kavren_StreamPos_t uValue,
                                   kavren_uint highTag, kavren_uint kTagBit);
inline kavren_BOOL kavren_packUInt(kavren_byte** out_code, kavren_byte* out_code_end, kavren_StreamPos_t uValue) {
    return kavren_packUIntWithTag(out_code, out_code_end, uValue, 0, 0);
}

// The encoded length of uValue with kTagBit tag bits: the first byte, and one more for each 7-bit
// group beyond what the first byte holds. Inline: the cover search prices codes with it.
inline kavren_uint kavren_packUIntWithTag_size(kavren_StreamPos_t uValue, kavren_uint kTagBit) {
    const kavren_StreamPos_t firstMax = ((kavren_StreamPos_t)1 << (7 - kTagBit)) - 1;
    kavren_uint n = 1;
    for (kavren_StreamPos_t rest = uValue; rest > firstMax; rest >>= 7) ++n;
    return n;
}

// Decodes one integer at *src_code and advances it; the tag bits are skipped, not returned.
// Fails, storing nothing, on an empty or truncated input or a value above 64 bits.
kavren_BOOL kavren_unpackUIntWithTag(const kavren_byte** src_code, const kavren_byte* src_code_end,
                                     kavren_StreamPos_t* out_value, kavren_uint kTagBit);
inline kavren_BOOL kavren_unpackUInt(const kavren_byte** src_code, const kavren_byte* src_code_end,
                                     kavren_StreamPos_t* out_value) {
    return kavren_unpackUIntWithTag(src_code, src_code_end, out_value, 0);
}

#endif
