// patch_single_stream.cpp: the single-stream patcher. It reads a single compressed diff strictly
// front to back, step by step, in one block of working memory the caller sizes after seeing the
// header: the step buffer, three stream caches and, when there is room, an old-data cache. The
// payload it reads is held to what the output it has written can need (diff_bounds.h).
#include "patch_single_stream.h"

#include <algorithm>
#include <cstring>

#include "decompress_stream.h"
#include "diff_bounds.h"
#include "old_block_cache.h"
#include "old_preload.h"
#include "rle_decode.h"

// Rebuilds the new data from covers, each a range of old bytes plus coded differences, with
// literal bytes from the payload in between. Control runs from the header checks in
// _patch_single_stream, through the choice of plain or compressed payload, to
// patch_single_stream_diff, which divides the working memory and starts the step loop. The loop's
// state sits in one _TSingleStreamPatch that its helpers share. A failed check records its reason
// and returns false up the whole chain.
static const kavren_size_t kLookBehindSize = kavren_kStreamCacheSize;
static const kavren_size_t kCacheCount = 3;
static const kavren_size_t kMinCachesSize = kavren_kSingleStreamPatchCachesSize;
static_assert(kMinCachesSize == kCacheCount * kavren_kStreamCacheSize, "one stream cache for each reader");
// Room the step cache leaves for the three caches.
static const kavren_size_t kStepCacheKeepSize = 0x30000;

// ---- the forward-only diff reader

// Keeps the last bytes read (data, n bytes just read) right-aligned in the look-behind buffer.
static void _diffToSingle_keepBehind(TDiffToSingleStream* self, const kavren_byte* data, kavren_size_t n) {
    // A read longer than the buffer is not kept: cachedBegin at kLookBehindSize means that nothing
    // is held, so a later step back is refused and cannot get stale bytes.
    if (n > kLookBehindSize) {
        self->cachedBegin = kLookBehindSize;
    } else if (n == kLookBehindSize) {
        memcpy(self->buf, data, n);
        self->cachedBegin = 0;
    } else {
        // Held bytes move left by n and the oldest fall off the front. In a buffer of 10 with
        // cachedBegin 4 and n 3, bytes 4 to 9 move to 1 to 6, the new ones fill 7 to 9 and
        // cachedBegin becomes 1.
        const kavren_size_t keepFrom = std::max(self->cachedBegin, n);
        // The two ranges can overlap, which memcpy does not allow.
        memmove(self->buf + keepFrom - n, self->buf + keepFrom, kLookBehindSize - keepFrom);
        memcpy(self->buf + kLookBehindSize - n, data, n);
        self->cachedBegin = self->cachedBegin > n ? self->cachedBegin - n : 0;
    }
}

// Serves a read from the look-behind bytes, from the source, or from both, so that the source is
// never asked to go back. With readEndPos 100, a read of 10 bytes from 96 copies 4 held bytes,
// reads 6 from 100 and leaves readEndPos at 106.
static kavren_BOOL _diffToSingle_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                      kavren_byte* out_data, kavren_byte* out_data_end) {
    TDiffToSingleStream* self = (TDiffToSingleStream*)stream->streamHandle;
    kavren_size_t n = (kavren_size_t)(out_data_end - out_data);
    if (readFromPos < self->readEndPos) {
        const kavren_StreamPos_t back = self->readEndPos - readFromPos;
        // Only kLookBehindSize - cachedBegin bytes are held; with 3 held, a step back of 4 fails.
        if (back > kLookBehindSize - self->cachedBegin) return kavren_FALSE;  // no longer held
        const kavren_size_t len = (kavren_size_t)std::min((kavren_StreamPos_t)n, back);
        // The buffer's end stands for readEndPos, so a position that lies back bytes earlier is
        // found back bytes before that end.
        memcpy(out_data, self->buf + (kLookBehindSize - (kavren_size_t)back), len);
        out_data += len;
        n -= len;
        if (n == 0) return kavren_TRUE;
    } else if (readFromPos > self->readEndPos) {
        // A jump forward: the bytes held no longer end where the next read starts.
        self->cachedBegin = kLookBehindSize;
        self->readEndPos = readFromPos;
    }
    // out_data and n now cover just the part the buffer could not supply. The position and the
    // look-behind bytes change only after the read has succeeded.
    if (!self->diffStream->read(self->diffStream, self->readEndPos, out_data, out_data + n)) return kavren_FALSE;
    self->readEndPos += n;
    _diffToSingle_keepBehind(self, out_data, n);
    return kavren_TRUE;
}

void TDiffToSingleStream_init(TDiffToSingleStream* reader, const kavren_TStreamInput* diffStream) {
    // The handle points at the reader itself, so the reader must stay at this address while base
    // is in use; a copy would still work on the original's state.
    reader->base.streamHandle = reader;
    reader->base.streamSize = diffStream->streamSize;
    reader->base.read = _diffToSingle_read;
    reader->diffStream = diffStream;
    reader->readEndPos = 0;
    reader->cachedBegin = kLookBehindSize;
}

// ---- the step loop

struct _TSingleStreamPatch {
    TStreamCacheClip diffClip;
    TOutStreamCache outCache;
    const kavren_TStreamInput* oldData;
    // Old bytes are read into this buffer, get their differences added in place and are written
    // out from it.
    kavren_byte* oldBuf;
    kavren_size_t oldBufSize;
    kavren_byte* stepBuf;
    // Upper limit for the covers and differences of one step together.
    kavren_StreamPos_t stepMemSize;
    kavren_StreamPos_t newDataSize;
    kavren_StreamPos_t coverCount;
    // Counts down from coverCount; the difference between the two is the number of covers already
    // taken.
    kavren_StreamPos_t leaveCoverCount;
    kavren_StreamPos_t payloadBegin;   // source position of the payload's first byte
    kavren_StreamPos_t bytesPerCover;  // of the payload bound
    sspatch_covers covers;
    TRle0Decoder rle0;
    // Null unless _patch_planOldData chose the step cache.
    TStepCacheOld* stepCache;
    kavren_StreamPos_t writtenOldPos;  // where the new data read back begins in the old data; null: none
    sspatch_coversListener* coversListener;
    // Not null: the public entry puts in a slot of its own when the caller passes none.
    kavren_TPatchReason* reason;
};

// The payload read so far must be what a diff can spend on the output written so far; a payload
// that is not (steps without covers, say) fails here, long before its declared size is read.
static kavren_BOOL _patch_isPayloadWithinOutput(const _TSingleStreamPatch* p) {
    // For a compressed payload this counts decompressed bytes from 0, so the bound applies to the
    // plain payload in both cases.
    const kavren_StreamPos_t read = _TStreamCacheClip_readPosOfSrcStream(&p->diffClip) - p->payloadBegin;
    const kavren_StreamPos_t written = _TOutStreamCache_writtenSize(&p->outCache);
    // Only covers already taken add to the allowance: with 10 declared and 7 left, the bound is
    // computed for 3.
    return read <= kavren_singleDiff_payloadBound(written, p->coverCount - p->leaveCoverCount, p->bytesPerCover);
}

// Reads the next step's header and buffers and starts its covers and differences.
static kavren_BOOL _patch_readStep(_TSingleStreamPatch* p) {
    // Checked before every step, so a run of steps that yield no output is cut off here.
    if (!_patch_isPayloadWithinOutput(p)) return kavren_patchFail(p->reason, kavren_kPatchPayloadOutgrowsOutput);
    kavren_StreamPos_t coverSize, rleSize;
    if (!_TStreamCacheClip_unpackUInt(&p->diffClip, &coverSize) ||
        !_TStreamCacheClip_unpackUInt(&p->diffClip, &rleSize))
        return kavren_patchFail(p->reason, kavren_kPatchPayloadReadFailed);
    // Subtracting avoids a sum that could wrap. With stepMemSize 100 and coverSize 60, an rleSize
    // of 40 passes and 41 is refused. Passing also makes the size casts below lossless, as
    // stepMemSize was checked against the memory block.
    if (coverSize > p->stepMemSize || rleSize > p->stepMemSize - coverSize)
        return kavren_patchFail(p->reason, kavren_kPatchStepExceedsStepMemory);
    sspatch_coversListener* listener = p->coversListener;
    // onStepCoverCount is optional, while onStepCovers is called unchecked below, so a listener
    // must provide it.
    if (listener && listener->onStepCoverCount) listener->onStepCoverCount(listener, p->leaveCoverCount);
    kavren_byte* const coversEnd = p->stepBuf + (kavren_size_t)coverSize;
    kavren_byte* const rleEnd = coversEnd + (kavren_size_t)rleSize;
    // The covers and the differences lie back to back in the payload, so one read fills both parts
    // of the step buffer.
    if (!_TStreamCacheClip_readDataTo(&p->diffClip, p->stepBuf, rleEnd))
        return kavren_patchFail(p->reason, kavren_kPatchPayloadReadFailed);
    if (listener) listener->onStepCovers(listener, p->stepBuf, coversEnd);
    // Must come after the covers have been read and before the first is patched, since the cache
    // loads the old bytes these covers name.
    if (p->stepCache && !_patch_step_cache_old_onStepCovers(p->stepCache, p->stepBuf, coversEnd))
        return kavren_patchFail(p->reason, kavren_kPatchOldReadFailed);
    sspatch_covers_setCoversBuf(&p->covers, p->stepBuf, coversEnd);
    // Set up once per step: the covers of a step draw their differences from one shared sequence,
    // in order. The step buffer is refilled only when the inner loop has used up these covers.
    _rle0_decoder_init(&p->rle0, coversEnd, rleEnd);
    return kavren_TRUE;
}

// Writes the literal new bytes before the current cover, then the cover's bytes.
static kavren_BOOL _patch_cover(_TSingleStreamPatch* p) {
    const kavren_TCover& cover = p->covers.cover;
    // The output never reaches past the new data: each cover starts where the previous one ended
    // plus its literal bytes.
    if (!kavren_isRangeIn(cover.newPos, cover.length, p->newDataSize))
        return kavren_patchFail(p->reason, kavren_kPatchCoverOutOfRange);
    kavren_BOOL isReadFailure;
    // The gap since the previous cover is literal data: with lastNewEnd 100 and newPos 120, 20
    // bytes go straight from the payload to the output.
    if (!_TOutStreamCache_copyFromClip(&p->outCache, &p->diffClip, cover.newPos - p->covers.lastNewEnd, &isReadFailure))
        return kavren_patchFail(p->reason,
                                isReadFailure ? kavren_kPatchPayloadReadFailed : kavren_kPatchOutputWriteFailed);
    // Counted down before the test for an empty cover, so that the final cover sees 0. An empty
    // final cover is how literal bytes after the last real cover get written.
    --p->leaveCoverCount;
    if (cover.length == 0)  // only the final cover may be empty
        return p->leaveCoverCount == 0 || kavren_patchFail(p->reason, kavren_kPatchEmptyCoverNotLast);
    // An empty cover has returned by now, so its oldPos is not checked. When new data is read
    // back, streamSize spans the old and the new data together.
    if (!kavren_isRangeIn(cover.oldPos, cover.length, p->oldData->streamSize))
        return kavren_patchFail(p->reason, kavren_kPatchCoverOutOfRange);
    if (cover.oldPos + cover.length > p->writtenOldPos) {
        // The part of the cover beyond writtenOldPos must already be written. With writtenOldPos
        // 1000, a cover from 1040 to 1060 needs the first 60 new bytes, so newPos must be at least
        // 60.
        if (cover.oldPos + cover.length - p->writtenOldPos > cover.newPos)
            return kavren_patchFail(p->reason, kavren_kPatchCoverReadsUnwritten);
        // Bytes still in the output cache cannot be read back through the written stream, so they
        // must go out before the read below.
        if (!_TOutStreamCache_flush(&p->outCache)) return kavren_patchFail(p->reason, kavren_kPatchOutputWriteFailed);
    }
    // A cover longer than the buffer is patched in pieces: with a buffer of 100, a cover of 250
    // takes pieces of 100, 100 and 50. The difference decoder carries on from one piece to the
    // next.
    for (kavren_StreamPos_t done = 0; done < cover.length;) {
        const kavren_size_t n = (kavren_size_t)std::min(cover.length - done, (kavren_StreamPos_t)p->oldBufSize);
        if (!p->oldData->read(p->oldData, cover.oldPos + done, p->oldBuf, p->oldBuf + n))
            return kavren_patchFail(p->reason, kavren_kPatchOldReadFailed);
        if (!_rle0_decoder_add(&p->rle0, p->oldBuf, n)) return kavren_patchFail(p->reason, kavren_kPatchRleInvalid);
        if (!_TOutStreamCache_write(&p->outCache, p->oldBuf, n))
            return kavren_patchFail(p->reason, kavren_kPatchOutputWriteFailed);
        done += n;
    }
    return kavren_TRUE;
}

static kavren_BOOL _patch_single_stream_loop(_TSingleStreamPatch* p) {
    // Driven by the declared cover count and not by the payload's end. With a count of 0 no step
    // is read, and the checks at the end then accept only an empty output and an empty payload.
    while (p->leaveCoverCount > 0) {
        if (!_patch_readStep(p)) return kavren_FALSE;
        while (!sspatch_covers_isFinish(&p->covers)) {
            // A step may hold more covers than are left; without this check the unsigned count
            // would wrap below 0 in _patch_cover.
            if (p->leaveCoverCount == 0) return kavren_patchFail(p->reason, kavren_kPatchMoreCoversThanDeclared);
            if (!sspatch_covers_nextCover(&p->covers)) return kavren_patchFail(p->reason, kavren_kPatchCoverInvalid);
            if (!_patch_cover(p)) return kavren_FALSE;
        }
    }
    sspatch_coversListener* listener = p->coversListener;
    if (listener) {
        // A count of 0 and a pair of null pointers tell the listener that no further step follows.
        // This happens before the final flush, so it does not mean that the patch succeeded.
        if (listener->onStepCoverCount) listener->onStepCoverCount(listener, 0);
        listener->onStepCovers(listener, nullptr, nullptr);
    }
    // The last bytes may still be in the cache, so writeToPos can be compared with the full size
    // only after this.
    if (!_TOutStreamCache_flush(&p->outCache)) return kavren_patchFail(p->reason, kavren_kPatchOutputWriteFailed);
    if (p->outCache.writeToPos != p->newDataSize) return kavren_patchFail(p->reason, kavren_kPatchOutputIncomplete);
    return _TStreamCacheClip_leaveSize(&p->diffClip) == 0 || kavren_patchFail(p->reason, kavren_kPatchDataLeftOver);
}

// ---- memory plan

// Old data larger than the region, and a region too small for the step cache, may still hold a cache
// of old-data blocks beside three caches of the minimum size.
static const kavren_size_t kMinOldBlocksRegionSize = 2 * 65536;

// Chooses how old data is read: whole from memory, through the step cache, through a cache of
// old-data blocks, or directly; [*inout_begin, end) shrinks to what is left for the three caches.
// Where the new data is read back (isReadingWritten), not through the step cache: it loads a step's
// old bytes before the step's first cover is patched.
static kavren_BOOL _patch_planOldData(_TSingleStreamPatch* p, kavren_StreamPos_t newSize, bool isReadingWritten,
                                      kavren_byte** inout_begin, kavren_byte** inout_end) {
    kavren_BOOL isReadError;
    // Tried first, as it needs no further reads of the old stream. It must leave kMinCachesSize
    // bytes for the three caches; false without a read error just means that the next choice is
    // tried.
    if (_patch_cache_all_old(&p->oldData, kMinCachesSize, inout_begin, inout_end, &isReadError)) return kavren_TRUE;
    if (isReadError) return kavren_patchFail(p->reason, kavren_kPatchOldReadFailed);
    const kavren_size_t regionSize = (kavren_size_t)(*inout_end - *inout_begin);
    const kavren_size_t canUsed = _patch_step_cache_old_canUsedSize(p->stepMemSize, kStepCacheKeepSize, regionSize);
    // Aligning the start can skip up to kavren_kBlockAlign - 1 bytes, so the region must have that
    // much room beyond canUsed.
    if (!isReadingWritten && canUsed > 0 && regionSize >= canUsed + kavren_kBlockAlign) {
        kavren_byte* const cacheMem = kavren_alignUp(*inout_begin, kavren_kBlockAlign);
        p->stepCache = _patch_step_cache_old(&p->oldData, newSize, cacheMem, cacheMem + canUsed);
        *inout_begin = cacheMem + canUsed;
    } else if (regionSize >= kMinOldBlocksRegionSize) {
        // The three caches get just their minimum at the end of the region, and the rest goes to
        // the block cache. With neither branch taken, old data is read directly and the caches
        // share the whole region.
        kavren_byte* const caches = *inout_end - kMinCachesSize;
        p->oldData = &_oldBlockCache_init(p->oldData, *inout_begin, caches)->stream;
        *inout_begin = caches;
    }
    return kavren_TRUE;
}

// The old data of a patch that reads the new data back: the old stream, then what has been written.
struct TOldThenWritten {
    kavren_TStreamInput stream;
    const kavren_TStreamInput* old;
    const kavren_TStreamInput* written;
};

static kavren_BOOL _oldThenWritten_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                        kavren_byte* out_data, kavren_byte* out_data_end) {
    const TOldThenWritten* self = (const TOldThenWritten*)stream->streamHandle;
    const kavren_StreamPos_t oldSize = self->old->streamSize;
    // A read may cross the border: with 100 old bytes, a read of 20 from 90 takes 10 from the old
    // stream and 10 from the written one at position 0.
    if (readFromPos < oldSize) {
        const kavren_size_t n =
            (kavren_size_t)std::min((kavren_StreamPos_t)(out_data_end - out_data), oldSize - readFromPos);
        if (!self->old->read(self->old, readFromPos, out_data, out_data + n)) return kavren_FALSE;
        out_data += n;
        readFromPos += n;
    }
    // The written stream is left alone when the old part has filled the request. Otherwise
    // readFromPos has reached oldSize, so the subtraction cannot wrap.
    return out_data == out_data_end ||
           self->written->read(self->written, readFromPos - oldSize, out_data, out_data_end);
}

static void _oldThenWritten_init(TOldThenWritten* self, const kavren_TStreamInput* old,
                                 const kavren_TStreamInput* written) {
    // Points at itself, so it must stay in place while its stream is in use.
    self->stream.streamHandle = self;
    self->stream.streamSize = old->streamSize + written->streamSize;
    self->stream.read = _oldThenWritten_read;
    self->old = old;
    self->written = written;
}

kavren_BOOL patch_single_stream_diff(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                     const kavren_TStreamInput* writtenData,
                                     const kavren_TStreamInput* uncompressedDiffData, kavren_StreamPos_t diffData_pos,
                                     kavren_StreamPos_t diffData_posEnd, const kavren_singleCompressedDiffInfo& info,
                                     kavren_byte* temp_cache, kavren_byte* temp_cacheEnd,
                                     sspatch_coversListener* coversListener, kavren_TPatchReason* reason) {
    const kavren_size_t blockSize = (kavren_size_t)(temp_cacheEnd - temp_cache);
    const kavren_StreamPos_t stepMemSize = info.stepMemSize;
    // The block must hold the step buffer and three caches of the minimum size. The first
    // comparison keeps the subtraction from wrapping.
    if (stepMemSize > blockSize || blockSize - stepMemSize < kMinCachesSize)
        return kavren_patchFail(reason, kavren_kPatchWorkingMemoryTooSmall);
    if (diffData_pos > diffData_posEnd || diffData_posEnd > uncompressedDiffData->streamSize)
        return kavren_patchFail(reason, kavren_kPatchPayloadOutsideDiff);
    _TSingleStreamPatch p;
    // These fields come first because _patch_planOldData reads them; it may also replace oldData
    // and set stepCache.
    p.reason = reason;
    p.stepBuf = temp_cache;
    p.stepMemSize = stepMemSize;
    p.stepCache = nullptr;
    p.oldData = oldData;
    // The block is laid out as step buffer, then the old-data cache if one is chosen, then the
    // three stream caches.
    kavren_byte* regionBegin = temp_cache + (kavren_size_t)stepMemSize;
    kavren_byte* regionEnd = temp_cacheEnd;
    if (!_patch_planOldData(&p, out_newData->streamSize, writtenData != nullptr, &regionBegin, &regionEnd))
        return kavren_FALSE;
    TOldThenWritten oldThenWritten;
    p.writtenOldPos = kavren_kNullStreamPos;
    if (writtenData) {
        // Taken after planning, so that the joined stream wraps whatever reads the old data by
        // now. Only old bytes pass through the old-data cache; new bytes are read from writtenData
        // each time.
        p.writtenOldPos = p.oldData->streamSize;
        _oldThenWritten_init(&oldThenWritten, p.oldData, writtenData);
        p.oldData = &oldThenWritten.stream;
    }
    // Equal shares, rounded down: a region of 100000 bytes gives 33333 each and leaves one unused.
    // C must not be 0, or the copy loop in _patch_cover would never advance.
    const kavren_size_t C = (kavren_size_t)(regionEnd - regionBegin) / kCacheCount;
    _TStreamCacheClip_init(&p.diffClip, uncompressedDiffData, diffData_pos, diffData_posEnd, regionBegin, C);
    _TOutStreamCache_init(&p.outCache, out_newData, regionBegin + C, C);
    p.oldBuf = regionBegin + 2 * C;
    p.oldBufSize = C;
    p.newDataSize = out_newData->streamSize;
    p.coverCount = info.coverCount;
    p.leaveCoverCount = info.coverCount;
    p.payloadBegin = diffData_pos;
    p.bytesPerCover = kavren_singleDiff_bytesPerCover(info);
    sspatch_covers_init(&p.covers);
    p.coversListener = coversListener;
    return _patch_single_stream_loop(&p);
}

// ---- entries

kavren_BOOL _patch_single_compressed_diff_mt(const kavren_TStreamOutput* out_newData,
                                             const kavren_TStreamInput* oldData, const kavren_TStreamInput* writtenData,
                                             const kavren_TStreamInput* diffStream, kavren_StreamPos_t diffDataPos,
                                             const kavren_singleCompressedDiffInfo& info,
                                             kavren_TDecompress* decompressPlugin, kavren_byte* temp_cache,
                                             kavren_byte* temp_cacheEnd, sspatch_coversListener* coversListener,
                                             kavren_TPatchReason* reason) {
    const kavren_StreamPos_t uncompressedSize = info.uncompressedSize;
    const kavren_StreamPos_t compressedSize = info.compressedSize;
    // A compressedSize of 0 marks a payload stored plain, which is read in place and needs no
    // plugin.
    if (compressedSize == 0) {
        if (!kavren_isRangeIn(diffDataPos, uncompressedSize, diffStream->streamSize))
            return kavren_patchFail(reason, kavren_kPatchPayloadOutsideDiff);
        return patch_single_stream_diff(out_newData, oldData, writtenData, diffStream, diffDataPos,
                                        diffDataPos + uncompressedSize, info, temp_cache, temp_cacheEnd, coversListener,
                                        reason);
    }
    if (!decompressPlugin) return kavren_patchFail(reason, kavren_kPatchDecompressorMissing);
    if (!kavren_isRangeIn(diffDataPos, compressedSize, diffStream->streamSize))
        return kavren_patchFail(reason, kavren_kPatchPayloadOutsideDiff);
    TDecompressInputStream payload;
    TDecompressInputStream_init(&payload);
    // From here on the payload has positions of its own, from 0 to uncompressedSize, whatever its
    // place in the diff.
    if (!compressed_stream_as_uncompressed(&payload, uncompressedSize, decompressPlugin, diffStream, diffDataPos,
                                           diffDataPos + compressedSize))
        return kavren_patchFail(reason, kavren_decompressOpenFailure(decompressPlugin));
    kavren_BOOL isOk = patch_single_stream_diff(out_newData, oldData, writtenData, &payload.base, 0, uncompressedSize,
                                                info, temp_cache, temp_cacheEnd, coversListener, reason);
    // Runs after a failed patch too, so that the opened stream is closed. A failure here turns
    // success into refusal but leaves an earlier reason in place.
    if (!close_compressed_stream_as_uncompressed(&payload))
        isOk = kavren_patchFail(reason, kavren_kPatchDecompressorCloseFailed);
    return isOk;
}

static kavren_BOOL _patch_single_stream(sspatch_listener* listener, const kavren_TStreamOutput* out_newData,
                                        const kavren_TStreamInput* oldData, const kavren_TStreamInput* writtenData,
                                        const kavren_TStreamInput* singleCompressedDiff, kavren_StreamPos_t headerPos,
                                        sspatch_coversListener* coversListener, kavren_TPatchReason* reason) {
    // A copy, so that its size can be cut to the declared one without changing the caller's
    // stream.
    kavren_TStreamOutput newData = *out_newData;
    TDiffToSingleStream diff;
    TDiffToSingleStream_init(&diff, singleCompressedDiff);
    kavren_singleCompressedDiffInfo info;
    // Header and payload go through the same reader, so bytes the header parser read ahead can be
    // served again from the look-behind buffer.
    if (!getSingleCompressedDiffInfo(&info, &diff.base, headerPos, reason)) return kavren_FALSE;
    // A larger output is accepted and then cut to size; the loop later demands exactly this many
    // bytes.
    if (info.newDataSize > newData.streamSize) return kavren_patchFail(reason, kavren_kPatchOutputSizeMismatch);
    newData.streamSize = info.newDataSize;
    const kavren_StreamPos_t writtenSize = writtenData ? writtenData->streamSize : 0;
    if (writtenData && writtenSize != info.newDataSize)
        return kavren_patchFail(reason, kavren_kPatchOutputSizeMismatch);
    // The header's old size counts the data read back as well: 1000 old bytes and 300 written ones
    // need a declared 1300. Without writtenData the sizes must be equal.
    if (oldData->streamSize > info.oldDataSize || info.oldDataSize - oldData->streamSize != writtenSize)
        return kavren_patchFail(reason, kavren_kPatchOldSizeMismatch);
    // Comes before onDiffInfo, so the listener sizes its memory from a header that has passed
    // these checks.
    if (!checkSingleCompressedDiffBounds(&info, reason)) return kavren_FALSE;
    kavren_TDecompress* decompressPlugin = nullptr;
    kavren_byte* temp_cache = nullptr;
    kavren_byte* temp_cacheEnd = nullptr;
    if (!listener->onDiffInfo(listener, &info, &decompressPlugin, &temp_cache, &temp_cacheEnd))
        return kavren_patchFail(reason, kavren_kPatchListenerRefused);
    kavren_BOOL isOk =
        (temp_cache && temp_cacheEnd > temp_cache) || kavren_patchFail(reason, kavren_kPatchWorkingMemoryTooSmall);
    if (isOk)
        isOk =
            _patch_single_compressed_diff_mt(&newData, oldData, writtenData, &diff.base, headerPos + info.diffDataPos,
                                             info, decompressPlugin, temp_cache, temp_cacheEnd, coversListener, reason);
    // Called on success and on failure once onDiffInfo has accepted, even when the memory it gave
    // was unusable, so the listener may get null pointers back. After a refusal it is not called.
    if (listener->onPatchDone) listener->onPatchDone(listener, temp_cache, temp_cacheEnd);
    return isOk;
}

kavren_BOOL _patch_single_stream_mt(sspatch_listener* listener, const kavren_TStreamOutput* out_newData,
                                    const kavren_TStreamInput* oldData, const kavren_TStreamInput* singleCompressedDiff,
                                    kavren_StreamPos_t headerPos, sspatch_coversListener* coversListener,
                                    size_t threadNum, kavren_TPatchReason* out_reason,
                                    const kavren_TStreamInput* writtenData) {
    (void)threadNum;  // the patch always runs on the calling thread
    // Gives the code below a slot to write to, so that it needs no null checks.
    kavren_TPatchReason ignored = kavren_kPatchOk;
    return _patch_single_stream(listener, out_newData, oldData, writtenData, singleCompressedDiff, headerPos,
                                coversListener, out_reason ? out_reason : &ignored);
}
