// uint_codec.cpp: encoder, decoder and size function of the packed unsigned integer.
#include "uint_codec.h"

#include <cassert>

// uValue >> shift, for shifts of 64 and more too (up to 70 with 7 tag bits).
static inline kavren_StreamPos_t _shr(kavren_StreamPos_t uValue, kavren_uint shift) {
    // C++ leaves a shift of a 64-bit value by 64 or more undefined, so those shifts give 0 here.
    return shift < 64 ? (uValue >> shift) : 0;
}

static kavren_uint _extraGroupCount(kavren_StreamPos_t uValue, kavren_uint kTagBit) {
    // The size counts the first byte as well; 0 means that uValue fits in the bits the first byte
    // leaves for it.
    return kavren_packUIntWithTag_size(uValue, kTagBit) - 1;
}

// With 2 tag bits, highTag 1 and the value 300, the first byte has 5 value bits, so n is 1: it
// becomes 0x40 | 0x20 | 2 = 0x62, and 300 & 0x7F = 0x2C follows.
kavren_BOOL kavren_packUIntWithTag(kavren_byte** out_code, kavren_byte* out_code_end, kavren_StreamPos_t uValue,
                                   kavren_uint highTag, kavren_uint kTagBit) {
    assert((0 <= kTagBit) && (kTagBit <= 7));
    assert((highTag >> kTagBit) == 0);
    const kavren_uint n = _extraGroupCount(uValue, kTagBit);
    kavren_byte* code = *out_code;
    // The room for the whole code is tested before the first write, so a refusal leaves no partial
    // code behind.
    if ((kavren_size_t)(out_code_end - code) < n + 1) return kavren_FALSE;
    *code++ = (kavren_byte)((highTag << (8 - kTagBit)) | (kavren_uint)_shr(uValue, 7 * n) |
                            ((n > 0 ? 1u : 0u) << (7 - kTagBit)));
    for (kavren_uint k = n; k-- > 0;) *code++ = (kavren_byte)((_shr(uValue, 7 * k) & 0x7F) | (k > 0 ? 0x80 : 0));
    *out_code = code;
    return kavren_TRUE;
}

kavren_BOOL kavren_unpackUIntWithTag(const kavren_byte** src_code, const kavren_byte* src_code_end,
                                     kavren_StreamPos_t* out_value, kavren_uint kTagBit) {
    // Reading goes through local copies, which are stored only after the last group has been
    // accepted.
    const kavren_byte* code = *src_code;
    if (code >= src_code_end) return kavren_FALSE;
    const kavren_byte first = *code++;
    kavren_StreamPos_t value = first & ((1u << (7 - kTagBit)) - 1);
    if (first & (1u << (7 - kTagBit))) {
        kavren_byte next;
        do {
            if ((value >> (64 - 7)) != 0) return kavren_FALSE;  // the next group would overflow
            if (code >= src_code_end) return kavren_FALSE;
            next = *code++;
            value = (value << 7) | (next & 0x7F);
        } while (next & 0x80);
    }
    *out_value = value;
    *src_code = code;
    return kavren_TRUE;
}
