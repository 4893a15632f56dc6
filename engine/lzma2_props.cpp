// lzma2_props.cpp: the dictionary property byte of LZMA2.
#include "lzma2_props.h"

// Maps a dictionary size to its LZMA2 property byte and back; sizes alternate between 2 and 3
// times a power of two.
kavren_byte lzma2_dictProp(uint32_t dictSize) {
    for (kavren_byte d = 0; d < kLzma2MaxDictProp; ++d) {
        // 8 MiB gives 22, since 21 holds only 6 MiB.
        if (dictSize <= ((uint64_t)(2 + d % 2) << (d / 2 + 11))) return d;
    }
    return kLzma2MaxDictProp;
}

bool lzma2_propDictSize(kavren_byte prop, uint32_t* out_dictSize) {
    if (prop > kLzma2MaxDictProp) return false;
    *out_dictSize = prop == kLzma2MaxDictProp ? UINT32_MAX : (uint32_t)(2 + prop % 2) << (prop / 2 + 11);
    return true;
}
