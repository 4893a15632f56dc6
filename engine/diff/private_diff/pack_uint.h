// pack_uint.h: the diff side's packed-integer writers: appending to a growable byte vector, and the
// fixed-width form used for size fields that are written before their value is known.
#ifndef VORLIX_PACK_UINT_H
#define VORLIX_PACK_UINT_H

#include <vector>

#include "patch/patch_types.h"

namespace mordu_private {

// Appends the packed form of uValue (highTag in the top kTagBit bits of the first byte).
void packUIntWithTag(std::vector<kavren_byte>& out_code, kavren_StreamPos_t uValue, kavren_uint highTag,
                     kavren_uint kTagBit);
inline void packUInt(std::vector<kavren_byte>& out_code, kavren_StreamPos_t uValue) {
    packUIntWithTag(out_code, uValue, 0, 0);
}

// Writes uValue into exactly the bytes [out_code, out_code_end), padding with leading 0x80 groups;
// the ordinary decoder reads the value back. Throws when the width is 0, above 11 bytes or too small.
void packUInt_fixSize(kavren_byte* out_code, kavren_byte* out_code_end, kavren_StreamPos_t uValue);

}  // namespace mordu_private

#endif
