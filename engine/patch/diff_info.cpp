// diff_info.cpp: the header readers of the compressed diff ("MORDU13") and the single compressed
// diff ("MORDUSF20"). The single compressed diff's header is validated here because its stepMemSize
// decides how much memory a caller hands the patcher.
#include "diff_info.h"

#include <cstring>

#include "streams.h"

// Bytes looked at for each string of the header: a name of up to 263 bytes and its end byte.
static const kavren_size_t kMaxHeaderStringLen = kavren_kMaxPluginTypeLength + 1;
// How far stepMemSize may exceed the sizes it is compared with.
static const kavren_StreamPos_t kMaxStepMemOverSize = 4194304;

// Reads "<magic>&<type name>\0", checking that the bytes before "&" are the prefix's; the type name
// goes to compressType.
static kavren_BOOL _readMagicAndType(TStreamCacheClip* clip, const char* prefix, char* compressType) {
    const kavren_StreamPos_t magicPos = _TStreamCacheClip_readPosOfSrcStream(clip);
    if (!_TStreamCacheClip_readStr_end(clip, '&', compressType, kMaxHeaderStringLen)) return kavren_FALSE;
    // Compare lengths too: the bytes before "&" may hold a 0 byte that would end a C string early.
    const kavren_StreamPos_t magicLen = _TStreamCacheClip_readPosOfSrcStream(clip) - magicPos - 1;
    if (magicLen != strlen(prefix) - 1 || memcmp(compressType, prefix, magicLen) != 0) return kavren_FALSE;
    return _TStreamCacheClip_readStr_end(clip, '\0', compressType, kMaxHeaderStringLen);
}

static kavren_BOOL _readUInts(TStreamCacheClip* clip, kavren_StreamPos_t* const* values, kavren_size_t count) {
    for (kavren_size_t i = 0; i < count; ++i)
        if (!_TStreamCacheClip_unpackUInt(clip, values[i])) return kavren_FALSE;
    return kavren_TRUE;
}

kavren_BOOL read_diffz_head(kavren_compressedDiffInfo* out_info, kavren_TDiffZHead* out_head,
                            const kavren_TStreamInput* compressedDiff) {
    kavren_byte cache[kavren_kStreamCacheSize];
    TStreamCacheClip clip;
    _TStreamCacheClip_init(&clip, compressedDiff, 0, compressedDiff->streamSize, cache, sizeof(cache));
    if (!_readMagicAndType(&clip, kavren_kCompressedDiffPrefix, out_info->compressType)) return kavren_FALSE;
    kavren_StreamPos_t* const fields[] = {
        &out_info->newDataSize,       &out_info->oldDataSize,           &out_head->coverCount,
        &out_head->coversSize,        &out_head->coversStoredSize,      &out_head->rleCtrlSize,
        &out_head->rleCtrlStoredSize, &out_head->rleCodeSize,           &out_head->rleCodeStoredSize,
        &out_head->newDataDiffSize,   &out_head->newDataDiffStoredSize,
    };
    if (!_readUInts(&clip, fields, sizeof(fields) / sizeof(fields[0]))) return kavren_FALSE;
    const kavren_StreamPos_t storedSizes[] = {out_head->coversStoredSize, out_head->rleCtrlStoredSize,
                                              out_head->rleCodeStoredSize, out_head->newDataDiffStoredSize};
    out_info->compressedCount = 0;
    for (kavren_StreamPos_t storedSize : storedSizes) out_info->compressedCount += storedSize != 0 ? 1 : 0;
    out_head->headEndPos = _TStreamCacheClip_readPosOfSrcStream(&clip);
    return kavren_TRUE;
}

kavren_BOOL getCompressedDiffInfo(kavren_compressedDiffInfo* out_info, const kavren_TStreamInput* compressedDiff) {
    kavren_TDiffZHead head;
    return read_diffz_head(out_info, &head, compressedDiff);
}

kavren_BOOL getCompressedDiffSections(kavren_compressedDiffInfo* out_info, kavren_compressedDiffSections* out_sections,
                                      const kavren_TStreamInput* compressedDiff) {
    kavren_TDiffZHead head;
    if (!read_diffz_head(out_info, &head, compressedDiff)) return kavren_FALSE;
    *out_sections = {
        head.coverCount,
        {head.coversSize, head.rleCtrlSize, head.rleCodeSize, head.newDataDiffSize},
        {head.coversStoredSize, head.rleCtrlStoredSize, head.rleCodeStoredSize, head.newDataDiffStoredSize},
        head.headEndPos};
    return kavren_TRUE;
}

// a <= b + kMaxStepMemOverSize, without overflow.
static inline bool _isWithinOverSize(kavren_StreamPos_t a, kavren_StreamPos_t b) {
    return a <= kMaxStepMemOverSize || a - kMaxStepMemOverSize <= b;
}

kavren_BOOL getSingleCompressedDiffInfo(kavren_singleCompressedDiffInfo* out_info,
                                        const kavren_TStreamInput* singleCompressedDiff, kavren_StreamPos_t headerPos,
                                        kavren_TPatchReason* out_reason) {
    kavren_TPatchReason ignored = kavren_kPatchOk;
    kavren_TPatchReason* reason = out_reason ? out_reason : &ignored;
    if (headerPos > singleCompressedDiff->streamSize) return kavren_patchFail(reason, kavren_kPatchHeaderInvalid);
    kavren_byte cache[kavren_kStreamCacheSize];
    TStreamCacheClip clip;
    _TStreamCacheClip_init(&clip, singleCompressedDiff, headerPos, singleCompressedDiff->streamSize, cache,
                           sizeof(cache));
    if (!_readMagicAndType(&clip, kavren_kSingleCompressedDiffPrefix, out_info->compressType))
        return kavren_patchFail(reason, kavren_kPatchHeaderInvalid);
    kavren_StreamPos_t* const fields[] = {
        &out_info->newDataSize, &out_info->oldDataSize,      &out_info->coverCount,
        &out_info->stepMemSize, &out_info->uncompressedSize, &out_info->compressedSize,
    };
    if (!_readUInts(&clip, fields, sizeof(fields) / sizeof(fields[0])))
        return kavren_patchFail(reason, kavren_kPatchHeaderInvalid);
    out_info->diffDataPos = _TStreamCacheClip_readPosOfSrcStream(&clip) - headerPos;
    if (out_info->compressedSize > out_info->uncompressedSize ||
        !_isWithinOverSize(out_info->stepMemSize, out_info->newDataSize) ||
        !_isWithinOverSize(out_info->stepMemSize, out_info->uncompressedSize))
        return kavren_patchFail(reason, kavren_kPatchHeaderSizesInvalid);
    return kavren_TRUE;
}
