// diff_bounds.h: what a diff can hold for the output it declares. Every size a conforming writer
// puts into a diff lies within these bounds, so a diff outside them cannot be one; the patchers
// refuse it before they work for it. While patching, the single-stream patcher also holds the
// payload it has read to what the output written so far can need, so the work any diff causes
// follows the output it really produces, whatever its header declares.
//
// A single compressed diff's payload is its steps: per step two sizes, the cover records, the RLE0
// code of the covered bytes, and the literal new bytes. Each new byte is either literal (one
// payload byte) or covered (at most three bytes of RLE0 code: a literal run of one byte between
// two counts), and each cover costs at most its record and, when it is alone in its step, the
// step's two sizes and the code's closing count. Covers hold at least one new byte each, except a
// single closing cover of length 0.
#ifndef VORLIX_DIFF_BOUNDS_H
#define VORLIX_DIFF_BOUNDS_H

#include "diff_info.h"
#include "patch_reason.h"
#include "patch_util.h"

// Payload bytes a diff may spend on one byte of new data.
constexpr kavren_StreamPos_t kavren_kPayloadBytesPerNewByte = 3;
// Payload bytes any diff may spend beyond the bound, such as a few steps without covers.
constexpr kavren_StreamPos_t kavren_kPayloadSlack = 65536;

// The most payload bytes one cover of this diff can cost besides its new bytes.
kavren_StreamPos_t kavren_singleDiff_bytesPerCover(const kavren_singleCompressedDiffInfo& info);
// The most payload a diff that has produced `written` bytes with `covers` covers can have used.
inline kavren_StreamPos_t kavren_singleDiff_payloadBound(kavren_StreamPos_t written, kavren_StreamPos_t covers,
                                                         kavren_StreamPos_t bytesPerCover) {
    return kavren_satAdd(
        kavren_satAdd(kavren_satMul(written, kavren_kPayloadBytesPerNewByte), kavren_satMul(covers, bytesPerCover)),
        kavren_kPayloadSlack);
}

// The compressed diff's header against its output: the cover count, the covers section, the two
// run-length sections (every control entry and code byte stands for at least one new byte) and the
// new-bytes section.
kavren_BOOL kavren_compressedDiff_checkBounds(const kavren_compressedDiffInfo& info, const kavren_TDiffZHead& head,
                                              kavren_TPatchReason* reason);

#endif
