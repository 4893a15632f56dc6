// patch_private.h: internals the patch side's coders share: the run-length decoders, the header
// record of the compressed diff, the cover readers, the decompressing input stream, the old-data
// caches and the layers behind the public patchers. All of it works inside memory the caller gives.
#ifndef VORLIX_PATCH_PRIVATE_H
#define VORLIX_PATCH_PRIVATE_H

#include <cstdint>

#include "patch.h"
#include "streams.h"

// Alignment of the records the patchers place inside a caller's block.
constexpr kavren_size_t kavren_kBlockAlign = 8;
inline kavren_byte* _alignUp(kavren_byte* p, kavren_size_t align) {
    const uintptr_t u = (uintptr_t)p;
    return p + ((align - u % align) % align);
}
inline kavren_byte* _alignDown(kavren_byte* p, kavren_size_t align) { return p - (uintptr_t)p % align; }

// True when [pos, pos + length) lies inside [0, size), without overflow.
inline bool _isRangeIn(kavren_StreamPos_t pos, kavren_StreamPos_t length, kavren_StreamPos_t size) {
    return pos <= size && length <= size - pos;
}

// Decodes a packed integer and also returns its first byte, whose high bits carry the tag.
inline kavren_BOOL _TStreamCacheClip_unpackUIntWithTagByte(TStreamCacheClip* clip, kavren_StreamPos_t* out_value,
                                                           kavren_byte* out_firstByte, kavren_uint kTagBit) {
    if (_TStreamCacheClip_cachedSize(clip) == 0 && !_TStreamCacheClip_updateCache(clip)) return kavren_FALSE;
    if (_TStreamCacheClip_cachedSize(clip) == 0) return kavren_FALSE;
    *out_firstByte = clip->cacheBuf[clip->cacheBegin];
    return _TStreamCacheClip_unpackUIntWithTag(clip, out_value, kTagBit);
}

// ---- run-length decoders (rle_decode.cpp)

// Decoder of one step's RLE0 area: alternating zero-run and literal counts.
struct TRle0Decoder {
    const kavren_byte* code;
    const kavren_byte* code_end;
    kavren_StreamPos_t len0;        // zero bytes still to deliver
    kavren_StreamPos_t literalLen;  // literal bytes still to deliver, all inside [code, code_end)
    kavren_BOOL expectZeroRun;      // which count comes next
};
void _rle0_decoder_init(TRle0Decoder* decoder, const kavren_byte* code, const kavren_byte* code_end);
// Adds the next decodeSize decoded bytes to out_data modulo 256.
kavren_BOOL _rle0_decoder_add(TRle0Decoder* decoder, kavren_byte* out_data, kavren_size_t decodeSize);

// Streaming decoder of the byte run-length code: control entries from one reader, the bytes some
// entries need from another.
struct TRleByteDecoder {
    TStreamCacheClip* ctrlClip;
    TStreamCacheClip* codeClip;
    kavren_StreamPos_t fillLength;  // pending bytes of one value
    kavren_StreamPos_t literalLength;  // pending literal bytes in the code reader
    kavren_byte fillValue;
};
void _TRleByteDecoder_init(TRleByteDecoder* decoder, TStreamCacheClip* ctrlClip, TStreamCacheClip* codeClip);
kavren_BOOL _TRleByteDecoder_decodeAdd(TRleByteDecoder* decoder, kavren_byte* out_data, kavren_size_t decodeSize);
kavren_BOOL _TRleByteDecoder_decodeSkip(TRleByteDecoder* decoder, kavren_StreamPos_t skipSize);
// Nothing pending and both readers used up.
kavren_BOOL _TRleByteDecoder_isFinish(const TRleByteDecoder* decoder);

// ---- header of the compressed diff (diff_info.cpp)

struct _TDiffZHead {
    kavren_StreamPos_t coverCount;
    kavren_StreamPos_t coversSize;
    kavren_StreamPos_t coversStoredSize;  // 0: stored plain
    kavren_StreamPos_t rleCtrlSize;
    kavren_StreamPos_t rleCtrlStoredSize;
    kavren_StreamPos_t rleCodeSize;
    kavren_StreamPos_t rleCodeStoredSize;
    kavren_StreamPos_t newDataDiffSize;
    kavren_StreamPos_t newDataDiffStoredSize;
    kavren_StreamPos_t headEndPos;  // where the covers section begins
};
kavren_BOOL read_diffz_head(kavren_compressedDiffInfo* out_info, _TDiffZHead* out_head,
                            const kavren_TStreamInput* compressedDiff);

// ---- decompressing input stream (decompress_stream.cpp)

// A sequential input stream of the decompressed bytes of a range of another stream: every read must
// continue where the previous one ended.
struct TDecompressInputStream {  // set up by TDecompressInputStream_init before use
    kavren_TStreamInput base;
    kavren_TDecompress* decompressPlugin;
    kavren_decompressHandle handle;  // null while closed
    kavren_StreamPos_t readPos;
};
void TDecompressInputStream_init(TDecompressInputStream* stream);
// Opens the stream over [begin, end) of compressedStream, yielding uncompressedSize bytes.
kavren_BOOL compressed_stream_as_uncompressed(TDecompressInputStream* stream, kavren_StreamPos_t uncompressedSize,
                                              kavren_TDecompress* decompressPlugin,
                                              const kavren_TStreamInput* compressedStream, kavren_StreamPos_t begin,
                                              kavren_StreamPos_t end);
// Re-targets an open stream to another range (the plugin's resetRange); false when the plugin cannot.
kavren_BOOL compressed_stream_resetRange(TDecompressInputStream* stream, kavren_StreamPos_t uncompressedSize,
                                         const kavren_TStreamInput* compressedStream, kavren_StreamPos_t begin,
                                         kavren_StreamPos_t end);
// Closes the handle if one is open; false when the plugin's close fails.
kavren_BOOL close_compressed_stream_as_uncompressed(TDecompressInputStream* stream);

// ---- covers (cover_readers.cpp)

// Positions of a cover from its three stored integers, relative to the previous cover's ends; false
// when the cover's positions or ends would not fit in 64 bits.
kavren_BOOL _cover_fromDeltas(kavren_TCover* out_cover, kavren_StreamPos_t lastOldEnd, kavren_StreamPos_t lastNewEnd,
                              kavren_StreamPos_t oldDelta, kavren_BOOL isOldBackward, kavren_StreamPos_t newDelta,
                              kavren_StreamPos_t length);
inline bool _isCoverInside(const kavren_TCover& cover, kavren_StreamPos_t oldSize, kavren_StreamPos_t newSize) {
    return _isRangeIn(cover.oldPos, cover.length, oldSize) && _isRangeIn(cover.newPos, cover.length, newSize);
}

// Iterator over the cover bytes of the steps of a single compressed diff; the positions run on
// across steps, only the byte range is replaced per step.
struct sspatch_covers {
    const kavren_byte* coverBytes;
    const kavren_byte* coverBytesEnd;
    kavren_StreamPos_t lastOldEnd;
    kavren_StreamPos_t lastNewEnd;
    kavren_TCover cover;
};
void sspatch_covers_init(sspatch_covers* covers);
void sspatch_covers_setCoversBuf(sspatch_covers* covers, const kavren_byte* coverBytes, const kavren_byte* coverBytesEnd);
inline bool sspatch_covers_isFinish(const sspatch_covers* covers) { return covers->coverBytes == covers->coverBytesEnd; }
// Decodes the next cover into covers->cover.
kavren_BOOL sspatch_covers_nextCover(sspatch_covers* covers);

// A source of covers for the compressed diff patcher.
struct TCoversReader {
    kavren_StreamPos_t (*leaveCoverCount)(const TCoversReader* covers);
    kavren_BOOL (*read_cover)(TCoversReader* covers, kavren_TCover* out_cover);
    kavren_BOOL (*is_finish)(const TCoversReader* covers);
    kavren_BOOL (*close)(TCoversReader* covers);
};

// Covers decoded from the covers section of a compressed diff, stored plain or compressed.
struct TStreamCoversReader {
    TCoversReader base;
    kavren_StreamPos_t leaveCount;
    kavren_StreamPos_t lastOldEnd;
    kavren_StreamPos_t lastNewEnd;
    TStreamCacheClip clip;
    TDecompressInputStream decompressStream;
};
// Opens the reader on the covers section at *inout_pos and advances the position past it; the
// reader can be closed whether this succeeded or not.
kavren_BOOL TStreamCoversReader_open(TStreamCoversReader* reader, const _TDiffZHead* head,
                                     const kavren_TStreamInput* compressedDiff, kavren_StreamPos_t* inout_pos,
                                     kavren_TDecompress* decompressPlugin, kavren_byte* cacheBuf, kavren_size_t cacheSize);

// Covers as records with 32-bit fields when both data sizes are below 2^32, else 64-bit fields;
// each record also holds the offset of its bytes in an old-data cache.
struct TCoverRecords {
    kavren_byte* data;
    kavren_size_t count;
    kavren_BOOL is32;
};
struct TCacheCover {
    kavren_StreamPos_t oldPos;
    kavren_StreamPos_t newPos;
    kavren_StreamPos_t length;
    kavren_StreamPos_t cachePos;
};
inline kavren_BOOL _coverRecords_is32(kavren_StreamPos_t oldSize, kavren_StreamPos_t newSize) {
    return (oldSize >> 32) == 0 && (newSize >> 32) == 0;
}
kavren_size_t _coverRecords_recordSize(kavren_BOOL is32);
void _coverRecords_get(const TCoverRecords* records, kavren_size_t index, TCacheCover* out_cover);
// The values must fit the record width (covers inside data of the sizes that chose it).
void _coverRecords_set(TCoverRecords* records, kavren_size_t index, const TCacheCover& cover);
void _coverRecords_sortByOld(TCoverRecords* records);
// Back into the covers' own order, by newPos.
void _coverRecords_sortByNew(TCoverRecords* records);

// The in-memory cover array of the compressed diff patcher.
struct TArrayCoversReader {
    TCoversReader base;
    TCoverRecords records;
    kavren_size_t cur_index;
};
void TArrayCoversReader_init(TArrayCoversReader* reader, const TCoverRecords& records);

// ---- old-data caches (old_cache.cpp)

constexpr kavren_size_t _kMemForReadOldSize = 131072;  // read buffer of the loader
constexpr kavren_StreamPos_t _kMaxCachedLen_min = 32768;

// Reads the whole old data into the top of [*inout_cache, *inout_cacheEnd) when it fits with
// kKeepSize bytes to spare, and replaces *inout_oldData by a memory stream over it; the block then
// shrinks to the space left between. False when it does not fit, or when the read failed
// (*out_isReadError set).
kavren_BOOL _patch_cache_all_old(const kavren_TStreamInput** inout_oldData, kavren_size_t kKeepSize,
                                 kavren_byte** inout_cache, kavren_byte** inout_cacheEnd, kavren_BOOL* out_isReadError);

// An input stream of old data that serves reads following a list of cover records in order: the
// bytes of cached records from memory, the others from the real old stream.
struct TOldCacheStream {
    kavren_TStreamInput stream;
    const kavren_TStreamInput* oldStream;
    TCoverRecords records;
    kavren_size_t cur_index;  // next record to serve
    kavren_StreamPos_t maxCachedLen;  // records of length 1 to maxCachedLen are cached
    kavren_StreamPos_t readPos;  // next expected old position inside the current record
    kavren_StreamPos_t readPosEnd;  // the current record's old end
    kavren_BOOL isCachedCover;
    const kavren_byte* caches;  // cached bytes of the records still to serve
    const kavren_byte* cachesEnd;
    // Loads the next batch of records when the current one is used up; null when there is none.
    kavren_BOOL (*nextBatch)(TOldCacheStream* cache);
};
void _cache_old_stream_init(TOldCacheStream* cache, const kavren_TStreamInput* oldStream, const TCoverRecords& records);
inline bool _cache_old_isCached(const TCacheCover& cover, kavren_StreamPos_t maxCachedLen) {
    return cover.length > 0 && cover.length <= maxCachedLen;
}
kavren_BOOL _cache_old_StreamInput_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                        kavren_byte* out_data, kavren_byte* out_data_end);

// The longest cached length for which the cached records' lengths sum to at most memSize: the
// longest lengths are left out first.
kavren_StreamPos_t _cache_old_maxCachedLen(const TCoverRecords* records, kavren_StreamPos_t memSize);
struct TCacheOldPlan {
    kavren_StreamPos_t sumCacheLen;
    kavren_size_t cachedCount;
    kavren_StreamPos_t rangeBegin;  // old range holding every cached record
    kavren_StreamPos_t rangeEnd;
};
// Gives every cached record its offset, in record order, and sums up the plan.
void _cache_old_assignOffsets(TCoverRecords* records, kavren_StreamPos_t maxCachedLen, TCacheOldPlan* out_plan);
// Fills caches with the old bytes of every cached record, reading the old range in ordered,
// 4096-aligned pieces into a buffer taken from [caches + sumCacheLen, memEnd).
kavren_BOOL _cache_old_load(TCoverRecords* records, kavren_StreamPos_t maxCachedLen, const TCacheOldPlan& plan,
                            kavren_byte* caches, kavren_byte* memEnd, const kavren_TStreamInput* oldStream);

// The step cache of the single-stream patcher: per step it pre-loads the old bytes of the step's
// covers, batch by batch.
struct TStepCacheOld {
    TOldCacheStream base;
    sspatch_covers covers;  // its own iterator over the step's cover bytes
    kavren_BOOL isHaveACover;  // covers.cover did not fit into the previous batch
    kavren_StreamPos_t sumCacheLen;
    kavren_StreamPos_t newSize;
    kavren_byte* recordsBegin;
    kavren_byte* limit;  // end of records and cached bytes
    kavren_byte* memEnd;
};
// The size of the step cache for a region of memSize bytes, or 0 when it is too small.
kavren_size_t _patch_step_cache_old_canUsedSize(kavren_StreamPos_t stepMemSize, kavren_size_t keepSize,
                                                kavren_size_t memSize);
// Places the cache at mem (aligned, at least 2 * _kMemForReadOldSize bytes) and puts its stream in
// place of *inout_oldData.
TStepCacheOld* _patch_step_cache_old(const kavren_TStreamInput** inout_oldData, kavren_StreamPos_t newSize,
                                     kavren_byte* mem, kavren_byte* memEnd);
kavren_BOOL _patch_step_cache_old_onStepCovers(TStepCacheOld* cache, const kavren_byte* covers,
                                               const kavren_byte* coversEnd);
kavren_BOOL _patch_step_cache_old_update(TStepCacheOld* cache);
kavren_BOOL _step_cache_old_addCover(TStepCacheOld* cache, const kavren_TCover& cover);

// ---- compressed diff patcher (patch_compressed.cpp)

// Sets up the reader of one section at *inout_pos and advances the position past it.
kavren_BOOL getStreamClip(TStreamCacheClip* clip, TDecompressInputStream* decompressStream, kavren_StreamPos_t plainSize,
                          kavren_StreamPos_t storedSize, const kavren_TStreamInput* diffStream,
                          kavren_StreamPos_t* inout_pos, kavren_TDecompress* decompressPlugin, kavren_byte* cacheBuf,
                          kavren_size_t cacheSize);
kavren_BOOL patchByClip(TOutStreamCache* outCache, const kavren_TStreamInput* oldData, TCoversReader* covers,
                        TStreamCacheClip* newBytesReader, TRleByteDecoder* rleDecoder, kavren_byte* temp_cache,
                        kavren_size_t cacheSize);
// Prepares the caches of patch_decompress_with_cache in [*inout_cache, *inout_cacheEnd): whole old
// data, or a cover array (*out_covers) with an old-data cache, or nothing; the block shrinks to
// what is left for the section caches. *out_isReadError reports a failure that fails the patch.
void _patch_cache(TCoversReader** out_covers, const kavren_TStreamInput** inout_oldData,
                  kavren_StreamPos_t newDataSize, const kavren_TStreamInput* compressedDiff,
                  kavren_TDecompress* decompressPlugin, kavren_byte** inout_cache, kavren_byte** inout_cacheEnd,
                  kavren_BOOL* out_isReadError);
kavren_BOOL _patch_decompress_cache(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                    const kavren_TStreamInput* compressedDiff, kavren_TDecompress* decompressPlugin,
                                    TCoversReader* coversCache, kavren_byte* temp_cache, kavren_byte* temp_cacheEnd);

// ---- single-stream patcher (patch_single_stream.cpp)

// The reader between the caller's diff stream and the patcher: it reads the diff stream forward
// only and serves re-reads of the last 4096 bytes from memory.
struct TDiffToSingleStream {
    kavren_TStreamInput base;
    const kavren_TStreamInput* diffStream;
    kavren_StreamPos_t readEndPos;  // just after the furthest byte read
    kavren_size_t cachedBegin;  // start of the valid bytes in buf; kavren_kStreamCacheSize: none
    kavren_byte buf[kavren_kStreamCacheSize];
};
void TDiffToSingleStream_init(TDiffToSingleStream* reader, const kavren_TStreamInput* diffStream);

kavren_BOOL _patch_single_compressed_diff_mt(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                             const kavren_TStreamInput* diffStream, kavren_StreamPos_t diffDataPos,
                                             kavren_StreamPos_t uncompressedSize, kavren_StreamPos_t compressedSize,
                                             kavren_TDecompress* decompressPlugin, kavren_StreamPos_t coverCount,
                                             kavren_StreamPos_t stepMemSize, kavren_byte* temp_cache,
                                             kavren_byte* temp_cacheEnd, sspatch_coversListener* coversListener,
                                             size_t threadNum);
// Patches from the plain payload at [diffData_pos, diffData_posEnd) of uncompressedDiffData.
kavren_BOOL patch_single_stream_diff(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                     const kavren_TStreamInput* uncompressedDiffData, kavren_StreamPos_t diffData_pos,
                                     kavren_StreamPos_t diffData_posEnd, kavren_StreamPos_t coverCount,
                                     kavren_StreamPos_t stepMemSize, kavren_byte* temp_cache, kavren_byte* temp_cacheEnd,
                                     sspatch_coversListener* coversListener);

#endif
