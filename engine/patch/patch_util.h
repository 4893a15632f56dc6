// patch_util.h: small helpers every coder of the patch side uses: range checks on sizes taken from
// a diff, and the alignment of the records a patcher places inside its caller's block.
#ifndef VORLIX_PATCH_UTIL_H
#define VORLIX_PATCH_UTIL_H

#include <cstdint>

#include "patch_types.h"

// Alignment of the records the patchers place inside a caller's block.
constexpr kavren_size_t kavren_kBlockAlign = 8;
inline kavren_byte* kavren_alignUp(kavren_byte* p, kavren_size_t align) {
    const uintptr_t u = (uintptr_t)p;
    return p + ((align - u % align) % align);
}
inline kavren_byte* kavren_alignDown(kavren_byte* p, kavren_size_t align) { return p - (uintptr_t)p % align; }

// True when [pos, pos + length) lies inside [0, size), without overflow.
inline bool kavren_isRangeIn(kavren_StreamPos_t pos, kavren_StreamPos_t length, kavren_StreamPos_t size) {
    return pos <= size && length <= size - pos;
}

// a + b and a * b, saturated at 2^64 - 1: bounds computed from sizes a diff declares.
inline kavren_StreamPos_t kavren_satAdd(kavren_StreamPos_t a, kavren_StreamPos_t b) {
    return a > kavren_kNullStreamPos - b ? kavren_kNullStreamPos : a + b;
}
inline kavren_StreamPos_t kavren_satMul(kavren_StreamPos_t a, kavren_StreamPos_t b) {
    return b != 0 && a > kavren_kNullStreamPos / b ? kavren_kNullStreamPos : a * b;
}

#endif
