// lzma2_props.h: the dictionary property byte that begins every LZMA2 stream of a diff, which the
// compression plugin writes and the decompression plugin reads, and the dictionary vorlix's diffs
// are written with.
#ifndef VORLIX_LZMA2_PROPS_H
#define VORLIX_LZMA2_PROPS_H

#include <cstdint>

#include "patch/patch_types.h"

// The dictionary of every diff vorlix writes: 8 MiB.
constexpr uint32_t kLzma2DictSize = (uint32_t)1 << 23;
// The smallest dictionary LZMA2 has, and the property byte of the largest (4 GiB - 1).
constexpr uint32_t kLzma2MinDictSize = 4096;
constexpr kavren_byte kLzma2MaxDictProp = 40;

// The property byte of a dictionary: the smallest d whose dictionary (2 + d%2) * 2^(d/2 + 11)
// holds dictSize.
kavren_byte lzma2_dictProp(uint32_t dictSize);

// The dictionary a property byte names; false for a byte above kLzma2MaxDictProp.
bool lzma2_propDictSize(kavren_byte prop, uint32_t* out_dictSize);

#endif
