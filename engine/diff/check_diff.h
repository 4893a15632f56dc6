// check_diff.h: verification of freshly written diffs. A diff is applied to the old data with the
// real patcher, and every byte the patcher emits is compared at once with the new data it must
// reproduce; the new data is never materialised. A bad diff yields false and diagnostic lines on
// standard error; failing to allocate the comparison buffer throws std::runtime_error. With a
// control, verification is one pass of it (the new size); a cancellation ends it with false and
// without a diagnostic line.
#ifndef VORLIX_CHECK_DIFF_H
#define VORLIX_CHECK_DIFF_H

#include "call_control.h"
#include "checksum/trailer_check.h"
#include "patch/patch.h"

// An output stream that compares what is written with newData instead of storing it.
struct _TCheckOutNewDataStream : public kavren_TStreamOutput {
    _TCheckOutNewDataStream(const kavren_TStreamInput* newData, kavren_byte* buf, size_t bufSize);
    bool isWriteFinish() const { return writedLen == newData->streamSize; }

    const kavren_TStreamInput* newData;
    kavren_StreamPos_t writedLen;
    kavren_byte* buf;
    size_t bufSize;
};

// How a patch of a single compressed diff into a comparing stream ended.
enum TSingleCheckResult {
    kSingleCheckOk,           // every byte written equals the new data, and all of it was written
    kSingleCheckPatchFailed,  // the patcher failed (a written byte differed, the diff is bad, or canceled)
    kSingleCheckUnfinished,   // the patcher succeeded but wrote less than the new data
};
// What the patch of a verification found: how it ended, the header the patcher read and, when
// asked for, the digest of the new data it wrote.
struct TSingleCheckPatch {
    TSingleCheckResult result = kSingleCheckPatchFailed;
    kavren_singleCompressedDiffInfo info{};
    TDigest128 newDigest{};
};
// The patch a verification runs (one pass of control, when given), without printing its outcome
// (a differing byte still prints the comparing stream's line); with isDigestNew the digest of the
// new data is taken on the way. A covers listener (may be null) sees the covers as they are patched.
void patch_single_compressed_diff_checking(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                           const kavren_TStreamInput* singleCompressedDiff,
                                           kavren_TDecompress* decompressPlugin, size_t threadNum,
                                           kavren_TCallControl* control, bool isDigestNew, TSingleCheckPatch* out,
                                           sspatch_coversListener* coversListener = nullptr);
// The rest of a verification once the patch has succeeded: a trailer found after the payload must
// hold the digest the patch took of the new data, and that of oldData (read again).
bool check_single_compressed_diff_trailer(const TTrailerCheck& trailer, const TDigest128& newDigest,
                                          const kavren_TStreamInput* oldData, kavren_TCallControl* control);

// Single compressed diff ("MORDUSF20"), verified with the single-stream patcher.
bool check_single_compressed_diff(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                  const kavren_TStreamInput* singleCompressedDiff, kavren_TDecompress* decompressPlugin,
                                  size_t threadNum, kavren_TCallControl* control = nullptr);
bool check_single_compressed_diff(const kavren_byte* newData, const kavren_byte* newData_end,
                                  const kavren_byte* oldData, const kavren_byte* oldData_end, const kavren_byte* diff,
                                  const kavren_byte* diff_end, kavren_TDecompress* decompressPlugin, size_t threadNum,
                                  kavren_TCallControl* control = nullptr);
bool check_single_compressed_diff(const kavren_TStreamInput* newData, const kavren_byte* oldData,
                                  const kavren_byte* oldData_end, const kavren_TStreamInput* singleCompressedDiff,
                                  kavren_TDecompress* decompressPlugin, size_t threadNum,
                                  kavren_TCallControl* control = nullptr);

// Compressed diff ("MORDU13"), verified with patch_decompress_with_cache.
bool check_compressed_diff(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                           const kavren_TStreamInput* compressedDiff, kavren_TDecompress* decompressPlugin,
                           kavren_TCallControl* control = nullptr);
bool check_compressed_diff(const kavren_byte* newData, const kavren_byte* newData_end, const kavren_byte* oldData,
                           const kavren_byte* oldData_end, const kavren_byte* compressedDiff,
                           const kavren_byte* compressedDiff_end, kavren_TDecompress* decompressPlugin,
                           kavren_TCallControl* control = nullptr);

#endif
