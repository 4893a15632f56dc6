// old_preload.cpp: the old-data caches of both patchers. Reading old data cover by cover means many
// small reads at scattered positions; when the caller's block is large enough, the old data is
// either read whole, or the old bytes of the covers about to be patched are loaded beforehand in
// ordered, 4096-aligned reads and served from memory.
#include "old_preload.h"

#include <algorithm>
#include <cstring>

#include "patch.h"

static const kavren_size_t kReadAlign = 4096;
// A gap in the old data wider than this is skipped by the loader instead of being read.
static const kavren_StreamPos_t kMaxReadGap = 262143;
// Below this position the loader starts reading at 0.
static const kavren_StreamPos_t kMinSkipStartPos = 0x40000;
static const kavren_size_t kMinAlignedReadBufSize = 8192;
static const kavren_StreamPos_t kMaxCachedLen_start = 1048576;

static_assert(kavren_kBlockAlign - 1 + sizeof(kavren_TStreamInput) <= kavren_kWholeOldDataRecordSize,
              "the record of whole old data and its alignment fit the room the patchers announce");

kavren_BOOL _patch_cache_all_old(const kavren_TStreamInput** inout_oldData, kavren_size_t kKeepSize,
                                 kavren_byte** inout_cache, kavren_byte** inout_cacheEnd,
                                 kavren_BOOL* out_isReadError) {
    *out_isReadError = kavren_FALSE;
    const kavren_TStreamInput* oldData = *inout_oldData;
    kavren_byte* const cacheEnd = *inout_cacheEnd;
    kavren_byte* const recordMem = kavren_alignUp(*inout_cache, kavren_kBlockAlign);
    if (recordMem > cacheEnd || (kavren_size_t)(cacheEnd - recordMem) < sizeof(kavren_TStreamInput))
        return kavren_FALSE;
    const kavren_size_t space = (kavren_size_t)(cacheEnd - recordMem) - sizeof(kavren_TStreamInput);
    if (space < kKeepSize || oldData->streamSize > space - kKeepSize) return kavren_FALSE;
    kavren_byte* const oldMem = cacheEnd - (kavren_size_t)oldData->streamSize;
    if (!oldData->read(oldData, 0, oldMem, cacheEnd)) {
        *out_isReadError = kavren_TRUE;
        return kavren_FALSE;
    }
    kavren_TStreamInput* memStream = (kavren_TStreamInput*)recordMem;
    *inout_oldData = mem_as_hStreamInput(memStream, oldMem, cacheEnd);
    *inout_cache = (kavren_byte*)(memStream + 1);
    *inout_cacheEnd = oldMem;
    return kavren_TRUE;
}

// ---- the caching stream

void _cache_old_stream_init(TOldCacheStream* cache, const kavren_TStreamInput* oldStream,
                            const TCoverRecords& records) {
    cache->stream.streamHandle = cache;
    cache->stream.streamSize = oldStream->streamSize;
    cache->stream.read = _cache_old_StreamInput_read;
    cache->oldStream = oldStream;
    cache->records = records;
    cache->cur_index = 0;
    cache->maxCachedLen = 0;
    cache->readPos = 0;
    cache->readPosEnd = 0;
    cache->isCachedCover = kavren_FALSE;
    cache->caches = nullptr;
    cache->cachesEnd = nullptr;
    cache->nextBatch = nullptr;
}

// Moves to the next record with bytes to serve, loading the next batch when the current one is done.
static kavren_BOOL _cache_old_nextRecord(TOldCacheStream* cache) {
    for (;;) {
        if (cache->cur_index == cache->records.count) {
            if (!cache->nextBatch || !cache->nextBatch(cache) || cache->records.count == 0) return kavren_FALSE;
        }
        TCacheCover cover;
        kavren_coverRecords_get(&cache->records, cache->cur_index++, &cover);
        if (cover.length == 0) continue;  // nothing is ever read for it
        cache->readPos = cover.oldPos;
        cache->readPosEnd = cover.oldPos + cover.length;
        cache->isCachedCover = _cache_old_isCached(cover, cache->maxCachedLen);
        return kavren_TRUE;
    }
}

kavren_BOOL _cache_old_StreamInput_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                        kavren_byte* out_data, kavren_byte* out_data_end) {
    TOldCacheStream* cache = (TOldCacheStream*)stream->streamHandle;
    const kavren_size_t length = (kavren_size_t)(out_data_end - out_data);
    if (length == 0) return readFromPos <= stream->streamSize;
    if (cache->readPos == cache->readPosEnd && !_cache_old_nextRecord(cache)) return kavren_FALSE;
    if (readFromPos != cache->readPos || length > cache->readPosEnd - readFromPos) return kavren_FALSE;
    if (cache->isCachedCover) {
        memcpy(out_data, cache->caches, length);
        cache->caches += length;
    } else if (!cache->oldStream->read(cache->oldStream, readFromPos, out_data, out_data_end)) {
        return kavren_FALSE;
    }
    cache->readPos += length;
    return kavren_TRUE;
}

// ---- planning and loading

// The cached records' lengths, with every length above maxCachedLen left out, sum to at most memSize.
static bool _isCachedSumWithin(const TCoverRecords* records, kavren_StreamPos_t maxCachedLen,
                               kavren_StreamPos_t memSize) {
    kavren_StreamPos_t sum = 0;
    for (kavren_size_t i = 0; i < records->count; ++i) {
        TCacheCover cover;
        kavren_coverRecords_get(records, i, &cover);
        if (cover.length > maxCachedLen) continue;
        if (cover.length > memSize - sum) return false;
        sum += cover.length;
    }
    return true;
}

kavren_StreamPos_t _cache_old_maxCachedLen(const TCoverRecords* records, kavren_StreamPos_t memSize) {
    kavren_StreamPos_t maxLength = 0;
    for (kavren_size_t i = 0; i < records->count; ++i) {
        TCacheCover cover;
        kavren_coverRecords_get(records, i, &cover);
        maxLength = std::max(maxLength, cover.length);
    }
    if (_isCachedSumWithin(records, maxLength, memSize)) return maxLength;
    // The sum grows with the limit: search the largest limit that still fits.
    kavren_StreamPos_t fits = 0, exceeds = maxLength;
    while (exceeds - fits > 1) {
        const kavren_StreamPos_t mid = fits + (exceeds - fits) / 2;
        if (_isCachedSumWithin(records, mid, memSize))
            fits = mid;
        else
            exceeds = mid;
    }
    return fits;
}

void _cache_old_assignOffsets(TCoverRecords* records, kavren_StreamPos_t maxCachedLen, TCacheOldPlan* out_plan) {
    out_plan->sumCacheLen = 0;
    out_plan->cachedCount = 0;
    out_plan->rangeBegin = kavren_kNullStreamPos;
    out_plan->rangeEnd = 0;
    for (kavren_size_t i = 0; i < records->count; ++i) {
        TCacheCover cover;
        kavren_coverRecords_get(records, i, &cover);
        if (!_cache_old_isCached(cover, maxCachedLen)) continue;
        cover.cachePos = out_plan->sumCacheLen;
        kavren_coverRecords_set(records, i, cover);
        out_plan->sumCacheLen += cover.length;
        ++out_plan->cachedCount;
        out_plan->rangeBegin = std::min(out_plan->rangeBegin, cover.oldPos);
        out_plan->rangeEnd = std::max(out_plan->rangeEnd, cover.oldPos + cover.length);
    }
}

// The loader's read buffer in [begin, end): page-aligned and at most _kMemForReadOldSize bytes when
// there is room for that, else all of it.
static void _cache_old_readBuffer(kavren_byte* begin, kavren_byte* end, kavren_byte** out_buf,
                                  kavren_size_t* out_size) {
    if ((kavren_size_t)(end - begin) < kMinAlignedReadBufSize) {
        *out_buf = begin;
        *out_size = (kavren_size_t)(end - begin);
        return;
    }
    kavren_byte* const buf = kavren_alignUp(begin, kReadAlign);
    *out_buf = buf;
    *out_size = std::min(_kMemForReadOldSize, (kavren_size_t)(kavren_alignDown(end, kReadAlign) - buf));
}

static inline kavren_StreamPos_t _alignDownPos(kavren_StreamPos_t pos) {
    return pos & ~(kavren_StreamPos_t)(kReadAlign - 1);
}

// Copies the part of every cached record that the bytes [readPos, readEnd) in buf hold; returns where
// the next read starts.
static kavren_StreamPos_t _cache_old_copyRead(const TCoverRecords* records, kavren_StreamPos_t maxCachedLen,
                                              kavren_size_t firstUnfinished, kavren_byte* caches,
                                              const kavren_byte* buf, kavren_StreamPos_t readPos,
                                              kavren_StreamPos_t readEnd) {
    bool isAllBeforeFinished = true;
    for (kavren_size_t i = firstUnfinished; i < records->count; ++i) {
        TCacheCover cover;
        kavren_coverRecords_get(records, i, &cover);
        const kavren_StreamPos_t oldEnd = cover.oldPos + cover.length;
        if (!_cache_old_isCached(cover, maxCachedLen) || oldEnd <= readPos) continue;
        if (cover.oldPos >= readEnd) {
            if (isAllBeforeFinished && cover.oldPos - readEnd > kMaxReadGap) return _alignDownPos(cover.oldPos);
            break;
        }
        const kavren_StreamPos_t copyBegin = std::max(cover.oldPos, readPos);
        const kavren_StreamPos_t copyEnd = std::min(oldEnd, readEnd);
        memcpy(caches + cover.cachePos + (copyBegin - cover.oldPos), buf + (copyBegin - readPos),
               (kavren_size_t)(copyEnd - copyBegin));
        if (oldEnd > readEnd) isAllBeforeFinished = false;
    }
    return readEnd;
}

kavren_BOOL _cache_old_load(TCoverRecords* records, kavren_StreamPos_t maxCachedLen, const TCacheOldPlan& plan,
                            kavren_byte* caches, kavren_byte* memEnd, const kavren_TStreamInput* oldStream) {
    kavren_byte* buf;
    kavren_size_t bufSize;
    _cache_old_readBuffer(caches + plan.sumCacheLen, memEnd, &buf, &bufSize);
    if (bufSize == 0) return kavren_FALSE;
    kavren_coverRecords_sortByOld(records);
    kavren_StreamPos_t readPos = _alignDownPos(plan.rangeBegin);
    if (readPos < kMinSkipStartPos) readPos = 0;
    kavren_size_t firstUnfinished = 0;
    while (readPos < plan.rangeEnd) {
        // Records are sorted by oldPos; those wholly before the read position are done.
        for (; firstUnfinished < records->count; ++firstUnfinished) {
            TCacheCover cover;
            kavren_coverRecords_get(records, firstUnfinished, &cover);
            if (_cache_old_isCached(cover, maxCachedLen) && cover.oldPos + cover.length > readPos) break;
        }
        if (firstUnfinished == records->count) break;
        const kavren_size_t readLen = (kavren_size_t)std::min(plan.rangeEnd - readPos, (kavren_StreamPos_t)bufSize);
        if (!oldStream->read(oldStream, readPos, buf, buf + readLen)) return kavren_FALSE;
        readPos = _cache_old_copyRead(records, maxCachedLen, firstUnfinished, caches, buf, readPos, readPos + readLen);
    }
    kavren_coverRecords_sortByNew(records);
    return kavren_TRUE;
}

// ---- the step cache of the single-stream patcher

kavren_size_t _patch_step_cache_old_canUsedSize(kavren_StreamPos_t stepMemSize, kavren_size_t keepSize,
                                                kavren_size_t memSize) {
    const kavren_StreamPos_t kMinSize = 0x340000;
    if (memSize < stepMemSize || memSize - stepMemSize < keepSize + kMinSize) return 0;
    const kavren_size_t d = memSize - 8 - (kavren_size_t)stepMemSize - keepSize;
    kavren_size_t e = d / ((keepSize + 0x360000) / 4);
    if (e < 4) e = 4;
    return d - ((e - 4) * (keepSize + 0x20000)) / 8;
}

static kavren_BOOL _step_cache_nextBatch(TOldCacheStream* cache) {
    return _patch_step_cache_old_update((TStepCacheOld*)cache);
}

TStepCacheOld* _patch_step_cache_old(const kavren_TStreamInput** inout_oldData, kavren_StreamPos_t newSize,
                                     kavren_byte* mem, kavren_byte* memEnd) {
    TStepCacheOld* cache = (TStepCacheOld*)mem;
    const kavren_TStreamInput* oldData = *inout_oldData;
    TCoverRecords records;
    records.data = kavren_alignUp(mem + sizeof(TStepCacheOld), kavren_kBlockAlign);
    records.count = 0;
    records.is32 = kavren_coverRecords_is32(oldData->streamSize, newSize);
    _cache_old_stream_init(&cache->base, oldData, records);
    cache->base.nextBatch = _step_cache_nextBatch;
    sspatch_covers_init(&cache->covers);
    cache->isHaveACover = kavren_FALSE;
    cache->sumCacheLen = 0;
    cache->newSize = newSize;
    cache->recordsBegin = records.data;
    cache->limit = memEnd - _kMemForReadOldSize;
    cache->memEnd = memEnd;
    *inout_oldData = &cache->base.stream;
    return cache;
}

kavren_BOOL _patch_step_cache_old_onStepCovers(TStepCacheOld* cache, const kavren_byte* covers,
                                               const kavren_byte* coversEnd) {
    if (!sspatch_covers_isFinish(&cache->covers) || cache->isHaveACover) return kavren_FALSE;
    sspatch_covers_setCoversBuf(&cache->covers, covers, coversEnd);
    return _patch_step_cache_old_update(cache);
}

static kavren_size_t _step_cache_space(const TStepCacheOld* cache) {
    return (kavren_size_t)(cache->limit - cache->recordsBegin);
}

static kavren_StreamPos_t _cachedSum(const TCoverRecords* records, kavren_StreamPos_t maxCachedLen) {
    kavren_StreamPos_t sum = 0;
    for (kavren_size_t i = 0; i < records->count; ++i) {
        TCacheCover cover;
        kavren_coverRecords_get(records, i, &cover);
        if (_cache_old_isCached(cover, maxCachedLen)) sum += cover.length;
    }
    return sum;
}

kavren_BOOL _step_cache_old_addCover(TStepCacheOld* cache, const kavren_TCover& cover) {
    TOldCacheStream* base = &cache->base;
    const kavren_size_t recordSize = kavren_coverRecords_recordSize(base->records.is32);
    const kavren_size_t space = _step_cache_space(cache);
    for (;;) {
        const kavren_StreamPos_t need = cover.length <= base->maxCachedLen ? cover.length : 0;
        if ((base->records.count + 1) * recordSize + cache->sumCacheLen + need <= space) {
            const TCacheCover record = {cover.oldPos, cover.newPos, cover.length, 0};
            kavren_coverRecords_set(&base->records, base->records.count++, record);
            cache->sumCacheLen += need;
            return kavren_TRUE;
        }
        if (base->maxCachedLen <= _kMaxCachedLen_min) return kavren_FALSE;
        base->maxCachedLen /= 2;
        cache->sumCacheLen = _cachedSum(&base->records, base->maxCachedLen);
    }
}

// Takes covers from the iterator until one does not fit; every cover with bytes is checked against
// the data sizes first, since the records may hold only 32 bits.
static kavren_BOOL _step_cache_takeCovers(TStepCacheOld* cache) {
    const kavren_StreamPos_t oldSize = cache->base.oldStream->streamSize;
    while (!sspatch_covers_isFinish(&cache->covers)) {
        if (!sspatch_covers_nextCover(&cache->covers)) return kavren_FALSE;
        const kavren_TCover& cover = cache->covers.cover;
        if (cover.length == 0) continue;  // nothing to load; the patcher checks it itself
        if (!kavren_isCoverInside(cover, oldSize, cache->newSize)) return kavren_FALSE;
        if (!_step_cache_old_addCover(cache, cover)) {
            cache->isHaveACover = kavren_TRUE;
            break;
        }
    }
    return kavren_TRUE;
}

kavren_BOOL _patch_step_cache_old_update(TStepCacheOld* cache) {
    TOldCacheStream* base = &cache->base;
    if (base->cur_index != base->records.count || base->readPos != base->readPosEnd || base->caches != base->cachesEnd)
        return kavren_FALSE;
    cache->sumCacheLen = 0;
    base->records.count = 0;
    base->cur_index = 0;
    const kavren_size_t avail = _step_cache_space(cache);
    base->maxCachedLen = kMaxCachedLen_start;
    if (avail <= kMaxCachedLen_start)
        while (base->maxCachedLen >= avail && base->maxCachedLen > _kMaxCachedLen_min) base->maxCachedLen /= 2;
    if (cache->isHaveACover) {
        if (!_step_cache_old_addCover(cache, cache->covers.cover)) return kavren_FALSE;
        cache->isHaveACover = kavren_FALSE;
    }
    if (!_step_cache_takeCovers(cache)) return kavren_FALSE;

    const kavren_size_t recordsSize = base->records.count * kavren_coverRecords_recordSize(base->records.is32);
    base->maxCachedLen = _cache_old_maxCachedLen(&base->records, avail - recordsSize);
    TCacheOldPlan plan;
    _cache_old_assignOffsets(&base->records, base->maxCachedLen, &plan);
    kavren_byte* caches = cache->recordsBegin + recordsSize;
    cache->sumCacheLen = plan.sumCacheLen;
    base->caches = caches;
    base->cachesEnd = caches + plan.sumCacheLen;
    if (plan.sumCacheLen == 0) return kavren_TRUE;
    return _cache_old_load(&base->records, base->maxCachedLen, plan, caches, cache->memEnd, base->oldStream);
}
