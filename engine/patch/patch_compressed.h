// patch_compressed.h: the layers of the compressed diff patcher behind patch_decompress and
// patch_decompress_with_cache: the main loop over the four section readers, the preparation of the
// caches in a caller's block, and the patch proper.
#ifndef VORLIX_PATCH_COMPRESSED_H
#define VORLIX_PATCH_COMPRESSED_H

#include "cover_readers.h"
#include "rle_decode.h"

kavren_BOOL patchByClip(TOutStreamCache* outCache, const kavren_TStreamInput* oldData, TCoversReader* covers,
                        TStreamCacheClip* newBytesReader, TRleByteDecoder* rleDecoder, kavren_byte* temp_cache,
                        kavren_size_t cacheSize, kavren_TPatchReason* reason);
// Prepares the caches of patch_decompress_with_cache in [*inout_cache, *inout_cacheEnd): whole old
// data, or a cover array (*out_covers) with an old-data cache, or a cache of old-data blocks, or
// nothing; the block shrinks to what is left for the section caches. False when a failure here
// fails the patch.
kavren_BOOL _patch_cache(TCoversReader** out_covers, const kavren_TStreamInput** inout_oldData,
                         kavren_StreamPos_t newDataSize, const kavren_TStreamInput* compressedDiff,
                         kavren_TDecompress* decompressPlugin, kavren_byte** inout_cache, kavren_byte** inout_cacheEnd,
                         kavren_TPatchReason* reason);
kavren_BOOL _patch_decompress_cache(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                    const kavren_TStreamInput* compressedDiff, kavren_TDecompress* decompressPlugin,
                                    TCoversReader* coversCache, kavren_byte* temp_cache, kavren_byte* temp_cacheEnd,
                                    kavren_TPatchReason* reason);

#endif
