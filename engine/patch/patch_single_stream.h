// patch_single_stream.h: the layers of the single-stream patcher behind _patch_single_stream_mt: the
// forward-only diff reader, the choice of the payload source, and the patch from a plain payload
// with its memory plan.
#ifndef VORLIX_PATCH_SINGLE_STREAM_H
#define VORLIX_PATCH_SINGLE_STREAM_H

#include "patch.h"
#include "patch_reason.h"

// The reader between the caller's diff stream and the patcher: it reads the diff stream forward
// only and serves re-reads of the last 4096 bytes from memory.
struct TDiffToSingleStream {
    kavren_TStreamInput base;
    const kavren_TStreamInput* diffStream;
    kavren_StreamPos_t readEndPos;  // just after the furthest byte read
    kavren_size_t cachedBegin;      // start of the valid bytes in buf; kavren_kStreamCacheSize: none
    kavren_byte buf[kavren_kStreamCacheSize];
};
void TDiffToSingleStream_init(TDiffToSingleStream* reader, const kavren_TStreamInput* diffStream);

// With writtenData (may be null) the diff's old data is oldData followed by the new data, which
// writtenData reads back from out_newData (see _patch_single_stream_mt).
kavren_BOOL _patch_single_compressed_diff_mt(const kavren_TStreamOutput* out_newData,
                                             const kavren_TStreamInput* oldData, const kavren_TStreamInput* writtenData,
                                             const kavren_TStreamInput* diffStream, kavren_StreamPos_t diffDataPos,
                                             const kavren_singleCompressedDiffInfo& info,
                                             kavren_TDecompress* decompressPlugin, kavren_byte* temp_cache,
                                             kavren_byte* temp_cacheEnd, sspatch_coversListener* coversListener,
                                             kavren_TPatchReason* reason);
// Patches from the plain payload at [diffData_pos, diffData_posEnd) of uncompressedDiffData.
kavren_BOOL patch_single_stream_diff(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                     const kavren_TStreamInput* writtenData,
                                     const kavren_TStreamInput* uncompressedDiffData, kavren_StreamPos_t diffData_pos,
                                     kavren_StreamPos_t diffData_posEnd, const kavren_singleCompressedDiffInfo& info,
                                     kavren_byte* temp_cache, kavren_byte* temp_cacheEnd,
                                     sspatch_coversListener* coversListener, kavren_TPatchReason* reason);

#endif
