// old_preload.h: the old-data caches of both patchers, each over the caller's block: the whole old
// data read into memory, and the cache that pre-loads the old bytes of the covers about to be
// patched in ordered, 4096-aligned reads (the step cache of the single-stream patcher and the cover
// array cache of the compressed patcher).
#ifndef VORLIX_OLD_PRELOAD_H
#define VORLIX_OLD_PRELOAD_H

#include "cover_readers.h"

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
    kavren_size_t cur_index;          // next record to serve
    kavren_StreamPos_t maxCachedLen;  // records of length 1 to maxCachedLen are cached
    kavren_StreamPos_t readPos;       // next expected old position inside the current record
    kavren_StreamPos_t readPosEnd;    // the current record's old end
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
    sspatch_covers covers;     // its own iterator over the step's cover bytes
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

#endif
