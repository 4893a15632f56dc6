// patch.h: the public interface of the patch side: the header readers of both diff formats and the
// two patchers. Diffs are untrusted input: every size, count and position taken from one is checked
// before it is used, and the work a diff can cause is bounded by the output it declares and
// produces (diff_bounds.h). Nothing here allocates; failures are reported as false, without a
// message, and each entry can also report the reason of the first check that failed.
#ifndef VORLIX_PATCH_H
#define VORLIX_PATCH_H

#include "patch_reason.h"
#include "patch_types.h"

// The working memory of the patchers beyond what a diff declares: the single-stream patcher's three
// stream caches, beyond stepMemSize; the compressed diff patcher's six section caches; and the room
// beside old data that a patcher holds whole in its working block (the block's alignment and the
// record of its memory stream).
constexpr kavren_size_t kavren_kSingleStreamPatchCachesSize = 3 * kavren_kStreamCacheSize;
constexpr kavren_size_t kavren_kCompressedPatchCachesSize = 6 * kavren_kStreamCacheSize;
constexpr kavren_size_t kavren_kWholeOldDataRecordSize = 64;

// Reads the header of a compressed diff ("MORDU13") at position 0.
kavren_BOOL getCompressedDiffInfo(kavren_compressedDiffInfo* out_info, const kavren_TStreamInput* compressedDiff);

// What a compressed diff's header says of its body: the cover count, the four sections in their
// order (covers, run-length control, run-length code, new bytes), each with its plain size and its
// stored size (0: stored plain), and where the first section begins.
struct kavren_compressedDiffSections {
    kavren_StreamPos_t coverCount;
    kavren_StreamPos_t size[4];
    kavren_StreamPos_t storedSize[4];
    kavren_StreamPos_t headerSize;
};
// The same reading of the header as getCompressedDiffInfo, with the body's layout too.
kavren_BOOL getCompressedDiffSections(kavren_compressedDiffInfo* out_info, kavren_compressedDiffSections* out_sections,
                                      const kavren_TStreamInput* compressedDiff);

// Reads and validates the header of a single compressed diff ("MORDUSF20") that starts at headerPos;
// out_info->diffDataPos is relative to headerPos.
kavren_BOOL getSingleCompressedDiffInfo(kavren_singleCompressedDiffInfo* out_info,
                                        const kavren_TStreamInput* singleCompressedDiff, kavren_StreamPos_t headerPos,
                                        kavren_TPatchReason* out_reason = nullptr);

// Whether a single compressed diff with this header can be one: no more covers than its new data
// can hold, and no larger a plain payload than its new data and covers can need. The single-stream
// patcher checks this itself; a caller may ask first, before it allocates for the patch.
kavren_BOOL checkSingleCompressedDiffBounds(const kavren_singleCompressedDiffInfo* info,
                                            kavren_TPatchReason* out_reason = nullptr);

// Applies a compressed diff with a fixed working area of kavren_kCompressedPatchCachesSize bytes on
// the stack. The output's
// streamSize must equal the declared new data size; decompressPlugin may be null when no section
// is compressed.
kavren_BOOL patch_decompress(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                             const kavren_TStreamInput* compressedDiff, kavren_TDecompress* decompressPlugin,
                             kavren_TPatchReason* out_reason = nullptr);

// The same with the caller's block [temp_cache, temp_cacheEnd) as working memory; a large block lets
// the patcher hold the old data, or the cover list and the old bytes of the shorter covers, in
// memory, and a smaller one serves short old reads from a cache of old-data blocks.
kavren_BOOL patch_decompress_with_cache(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                        const kavren_TStreamInput* compressedDiff, kavren_TDecompress* decompressPlugin,
                                        kavren_byte* temp_cache, kavren_byte* temp_cacheEnd,
                                        kavren_TPatchReason* out_reason = nullptr);

// How a caller of the single-stream patcher sees the header and hands over the decompression plugin
// and one block of working memory.
struct sspatch_listener {
    void* listenerData;
    // Called once with the validated header; returns the plugin (may be null for a stored payload)
    // and the working block. At least stepMemSize + kavren_kSingleStreamPatchCachesSize bytes are
    // needed. False aborts the patch.
    kavren_BOOL (*onDiffInfo)(sspatch_listener* listener, const kavren_singleCompressedDiffInfo* info,
                              kavren_TDecompress** out_decompressPlugin, kavren_byte** out_temp_cache,
                              kavren_byte** out_temp_cacheEnd);
    // Called after the patch, whether it succeeded or not, unless onDiffInfo failed; may be absent.
    void (*onPatchDone)(sspatch_listener* listener, kavren_byte* temp_cache, kavren_byte* temp_cacheEnd);
};

// Optional observer of the cover bytes of each step.
struct sspatch_coversListener {
    void* listenerData;
    // Called before each step's buffers are read with the covers still to come, and once with 0 at
    // the end; may be absent.
    void (*onStepCoverCount)(sspatch_coversListener* listener, kavren_StreamPos_t leaveCoverCount);
    // Called with each step's cover bytes, and once with (null, null) at the end.
    void (*onStepCovers)(sspatch_coversListener* listener, const kavren_byte* covers, const kavren_byte* coversEnd);
};

// Applies a single compressed diff, reading it strictly front to back (the diff stream may be
// forward-only). threadNum is accepted for compatibility; the patch runs on the calling thread.
// With writtenData (vorlix's tree diffs; may be null) the diff's old data is oldData followed by the
// new data: writtenData reads back what out_newData has been given (its size is the new data's), and
// a cover may read only new bytes written before it starts ("cover_reads_unwritten"), which the
// patcher hands to out_newData before it reads them. Those reads are not cached.
kavren_BOOL _patch_single_stream_mt(sspatch_listener* listener, const kavren_TStreamOutput* out_newData,
                                    const kavren_TStreamInput* oldData, const kavren_TStreamInput* singleCompressedDiff,
                                    kavren_StreamPos_t headerPos, sspatch_coversListener* coversListener,
                                    size_t threadNum, kavren_TPatchReason* out_reason = nullptr,
                                    const kavren_TStreamInput* writtenData = nullptr);
inline kavren_BOOL patch_single_stream(sspatch_listener* listener, const kavren_TStreamOutput* out_newData,
                                       const kavren_TStreamInput* oldData,
                                       const kavren_TStreamInput* singleCompressedDiff, kavren_StreamPos_t headerPos,
                                       sspatch_coversListener* coversListener, size_t threadNum,
                                       kavren_TPatchReason* out_reason = nullptr) {
    return _patch_single_stream_mt(listener, out_newData, oldData, singleCompressedDiff, headerPos, coversListener,
                                   threadNum, out_reason);
}

#endif
