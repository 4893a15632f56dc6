// diff_bounds.cpp: the bounds of both formats, from the sizes a diff declares.
#include "diff_bounds.h"

#include "uint_codec.h"

// The longest cover record: the old delta (never more than the old size), the new delta and the
// length (never more than the new size).
static kavren_StreamPos_t _coverRecordBound(kavren_StreamPos_t oldSize, kavren_StreamPos_t newSize) {
    return kavren_packUIntWithTag_size(oldSize, 1) + 2 * (kavren_StreamPos_t)kavren_packUIntWithTag_size(newSize, 0);
}

// Covers of at least one new byte each, and one closing cover of length 0.
static bool _isCoverCountWithin(kavren_StreamPos_t coverCount, kavren_StreamPos_t newSize) {
    return coverCount <= kavren_satAdd(newSize, 1);
}

kavren_StreamPos_t kavren_singleDiff_bytesPerCover(const kavren_singleCompressedDiffInfo& info) {
    const kavren_StreamPos_t stepSizes = 2 * (kavren_StreamPos_t)kavren_packUIntWithTag_size(info.stepMemSize, 0);
    const kavren_StreamPos_t closingCount = 1;  // the RLE0 code's final zero count
    return stepSizes + _coverRecordBound(info.oldDataSize, info.newDataSize) + closingCount;
}

kavren_BOOL checkSingleCompressedDiffBounds(const kavren_singleCompressedDiffInfo* info,
                                            kavren_TPatchReason* out_reason) {
    kavren_TPatchReason ignored = kavren_kPatchOk;
    kavren_TPatchReason* reason = out_reason ? out_reason : &ignored;
    if (!_isCoverCountWithin(info->coverCount, info->newDataSize))
        return kavren_patchFail(reason, kavren_kPatchCoverCountExceedsOutput);
    const kavren_StreamPos_t payloadBound =
        kavren_singleDiff_payloadBound(info->newDataSize, info->coverCount, kavren_singleDiff_bytesPerCover(*info));
    if (info->uncompressedSize > payloadBound) return kavren_patchFail(reason, kavren_kPatchPayloadExceedsOutput);
    return kavren_TRUE;
}

kavren_BOOL kavren_compressedDiff_checkBounds(const kavren_compressedDiffInfo& info, const kavren_TDiffZHead& head,
                                              kavren_TPatchReason* reason) {
    const kavren_StreamPos_t newSize = info.newDataSize;
    if (!_isCoverCountWithin(head.coverCount, newSize))
        return kavren_patchFail(reason, kavren_kPatchCoverCountExceedsOutput);
    const kavren_StreamPos_t coversBound = kavren_satMul(head.coverCount, _coverRecordBound(info.oldDataSize, newSize));
    if (head.coversSize > coversBound || head.rleCtrlSize > newSize || head.rleCodeSize > newSize ||
        head.newDataDiffSize > newSize)
        return kavren_patchFail(reason, kavren_kPatchPayloadExceedsOutput);
    return kavren_TRUE;
}
