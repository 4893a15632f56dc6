// pack_uint.cpp: vector and fixed-width packed-integer writers.
#include "pack_uint.h"

#include <stdexcept>

#include "patch/uint_codec.h"

namespace mordu_private {

void packUIntWithTag(std::vector<kavren_byte>& out_code, kavren_StreamPos_t uValue, kavren_uint highTag,
                     kavren_uint kTagBit) {
    kavren_byte codeBuf[kavren_kMaxPackedUIntBytes];
    kavren_byte* codeEnd = codeBuf;
    if (!kavren_packUIntWithTag(&codeEnd, codeBuf + kavren_kMaxPackedUIntBytes, uValue, highTag, kTagBit))
        throw std::runtime_error("packUIntWithTag() kavren_packUIntWithTag() error!");
    // Reached only once the packing succeeded, so a throw leaves out_code as it was.
    out_code.insert(out_code.end(), codeBuf, codeEnd);
}

void packUInt_fixSize(kavren_byte* out_code, kavren_byte* out_code_end, kavren_StreamPos_t uValue) {
    // The last byte is stored before the loop tests for room, so an empty range must be refused
    // here.
    if (out_code_end <= out_code) throw std::runtime_error("packUInt_fixSize() out_code size error!");
    const size_t limitOutSize = (size_t)(out_code_end - out_code);
    if (limitOutSize > kavren_kMaxPackedUIntBytes)
        throw std::runtime_error("check limitOutSize<=kavren_kMaxPackedUIntBytes error!");
    // Filled from the end backwards, lowest seven bits first; only the last byte has its top bit
    // clear. 300 in three bytes becomes 0x80 0x82 0x2C.
    kavren_byte* code = out_code_end;
    *--code = (kavren_byte)(uValue & 0x7F);
    uValue >>= 7;
    while (code > out_code) {
        *--code = (kavren_byte)((uValue & 0x7F) | 0x80);
        uValue >>= 7;  // stays 0 once the value is used up, however wide the field
    }
    // Tested after the writing, so on this throw the field is already overwritten: 128 in one byte
    // stores 0x00 and leaves 1.
    if (uValue != 0) throw std::runtime_error("packUInt_fixSize() out_code too small error!");
}

}  // namespace mordu_private
