// streams.cpp: memory streams, sub-range views, the cached reader and the output cache.
#include "streams.h"

#include <cassert>
#include <cstring>

#include "uint_codec.h"

// True when [pos, pos+length) lies inside a stream of size streamSize (without overflow).
static inline bool _isRangeInside(kavren_StreamPos_t pos, kavren_StreamPos_t length, kavren_StreamPos_t streamSize) {
    // The subtraction comes after pos is known to be within the stream, so it cannot wrap, while
    // pos + length could.
    return pos <= streamSize && length <= streamSize - pos;
}

// Copies [pos, pos+length) of the memory block [mem, mem+memSize) to out_data, or fails whole.
static kavren_BOOL _mem_copyOut(const void* mem, kavren_StreamPos_t memSize, kavren_StreamPos_t pos,
                                kavren_byte* out_data, kavren_byte* out_data_end) {
    const kavren_size_t length = (kavren_size_t)(out_data_end - out_data);
    if (!_isRangeInside(pos, length, memSize)) return kavren_FALSE;
    // An empty block may have a null address, which memcpy must not be given even for zero bytes.
    if (length > 0) memcpy(out_data, (const kavren_byte*)mem + pos, length);
    return kavren_TRUE;
}

static kavren_BOOL _mem_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                             kavren_byte* out_data_end) {
    return _mem_copyOut(stream->streamHandle, stream->streamSize, readFromPos, out_data, out_data_end);
}

// The record refers to the caller's memory without copying it, so the block must outlive the
// stream.
const kavren_TStreamInput* mem_as_hStreamInput(kavren_TStreamInput* stream, const kavren_byte* mem,
                                               const kavren_byte* mem_end) {
    assert(mem <= mem_end);
    // The const is cast away only to fit the handle type; _mem_read never writes through it.
    stream->streamHandle = (void*)mem;
    stream->streamSize = (kavren_StreamPos_t)(mem_end - mem);
    stream->read = _mem_read;
    return stream;
}

static kavren_BOOL _mem_read_writed(const kavren_TStreamOutput* stream, kavren_StreamPos_t readFromPos,
                                    kavren_byte* out_data, kavren_byte* out_data_end) {
    return _mem_copyOut(stream->streamHandle, stream->streamSize, readFromPos, out_data, out_data_end);
}

static kavren_BOOL _mem_write(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                              const kavren_byte* data, const kavren_byte* data_end) {
    const kavren_size_t length = (kavren_size_t)(data_end - data);
    if (!_isRangeInside(writeToPos, length, stream->streamSize)) return kavren_FALSE;
    if (length > 0) memcpy((kavren_byte*)stream->streamHandle + writeToPos, data, length);
    return kavren_TRUE;
}

const kavren_TStreamOutput* mem_as_hStreamOutput(kavren_TStreamOutput* stream, kavren_byte* mem, kavren_byte* mem_end) {
    assert(mem <= mem_end);
    stream->streamHandle = mem;
    stream->streamSize = (kavren_StreamPos_t)(mem_end - mem);
    stream->read_writed = _mem_read_writed;
    stream->write = _mem_write;
    return stream;
}

static kavren_BOOL _clip_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                              kavren_byte* out_data_end) {
    const TStreamInputClip* self = (const TStreamInputClip*)stream->streamHandle;
    if (!_isRangeInside(readFromPos, (kavren_StreamPos_t)(out_data_end - out_data), stream->streamSize))
        return kavren_FALSE;
    return self->srcStream->read(self->srcStream, self->clipBeginPos + readFromPos, out_data, out_data_end);
}

// The handle points back at self, so the view must stay at its address after this call; a copy of
// the struct would still use the original. The source must outlive the view too. The range is
// checked by assert only, so callers validate positions taken from a diff first.
const kavren_TStreamInput* TStreamInputClip_init(TStreamInputClip* self, const kavren_TStreamInput* srcStream,
                                                 kavren_StreamPos_t clipBeginPos, kavren_StreamPos_t clipEndPos) {
    assert(self && srcStream);
    assert(clipBeginPos <= clipEndPos && clipEndPos <= srcStream->streamSize);
    self->srcStream = srcStream;
    self->clipBeginPos = clipBeginPos;
    self->base.streamHandle = self;
    self->base.streamSize = clipEndPos - clipBeginPos;
    self->base.read = _clip_read;
    return &self->base;
}

static kavren_BOOL _out_clip_read_writed(const kavren_TStreamOutput* stream, kavren_StreamPos_t readFromPos,
                                         kavren_byte* out_data, kavren_byte* out_data_end) {
    const TStreamOutputClip* self = (const TStreamOutputClip*)stream->streamHandle;
    if (!_isRangeInside(readFromPos, (kavren_StreamPos_t)(out_data_end - out_data), stream->streamSize))
        return kavren_FALSE;
    // Reading back is optional for an output stream, so a source without it makes the call fail
    // instead of calling a null pointer.
    if (!self->srcStream->read_writed) return kavren_FALSE;
    return self->srcStream->read_writed(self->srcStream, self->clipBeginPos + readFromPos, out_data, out_data_end);
}

static kavren_BOOL _out_clip_write(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                                   const kavren_byte* data, const kavren_byte* data_end) {
    const TStreamOutputClip* self = (const TStreamOutputClip*)stream->streamHandle;
    if (!_isRangeInside(writeToPos, (kavren_StreamPos_t)(data_end - data), stream->streamSize)) return kavren_FALSE;
    return self->srcStream->write(self->srcStream, self->clipBeginPos + writeToPos, data, data_end);
}

// Follows the same rules as the input view: self must not move and the source must outlive it. An
// unbounded source accepts any end position, and the view then gives it a fixed capacity.
const kavren_TStreamOutput* TStreamOutputClip_init(TStreamOutputClip* self, const kavren_TStreamOutput* srcStream,
                                                   kavren_StreamPos_t clipBeginPos, kavren_StreamPos_t clipEndPos) {
    assert(self && srcStream);
    assert(clipBeginPos <= clipEndPos && clipEndPos <= srcStream->streamSize);
    self->srcStream = srcStream;
    self->clipBeginPos = clipBeginPos;
    self->base.streamHandle = self;
    self->base.streamSize = clipEndPos - clipBeginPos;
    self->base.read_writed = _out_clip_read_writed;
    self->base.write = _out_clip_write;
    return &self->base;
}

void _TStreamCacheClip_init(TStreamCacheClip* clip, const kavren_TStreamInput* srcStream, kavren_StreamPos_t streamPos,
                            kavren_StreamPos_t streamPos_end, kavren_byte* cacheBuf, kavren_size_t cacheSize) {
    assert(streamPos <= streamPos_end);
    assert(streamPos_end <= (srcStream ? srcStream->streamSize : 0));
    clip->streamPos = streamPos;
    clip->streamPos_end = streamPos_end;
    clip->srcStream = srcStream;
    clip->cacheBuf = cacheBuf;
    clip->cacheBegin = cacheSize;
    clip->cacheEnd = cacheSize;
}

kavren_BOOL _TStreamCacheClip_updateCache(TStreamCacheClip* clip) {
    kavren_StreamPos_t readSize = clip->streamPos_end - clip->streamPos;
    if (readSize > clip->cacheBegin) readSize = clip->cacheBegin;
    if (readSize == 0) return kavren_TRUE;
    const kavren_size_t cached = _TStreamCacheClip_cachedSize(clip);
    if (cached > 0) memmove(clip->cacheBuf + clip->cacheBegin - readSize, clip->cacheBuf + clip->cacheBegin, cached);
    kavren_byte* dst = clip->cacheBuf + clip->cacheEnd - readSize;
    if (!clip->srcStream->read(clip->srcStream, clip->streamPos, dst, dst + readSize)) return kavren_FALSE;
    clip->cacheBegin -= (kavren_size_t)readSize;
    clip->streamPos += readSize;
    return kavren_TRUE;
}

// Makes at least n bytes cached without consuming them.
static kavren_BOOL _TStreamCacheClip_cacheAtLeast(TStreamCacheClip* clip, kavren_size_t n) {
    if (_TStreamCacheClip_cachedSize(clip) >= n) return kavren_TRUE;
    if (!_TStreamCacheClip_updateCache(clip)) return kavren_FALSE;
    // A successful update may still leave fewer than n bytes, when the range ends early or n is
    // larger than the cache.
    return _TStreamCacheClip_cachedSize(clip) >= n;
}

// Consumes n bytes and returns their place in the cache without copying. The pointer holds only
// until the next call that refills the cache. n must not exceed the cache size, or the result is
// null.
const kavren_byte* _TStreamCacheClip_accessData(TStreamCacheClip* clip, kavren_size_t n) {
    if (!_TStreamCacheClip_cacheAtLeast(clip, n)) return nullptr;
    const kavren_byte* result = clip->cacheBuf + clip->cacheBegin;
    clip->cacheBegin += n;
    return result;
}

// maxLen counts the end tag, so out needs room for maxLen chars: at most maxLen - 1 of text plus
// the terminator. With tag '&', the bytes "ab&" give "ab" and advance the reader by 3. If no tag
// is found within the limit, nothing is consumed.
kavren_BOOL _TStreamCacheClip_readStr_end(TStreamCacheClip* clip, kavren_byte endTag, char* out, kavren_size_t maxLen) {
    kavren_StreamPos_t n = _TStreamCacheClip_leaveSize(clip);
    if (n > maxLen) n = maxLen;
    if (n == 0) return kavren_FALSE;
    if (!_TStreamCacheClip_cacheAtLeast(clip, (kavren_size_t)n)) return kavren_FALSE;
    const kavren_byte* str = clip->cacheBuf + clip->cacheBegin;
    const kavren_byte* tag = (const kavren_byte*)memchr(str, endTag, (kavren_size_t)n);
    if (!tag) return kavren_FALSE;
    const kavren_size_t len = (kavren_size_t)(tag - str);
    memcpy(out, str, len);
    out[len] = '\0';
    clip->cacheBegin += len + 1;
    return kavren_TRUE;
}

kavren_BOOL _TStreamCacheClip_unpackUIntWithTag(TStreamCacheClip* clip, kavren_StreamPos_t* out_value,
                                                kavren_uint kTagBit) {
    kavren_StreamPos_t n = _TStreamCacheClip_leaveSize(clip);
    if (n > kavren_kMaxPackedUIntBytes) n = kavren_kMaxPackedUIntBytes;
    if (!_TStreamCacheClip_cacheAtLeast(clip, (kavren_size_t)n)) return kavren_FALSE;
    const kavren_byte* code = clip->cacheBuf + clip->cacheBegin;
    if (!kavren_unpackUIntWithTag(&code, code + n, out_value, kTagBit)) return kavren_FALSE;
    clip->cacheBegin = (kavren_size_t)(code - clip->cacheBuf);
    return kavren_TRUE;
}

// Drains the cache first, then picks a way to get the rest. With a 4096-byte cache holding 100
// bytes, a request for 3000 leaves 2900 and is read directly into the output, while a request for
// 1100 leaves 1000 and goes through one refill and a second pass.
kavren_BOOL _TStreamCacheClip_readDataTo(TStreamCacheClip* clip, kavren_byte* out_data, kavren_byte* out_data_end) {
    for (;;) {
        kavren_size_t n = _TStreamCacheClip_cachedSize(clip);
        const kavren_size_t want = (kavren_size_t)(out_data_end - out_data);
        if (n > want) n = want;
        if (n > 0) memcpy(out_data, clip->cacheBuf + clip->cacheBegin, n);
        clip->cacheBegin += n;
        out_data += n;
        const kavren_size_t remain = (kavren_size_t)(out_data_end - out_data);
        if (remain == 0) return kavren_TRUE;
        // Bytes still missing here mean the cache is empty, so streamPos is the next byte to
        // deliver and bypassing the cache keeps the order. A reader without a cache always takes
        // this branch.
        if (remain >= clip->cacheEnd / 2) {
            // The source may continue past this reader's range, so the end has to be checked here.
            if (remain > clip->streamPos_end - clip->streamPos) return kavren_FALSE;
            const kavren_StreamPos_t pos = clip->streamPos;
            clip->streamPos += remain;
            return clip->srcStream->read(clip->srcStream, pos, out_data, out_data_end);
        }
        // The remainder is below half the cache and therefore fits, so the next pass completes the
        // request.
        if (!_TStreamCacheClip_cacheAtLeast(clip, remain)) return kavren_FALSE;
    }
}

void _TOutStreamCache_init(TOutStreamCache* cache, const kavren_TStreamOutput* dstStream, kavren_byte* cacheBuf,
                           kavren_size_t cacheSize) {
    cache->writeToPos = 0;
    cache->dstStream = dstStream;
    cache->cacheBuf = cacheBuf;
    cache->cacheCur = 0;
    cache->cacheEnd = cacheSize;
}

kavren_BOOL _TOutStreamCache_flush(TOutStreamCache* cache) {
    if (cache->cacheCur == 0) return kavren_TRUE;
    if (!cache->dstStream->write(cache->dstStream, cache->writeToPos, cache->cacheBuf,
                                 cache->cacheBuf + cache->cacheCur))
        return kavren_FALSE;
    cache->writeToPos += cache->cacheCur;
    cache->cacheCur = 0;
    return kavren_TRUE;
}

// Bytes already cached must reach the stream before newer ones, so a large block first tops up the
// cache and goes directly only once it is empty. With a cache of 8 holding 5, a write of 20 adds
// 3, flushes 8 and writes the other 17 directly.
kavren_BOOL _TOutStreamCache_write(TOutStreamCache* cache, const kavren_byte* data, kavren_size_t length) {
    if (length == 0) return kavren_TRUE;
    while (cache->cacheCur > 0 || length < cache->cacheEnd) {
        kavren_size_t n = cache->cacheEnd - cache->cacheCur;
        if (n > length) n = length;
        memcpy(cache->cacheBuf + cache->cacheCur, data, n);
        cache->cacheCur += n;
        data += n;
        length -= n;
        // Flushing as soon as the cache is full keeps free space for the next pass, so every pass
        // makes progress.
        if (cache->cacheCur == cache->cacheEnd && !_TOutStreamCache_flush(cache)) return kavren_FALSE;
        if (length == 0) return kavren_TRUE;
    }
    if (!cache->dstStream->write(cache->dstStream, cache->writeToPos, data, data + length)) return kavren_FALSE;
    cache->writeToPos += length;
    return kavren_TRUE;
}

// Moves bytes from the reader to the output without a third buffer. On failure out_isReadFailure,
// which may be null, tells a failed read from a failed write; on success it is left untouched.
kavren_BOOL _TOutStreamCache_copyFromClip(TOutStreamCache* cache, TStreamCacheClip* clip, kavren_StreamPos_t length,
                                          kavren_BOOL* out_isReadFailure) {
    // Assumes the reader is at fault, so only the write branch has to change it.
    kavren_BOOL isReadFailure = kavren_TRUE;
    while (length > 0) {
        // A larger chunk could never be cached whole, and _TStreamCacheClip_accessData would
        // return null for it.
        kavren_size_t chunk = clip->cacheEnd;
        if (chunk > length) chunk = (kavren_size_t)length;
        if (chunk == 0) break;  // a reader without a cache cannot serve copies
        const kavren_byte* data = _TStreamCacheClip_accessData(clip, chunk);
        if (!data) break;
        if (!_TOutStreamCache_write(cache, data, chunk)) {
            isReadFailure = kavren_FALSE;
            break;
        }
        length -= chunk;
    }
    if (length == 0) return kavren_TRUE;
    if (out_isReadFailure) *out_isReadFailure = isReadFailure;
    return kavren_FALSE;
}
