// patch_compressed.cpp: the compressed diff patcher. The four sections of a compressed diff (covers,
// run-length control, run-length code, new bytes) are read side by side, each through its own
// cached reader and, when stored compressed, its own decompression handle.
#include "patch_compressed.h"

#include <algorithm>

#include "diff_bounds.h"
#include "old_block_cache.h"
#include "old_preload.h"

// A section reader must hold a header string or a packed integer whole.
static const kavren_size_t kMinSectionCacheSize = kavren_kMaxPluginTypeLength + 1;
static const kavren_size_t kSectionCacheCount = kavren_kCompressedPatchCachesSize / kavren_kStreamCacheSize;
static const kavren_size_t kPatchCacheSize = kavren_kCompressedPatchCachesSize;

// Copies length literal new bytes to the output and skips their places in the difference stream.
static kavren_BOOL _patch_copyNewBytes(TOutStreamCache* outCache, TStreamCacheClip* newBytesReader,
                                       TRleByteDecoder* rleDecoder, kavren_StreamPos_t length,
                                       kavren_TPatchReason* reason) {
    kavren_BOOL isReadFailure;
    if (!_TOutStreamCache_copyFromClip(outCache, newBytesReader, length, &isReadFailure))
        return kavren_patchFail(reason,
                                isReadFailure ? kavren_kPatchPayloadReadFailed : kavren_kPatchOutputWriteFailed);
    if (!_TRleByteDecoder_decodeSkip(rleDecoder, length)) return kavren_patchFail(reason, kavren_kPatchRleInvalid);
    return kavren_TRUE;
}

// Writes the cover's new bytes: old bytes plus the decoded differences, in chunks of the buffer.
static kavren_BOOL _patch_coverBytes(TOutStreamCache* outCache, const kavren_TStreamInput* oldData,
                                     const kavren_TCover& cover, TRleByteDecoder* rleDecoder, kavren_byte* buf,
                                     kavren_size_t bufSize, kavren_TPatchReason* reason) {
    for (kavren_StreamPos_t done = 0; done < cover.length;) {
        const kavren_size_t n = (kavren_size_t)std::min(cover.length - done, (kavren_StreamPos_t)bufSize);
        const kavren_StreamPos_t oldPos = cover.oldPos + done;
        if (!oldData->read(oldData, oldPos, buf, buf + n)) return kavren_patchFail(reason, kavren_kPatchOldReadFailed);
        if (!_TRleByteDecoder_decodeAdd(rleDecoder, buf, n)) return kavren_patchFail(reason, kavren_kPatchRleInvalid);
        if (!_TOutStreamCache_write(outCache, buf, n)) return kavren_patchFail(reason, kavren_kPatchOutputWriteFailed);
        done += n;
    }
    return kavren_TRUE;
}

kavren_BOOL patchByClip(TOutStreamCache* outCache, const kavren_TStreamInput* oldData, TCoversReader* covers,
                        TStreamCacheClip* newBytesReader, TRleByteDecoder* rleDecoder, kavren_byte* temp_cache,
                        kavren_size_t cacheSize, kavren_TPatchReason* reason) {
    if (cacheSize < kavren_kMaxPackedUIntBytes) return kavren_patchFail(reason, kavren_kPatchWorkingMemoryTooSmall);
    const kavren_StreamPos_t newDataSize = outCache->dstStream->streamSize;
    const kavren_StreamPos_t oldSize = oldData->streamSize;
    kavren_StreamPos_t newPosBack = 0;
    const kavren_StreamPos_t coverCount = covers->leaveCoverCount(covers);
    for (kavren_StreamPos_t i = 0; i < coverCount; ++i) {
        kavren_TCover cover;
        if (!covers->read_cover(covers, &cover)) return kavren_patchFail(reason, kavren_kPatchCoverInvalid);
        if (cover.newPos < newPosBack || !kavren_isCoverInside(cover, oldSize, newDataSize))
            return kavren_patchFail(reason, kavren_kPatchCoverOutOfRange);
        // Every cover but a closing one yields new bytes, so the loop runs no longer than the output
        // it writes, whatever count the header declares.
        if (cover.length == 0 && i + 1 != coverCount) return kavren_patchFail(reason, kavren_kPatchEmptyCoverNotLast);
        if (newPosBack < cover.newPos &&
            !_patch_copyNewBytes(outCache, newBytesReader, rleDecoder, cover.newPos - newPosBack, reason))
            return kavren_FALSE;
        if (!_patch_coverBytes(outCache, oldData, cover, rleDecoder, temp_cache, cacheSize, reason))
            return kavren_FALSE;
        newPosBack = cover.newPos + cover.length;
    }
    // Every cover lies inside the new data, so what is left after the last one is literal.
    if (newPosBack < newDataSize &&
        !_patch_copyNewBytes(outCache, newBytesReader, rleDecoder, newDataSize - newPosBack, reason))
        return kavren_FALSE;
    if (!_TOutStreamCache_flush(outCache)) return kavren_patchFail(reason, kavren_kPatchOutputWriteFailed);
    if (outCache->writeToPos != newDataSize) return kavren_patchFail(reason, kavren_kPatchOutputIncomplete);
    if (!_TRleByteDecoder_isFinish(rleDecoder) || !covers->is_finish(covers) ||
        !_TStreamCacheClip_isFinish(newBytesReader))
        return kavren_patchFail(reason, kavren_kPatchDataLeftOver);
    return kavren_TRUE;
}

// With a plugin, it must decode the diff's type whenever a section is compressed; without one, no
// section may be.
static kavren_BOOL _isPluginUsable(const kavren_compressedDiffInfo& info, kavren_TDecompress* decompressPlugin) {
    if (!decompressPlugin) return info.compressedCount == 0;
    // The plugin is not asked about the type when no section is compressed, so a plugin for
    // another type does no harm to a plain diff.
    return info.compressedCount == 0 || decompressPlugin->canOpen(info.compressType);
}

// Reads the header and checks it against the streams, the plugin and the bounds of diff_bounds.h.
static kavren_BOOL _readCheckedHead(kavren_compressedDiffInfo* info, kavren_TDiffZHead* head,
                                    const kavren_TStreamInput* compressedDiff, kavren_StreamPos_t oldSize,
                                    kavren_StreamPos_t newSize, kavren_TDecompress* decompressPlugin,
                                    kavren_TPatchReason* reason) {
    if (!read_diffz_head(info, head, compressedDiff)) return kavren_patchFail(reason, kavren_kPatchHeaderInvalid);
    if (oldSize != info->oldDataSize) return kavren_patchFail(reason, kavren_kPatchOldSizeMismatch);
    if (newSize != info->newDataSize) return kavren_patchFail(reason, kavren_kPatchOutputSizeMismatch);
    if (!_isPluginUsable(*info, decompressPlugin)) return kavren_patchFail(reason, kavren_kPatchDecompressorMissing);
    return kavren_compressedDiff_checkBounds(*info, *head, reason);
}

kavren_BOOL _patch_decompress_cache(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                    const kavren_TStreamInput* compressedDiff, kavren_TDecompress* decompressPlugin,
                                    TCoversReader* coversCache, kavren_byte* temp_cache, kavren_byte* temp_cacheEnd,
                                    kavren_TPatchReason* reason) {
    const kavren_size_t C = (kavren_size_t)(temp_cacheEnd - temp_cache) / (coversCache ? 5 : kSectionCacheCount);
    if (C < kMinSectionCacheSize) return kavren_patchFail(reason, kavren_kPatchWorkingMemoryTooSmall);
    kavren_compressedDiffInfo info;
    kavren_TDiffZHead head;
    if (!_readCheckedHead(&info, &head, compressedDiff, oldData->streamSize, out_newData->streamSize, decompressPlugin,
                          reason))
        return kavren_FALSE;

    TDecompressInputStream sectionStreams[3];
    for (TDecompressInputStream& stream : sectionStreams) TDecompressInputStream_init(&stream);
    TStreamCoversReader streamCovers;
    TDecompressInputStream_init(&streamCovers.decompressStream);
    TCoversReader* covers = coversCache;
    kavren_StreamPos_t pos = head.headEndPos;
    kavren_BOOL isOk;
    if (coversCache) {
        kavren_StreamPos_t coversLength;
        isOk = kavren_sectionLength(pos, head.coversSize, head.coversStoredSize, compressedDiff, &coversLength) ||
               kavren_patchFail(reason, kavren_kPatchPayloadOutsideDiff);
        pos += isOk ? coversLength : 0;
    } else {
        isOk = TStreamCoversReader_open(&streamCovers, &head, compressedDiff, &pos, decompressPlugin,
                                        temp_cache + 5 * C, C, reason);
        covers = &streamCovers.base;
    }
    TStreamCacheClip ctrlClip, codeClip, newBytesClip;
    isOk = isOk &&
           getStreamClip(&ctrlClip, &sectionStreams[0], head.rleCtrlSize, head.rleCtrlStoredSize, compressedDiff, &pos,
                         decompressPlugin, temp_cache, C, reason) &&
           getStreamClip(&codeClip, &sectionStreams[1], head.rleCodeSize, head.rleCodeStoredSize, compressedDiff, &pos,
                         decompressPlugin, temp_cache + C, C, reason) &&
           getStreamClip(&newBytesClip, &sectionStreams[2], head.newDataDiffSize, head.newDataDiffStoredSize,
                         compressedDiff, &pos, decompressPlugin, temp_cache + 2 * C, C, reason) &&
           (pos == compressedDiff->streamSize || kavren_patchFail(reason, kavren_kPatchSectionsNotAtDiffEnd));
    if (isOk) {
        TOutStreamCache outCache;
        _TOutStreamCache_init(&outCache, out_newData, temp_cache + 3 * C, C);
        TRleByteDecoder rleDecoder;
        _TRleByteDecoder_init(&rleDecoder, &ctrlClip, &codeClip);
        isOk = patchByClip(&outCache, oldData, covers, &newBytesClip, &rleDecoder, temp_cache + 4 * C, C, reason);
    }
    for (TDecompressInputStream& stream : sectionStreams)
        if (!close_compressed_stream_as_uncompressed(&stream))
            isOk = kavren_patchFail(reason, kavren_kPatchDecompressorCloseFailed);
    if (!close_compressed_stream_as_uncompressed(&streamCovers.decompressStream))
        isOk = kavren_patchFail(reason, kavren_kPatchDecompressorCloseFailed);
    return isOk;
}

// Runs a patcher with the caller's reason slot, or one of its own when the caller keeps none.
template <class TPatch>
static kavren_BOOL _withReason(kavren_TPatchReason* out_reason, TPatch patch) {
    // With a local slot the patchers can always be given a valid pointer and need no null test of
    // their own.
    kavren_TPatchReason ignored = kavren_kPatchOk;
    return patch(out_reason ? out_reason : &ignored);
}

kavren_BOOL patch_decompress(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                             const kavren_TStreamInput* compressedDiff, kavren_TDecompress* decompressPlugin,
                             kavren_TPatchReason* out_reason) {
    // Passing nullptr for the covers reader below selects the layout with six areas, which matches
    // this size.
    kavren_byte cache[kPatchCacheSize];
    return _withReason(out_reason, [&](kavren_TPatchReason* reason) {
        return _patch_decompress_cache(out_newData, oldData, compressedDiff, decompressPlugin, nullptr, cache,
                                       cache + sizeof(cache), reason);
    });
}

// ---- the caches of patch_decompress_with_cache

static const kavren_size_t kMinCoverCacheBlockSize = kSectionCacheCount * 131072;
// Together with the block minimum of 786432 bytes this asks for at least 3932160 bytes before
// covers are held in memory.
static const kavren_size_t kMinCoverCacheExtraSize = 3145728;
static const kavren_size_t kStreamCoversCacheSize = 65536;
// 393216 bytes that _patch_cache_old keeps free of cached old bytes, so that the section caches
// still find room behind them.
static const kavren_size_t kSectionCachesReserve = kSectionCacheCount * 65536;

// Reads all covers into the array, checking each against the data sizes (the records may hold only
// 32 bits), and then requires the covers section to be used up.
static kavren_BOOL _readCoverArray(TStreamCoversReader* reader, TCoverRecords* records, kavren_StreamPos_t oldSize,
                                   kavren_StreamPos_t newSize, kavren_TPatchReason* reason) {
    for (kavren_size_t i = 0; i < records->count; ++i) {
        kavren_TCover cover;
        if (!reader->base.read_cover(&reader->base, &cover)) return kavren_patchFail(reason, kavren_kPatchCoverInvalid);
        if (!kavren_isCoverInside(cover, oldSize, newSize))
            return kavren_patchFail(reason, kavren_kPatchCoverOutOfRange);
        kavren_coverRecords_set(records, i, TCacheCover{cover.oldPos, cover.newPos, cover.length, 0});
    }
    return reader->base.is_finish(&reader->base) || kavren_patchFail(reason, kavren_kPatchDataLeftOver);
}

// Puts an old-data cache over the cover array into [mem, memEnd) when it pays; returns false only
// when loading failed. On success *inout_cache is the end of the cached bytes.
static kavren_BOOL _patch_cache_old(TCoverRecords* records, const kavren_TStreamInput** inout_oldData,
                                    kavren_byte** inout_cache, kavren_byte* memEnd) {
    kavren_byte* const mem = *inout_cache;
    if ((kavren_size_t)(memEnd - mem) <= kSectionCachesReserve) return kavren_TRUE;
    TOldCacheStream* cache = (TOldCacheStream*)kavren_alignUp(mem, kavren_kBlockAlign);
    kavren_byte* const caches = (kavren_byte*)(cache + 1);
    kavren_byte* const reserve = memEnd - kSectionCachesReserve;
    if (caches >= reserve) return kavren_TRUE;
    const kavren_StreamPos_t maxCachedLen = _cache_old_maxCachedLen(records, (kavren_size_t)(reserve - caches));
    if (maxCachedLen == 0) return kavren_TRUE;
    TCacheOldPlan plan;
    _cache_old_assignOffsets(records, maxCachedLen, &plan);
    if (plan.cachedCount < records->count / 8 + 1 || plan.sumCacheLen == 0) return kavren_TRUE;
    if (!_cache_old_load(records, maxCachedLen, plan, caches, memEnd, *inout_oldData)) return kavren_FALSE;
    _cache_old_stream_init(cache, *inout_oldData, *records);
    cache->maxCachedLen = maxCachedLen;
    cache->caches = caches;
    cache->cachesEnd = caches + plan.sumCacheLen;
    *inout_oldData = &cache->stream;
    *inout_cache = caches + plan.sumCacheLen;
    return kavren_TRUE;
}

// A block too small for the cover array still serves short old reads from old-data blocks, leaving
// the six section caches their minimum at the block's end.
static void _patch_cache_oldBlocks(const kavren_TStreamInput** inout_oldData, kavren_byte** inout_cache,
                                   kavren_byte* cacheEnd) {
    if ((kavren_size_t)(cacheEnd - *inout_cache) < kPatchCacheSize + kavren_oldBlockCache_minMemSize()) return;
    kavren_byte* const sectionCaches = cacheEnd - kPatchCacheSize;
    *inout_oldData = &_oldBlockCache_init(*inout_oldData, *inout_cache, sectionCaches)->stream;
    *inout_cache = sectionCaches;
}

kavren_BOOL _patch_cache(TCoversReader** out_covers, const kavren_TStreamInput** inout_oldData,
                         kavren_StreamPos_t newDataSize, const kavren_TStreamInput* compressedDiff,
                         kavren_TDecompress* decompressPlugin, kavren_byte** inout_cache, kavren_byte** inout_cacheEnd,
                         kavren_TPatchReason* reason) {
    *out_covers = nullptr;
    kavren_BOOL isReadError;
    if (_patch_cache_all_old(inout_oldData, kPatchCacheSize, inout_cache, inout_cacheEnd, &isReadError))
        return kavren_TRUE;
    if (isReadError) return kavren_patchFail(reason, kavren_kPatchOldReadFailed);
    kavren_byte* const cache = *inout_cache;
    kavren_byte* const cacheEnd = *inout_cacheEnd;
    const kavren_StreamPos_t oldSize = (*inout_oldData)->streamSize;
    const kavren_StreamPos_t minSize =
        std::max(oldSize / 16 + kMinCoverCacheBlockSize,
                 (kavren_StreamPos_t)(kMinCoverCacheBlockSize + kMinCoverCacheExtraSize));
    if ((kavren_size_t)(cacheEnd - cache) < minSize) {
        _patch_cache_oldBlocks(inout_oldData, inout_cache, cacheEnd);
        return kavren_TRUE;
    }

    kavren_compressedDiffInfo info;
    kavren_TDiffZHead head;
    if (!_readCheckedHead(&info, &head, compressedDiff, oldSize, newDataSize, decompressPlugin, reason))
        return kavren_FALSE;

    // The streaming covers reader at the top of the block, its cache reaching to the block end.
    kavren_byte* const readerMem =
        kavren_alignDown(cacheEnd - kStreamCoversCacheSize - sizeof(TStreamCoversReader), kavren_kBlockAlign);
    TStreamCoversReader* reader = (TStreamCoversReader*)readerMem;
    kavren_byte* const readerCache = readerMem + sizeof(TStreamCoversReader);
    kavren_StreamPos_t pos = head.headEndPos;
    if (!TStreamCoversReader_open(reader, &head, compressedDiff, &pos, decompressPlugin, readerCache,
                                  (kavren_size_t)(cacheEnd - readerCache), reason)) {
        reader->base.close(&reader->base);
        return kavren_FALSE;
    }

    // The cover array from the block start, up to a limit that leaves room below the reader.
    TArrayCoversReader* array = (TArrayCoversReader*)kavren_alignUp(cache, kavren_kBlockAlign);
    TCoverRecords records;
    records.data = kavren_alignUp((kavren_byte*)(array + 1), kavren_kBlockAlign);
    records.is32 = kavren_coverRecords_is32(oldSize, newDataSize);
    const kavren_size_t recordSize = kavren_coverRecords_recordSize(records.is32);
    kavren_byte* const arrayLimit = readerMem - kStreamCoversCacheSize;
    if (records.data > arrayLimit || head.coverCount > (kavren_size_t)(arrayLimit - records.data) / recordSize) {
        *out_covers = &reader->base;
        *inout_cacheEnd = readerMem;
        return kavren_TRUE;
    }
    records.count = (kavren_size_t)head.coverCount;
    const kavren_BOOL isRead = _readCoverArray(reader, &records, oldSize, newDataSize, reason);
    if (!reader->base.close(&reader->base)) return kavren_patchFail(reason, kavren_kPatchDecompressorCloseFailed);
    if (!isRead) return kavren_FALSE;
    TArrayCoversReader_init(array, records);
    *out_covers = &array->base;
    kavren_byte* rest = records.data + records.count * recordSize;
    if (!_patch_cache_old(&array->records, inout_oldData, &rest, cacheEnd))
        return kavren_patchFail(reason, kavren_kPatchOldReadFailed);
    *inout_cache = rest;
    return kavren_TRUE;
}

kavren_BOOL patch_decompress_with_cache(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                        const kavren_TStreamInput* compressedDiff, kavren_TDecompress* decompressPlugin,
                                        kavren_byte* temp_cache, kavren_byte* temp_cacheEnd,
                                        kavren_TPatchReason* out_reason) {
    return _withReason(out_reason, [&](kavren_TPatchReason* reason) {
        TCoversReader* coversCache = nullptr;
        kavren_BOOL isOk = _patch_cache(&coversCache, &oldData, out_newData->streamSize, compressedDiff,
                                        decompressPlugin, &temp_cache, &temp_cacheEnd, reason) &&
                           _patch_decompress_cache(out_newData, oldData, compressedDiff, decompressPlugin, coversCache,
                                                   temp_cache, temp_cacheEnd, reason);
        if (coversCache && !coversCache->close(coversCache))
            isOk = kavren_patchFail(reason, kavren_kPatchDecompressorCloseFailed);
        return isOk;
    });
}
