// streams.h: memory-backed streams, sub-range views, and the two cached components the patchers and
// header readers share: a read-ahead reader over a range of an input stream (TStreamCacheClip) and
// a write-behind cache in front of an output stream (TOutStreamCache). None of them allocates.
#ifndef VORLIX_STREAMS_H
#define VORLIX_STREAMS_H

#include "patch_types.h"

// An input stream over the bytes [mem, mem_end); returns stream.
const kavren_TStreamInput* mem_as_hStreamInput(kavren_TStreamInput* stream, const kavren_byte* mem,
                                               const kavren_byte* mem_end);
// An output stream over [mem, mem_end), writable in any order; returns stream.
const kavren_TStreamOutput* mem_as_hStreamOutput(kavren_TStreamOutput* stream, kavren_byte* mem, kavren_byte* mem_end);

// A view of [clipBeginPos, clipEndPos) of another stream.
struct TStreamInputClip {
    kavren_TStreamInput base;
    const kavren_TStreamInput* srcStream;
    kavren_StreamPos_t clipBeginPos;
};
const kavren_TStreamInput* TStreamInputClip_init(TStreamInputClip* self, const kavren_TStreamInput* srcStream,
                                                 kavren_StreamPos_t clipBeginPos, kavren_StreamPos_t clipEndPos);

struct TStreamOutputClip {
    kavren_TStreamOutput base;
    const kavren_TStreamOutput* srcStream;
    kavren_StreamPos_t clipBeginPos;
};
const kavren_TStreamOutput* TStreamOutputClip_init(TStreamOutputClip* self, const kavren_TStreamOutput* srcStream,
                                                   kavren_StreamPos_t clipBeginPos, kavren_StreamPos_t clipEndPos);

// Read-ahead reader of [streamPos, streamPos_end) of srcStream. The unconsumed cached bytes are
// cacheBuf[cacheBegin, cacheEnd) and stand for the source bytes just before streamPos.
struct TStreamCacheClip {
    kavren_StreamPos_t streamPos;
    kavren_StreamPos_t streamPos_end;
    const kavren_TStreamInput* srcStream;
    kavren_byte* cacheBuf;
    kavren_size_t cacheBegin;
    kavren_size_t cacheEnd;
};

// Precondition: streamPos <= streamPos_end <= the source's streamSize (0 without a source).
void _TStreamCacheClip_init(TStreamCacheClip* clip, const kavren_TStreamInput* srcStream, kavren_StreamPos_t streamPos,
                            kavren_StreamPos_t streamPos_end, kavren_byte* cacheBuf, kavren_size_t cacheSize);

inline kavren_size_t _TStreamCacheClip_cachedSize(const TStreamCacheClip* clip) {
    return clip->cacheEnd - clip->cacheBegin;
}
// Bytes still to be consumed.
inline kavren_StreamPos_t _TStreamCacheClip_leaveSize(const TStreamCacheClip* clip) {
    return (clip->streamPos_end - clip->streamPos) + _TStreamCacheClip_cachedSize(clip);
}
inline kavren_BOOL _TStreamCacheClip_isFinish(const TStreamCacheClip* clip) {
    return _TStreamCacheClip_leaveSize(clip) == 0;
}
// Source position of the next byte a caller gets.
inline kavren_StreamPos_t _TStreamCacheClip_readPosOfSrcStream(const TStreamCacheClip* clip) {
    return clip->streamPos - _TStreamCacheClip_cachedSize(clip);
}

// Refills the cache as far as the range allows; on a failed read nothing changes.
kavren_BOOL _TStreamCacheClip_updateCache(TStreamCacheClip* clip);
// Makes n (<= cache size) bytes available and consumes them; null when the range holds fewer.
const kavren_byte* _TStreamCacheClip_accessData(TStreamCacheClip* clip, kavren_size_t n);
// Reads a string ended by endTag (looking at most maxLen bytes ahead) into out, 0-terminated.
kavren_BOOL _TStreamCacheClip_readStr_end(TStreamCacheClip* clip, kavren_byte endTag, char* out, kavren_size_t maxLen);
kavren_BOOL _TStreamCacheClip_unpackUIntWithTag(TStreamCacheClip* clip, kavren_StreamPos_t* out_value,
                                                kavren_uint kTagBit);
inline kavren_BOOL _TStreamCacheClip_unpackUInt(TStreamCacheClip* clip, kavren_StreamPos_t* out_value) {
    return _TStreamCacheClip_unpackUIntWithTag(clip, out_value, 0);
}
// Decodes a packed integer and also returns its first byte, whose high bits carry the tag.
inline kavren_BOOL _TStreamCacheClip_unpackUIntWithTagByte(TStreamCacheClip* clip, kavren_StreamPos_t* out_value,
                                                           kavren_byte* out_firstByte, kavren_uint kTagBit) {
    if (_TStreamCacheClip_cachedSize(clip) == 0 && !_TStreamCacheClip_updateCache(clip)) return kavren_FALSE;
    if (_TStreamCacheClip_cachedSize(clip) == 0) return kavren_FALSE;
    *out_firstByte = clip->cacheBuf[clip->cacheBegin];
    return _TStreamCacheClip_unpackUIntWithTag(clip, out_value, kTagBit);
}
// Copies the next (out_data_end - out_data) bytes out; large copies bypass the cache.
kavren_BOOL _TStreamCacheClip_readDataTo(TStreamCacheClip* clip, kavren_byte* out_data, kavren_byte* out_data_end);

// Write-behind cache: its destination sees contiguous writes at increasing positions only.
struct TOutStreamCache {
    kavren_StreamPos_t writeToPos;  // destination position of cacheBuf[0]
    const kavren_TStreamOutput* dstStream;
    kavren_byte* cacheBuf;
    kavren_size_t cacheCur;
    kavren_size_t cacheEnd;
};

void _TOutStreamCache_init(TOutStreamCache* cache, const kavren_TStreamOutput* dstStream, kavren_byte* cacheBuf,
                           kavren_size_t cacheSize);
kavren_BOOL _TOutStreamCache_write(TOutStreamCache* cache, const kavren_byte* data, kavren_size_t length);
kavren_BOOL _TOutStreamCache_flush(TOutStreamCache* cache);
// Copies length bytes from clip through the cache; on failure *out_isReadFailure (when given) tells
// whether reading the clip or writing the output failed.
kavren_BOOL _TOutStreamCache_copyFromClip(TOutStreamCache* cache, TStreamCacheClip* clip, kavren_StreamPos_t length,
                                          kavren_BOOL* out_isReadFailure = nullptr);
// Bytes handed to the cache so far (delivered plus held).
inline kavren_StreamPos_t _TOutStreamCache_writtenSize(const TOutStreamCache* cache) {
    return cache->writeToPos + cache->cacheCur;
}

#endif
