// decompress_stream.cpp: a sequential input stream over the decompressed bytes of a compressed range,
// through a decompression plugin, and the section readers both patchers read their parts through.
#include "decompress_stream.h"

#include <cassert>

#include "patch_util.h"

// Serves the plain bytes of one diff section at a time, whether the section is stored as is or
// compressed. getStreamClip checks that the section fits in the diff, then points a cached reader
// either straight at the diff or at a decompressing stream. That stream passes itself as the
// streamHandle of its base, so reads come back to _decompress_read, which pulls bytes from the
// plugin's handle and moves readPos along. The stream must be initialised before it is opened, and
// one open handle can be re-targeted to later sections until it is closed.
static kavren_BOOL _decompress_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                    kavren_byte* out_data, kavren_byte* out_data_end) {
    TDecompressInputStream* self = (TDecompressInputStream*)stream->streamHandle;
    const kavren_StreamPos_t length = (kavren_StreamPos_t)(out_data_end - out_data);
    // The decoder only goes forward, so a read anywhere else than the next position cannot be served.
    if (readFromPos != self->readPos || !kavren_isRangeIn(readFromPos, length, stream->streamSize)) return kavren_FALSE;
    if (!self->decompressPlugin->decompress_part(self->handle, out_data, out_data_end)) return kavren_FALSE;
    // Advances only after the plugin has delivered the whole range, so readPos counts the bytes
    // handed out since the last open or reset.
    self->readPos += length;
    return kavren_TRUE;
}

void TDecompressInputStream_init(TDecompressInputStream* stream) {
    // The handle points back at this very struct, so a copied or moved stream would still read
    // through the original one.
    stream->base.streamHandle = stream;
    stream->base.streamSize = 0;
    stream->base.read = _decompress_read;
    stream->decompressPlugin = nullptr;
    // A null handle marks the stream as closed: getStreamClip then opens it instead of resetting
    // it, and closing it does nothing.
    stream->handle = nullptr;
    stream->readPos = 0;
}

kavren_BOOL compressed_stream_as_uncompressed(TDecompressInputStream* stream, kavren_StreamPos_t uncompressedSize,
                                              kavren_TDecompress* decompressPlugin,
                                              const kavren_TStreamInput* compressedStream, kavren_StreamPos_t begin,
                                              kavren_StreamPos_t end) {
    assert(stream->handle == nullptr);  // opened twice without a close
    stream->decompressPlugin = decompressPlugin;
    stream->handle = decompressPlugin->open(decompressPlugin, uncompressedSize, compressedStream, begin, end);
    // On failure the handle stays null, so a later close is harmless.
    if (!stream->handle) return kavren_FALSE;
    stream->base.streamSize = uncompressedSize;
    stream->readPos = 0;
    return kavren_TRUE;
}

kavren_BOOL compressed_stream_resetRange(TDecompressInputStream* stream, kavren_StreamPos_t uncompressedSize,
                                         const kavren_TStreamInput* compressedStream, kavren_StreamPos_t begin,
                                         kavren_StreamPos_t end) {
    kavren_TDecompress* plugin = stream->decompressPlugin;
    // resetRange is optional in a plugin. When it is absent or fails, the handle stays open and
    // must still be closed.
    if (!plugin->resetRange || !plugin->resetRange(stream->handle, uncompressedSize, compressedStream, begin, end))
        return kavren_FALSE;
    stream->base.streamSize = uncompressedSize;
    // Positions are relative to the section's plain bytes, so each new range starts again at 0.
    stream->readPos = 0;
    return kavren_TRUE;
}

kavren_BOOL close_compressed_stream_as_uncompressed(TDecompressInputStream* stream) {
    if (!stream->handle) return kavren_TRUE;
    const kavren_BOOL result = stream->decompressPlugin->close(stream->decompressPlugin, stream->handle);
    // Cleared even when the plugin's close fails, so a second call cannot close the same handle
    // twice.
    stream->handle = nullptr;
    return result ? kavren_TRUE : kavren_FALSE;
}

kavren_TPatchReason kavren_decompressOpenFailure(const kavren_TDecompress* decompressPlugin) {
    // Only the memory limit gets its own reason; any other recorded error is reported as a plain
    // open failure.
    return decompressPlugin->decodeError.load() == kavren_kDecompressMemLimitError
               ? kavren_kPatchDecoderMemoryLimit
               : kavren_kPatchDecompressorOpenFailed;
}

kavren_BOOL kavren_sectionLength(kavren_StreamPos_t pos, kavren_StreamPos_t plainSize, kavren_StreamPos_t storedSize,
                                 const kavren_TStreamInput* diffStream, kavren_StreamPos_t* out_length) {
    *out_length = storedSize != 0 ? storedSize : plainSize;
    return kavren_isRangeIn(pos, *out_length, diffStream->streamSize);
}

kavren_BOOL getStreamClip(TStreamCacheClip* clip, TDecompressInputStream* decompressStream,
                          kavren_StreamPos_t plainSize, kavren_StreamPos_t storedSize,
                          const kavren_TStreamInput* diffStream, kavren_StreamPos_t* inout_pos,
                          kavren_TDecompress* decompressPlugin, kavren_byte* cacheBuf, kavren_size_t cacheSize,
                          kavren_TPatchReason* reason) {
    const kavren_StreamPos_t pos = *inout_pos;
    kavren_StreamPos_t length;
    // Checked before any end position is computed, so the sums below stay within the diff's size.
    if (!kavren_sectionLength(pos, plainSize, storedSize, diffStream, &length))
        return kavren_patchFail(reason, kavren_kPatchPayloadOutsideDiff);
    if (storedSize == 0) {
        _TStreamCacheClip_init(clip, diffStream, pos, pos + plainSize, cacheBuf, cacheSize);
    } else {
        // A plugin is needed only here, so a diff whose sections are all stored plain can be read
        // without one.
        if (!decompressPlugin) return kavren_patchFail(reason, kavren_kPatchDecompressorMissing);
        if (decompressStream->handle) {
            if (!compressed_stream_resetRange(decompressStream, plainSize, diffStream, pos, pos + storedSize))
                return kavren_patchFail(reason, kavren_kPatchDecompressorOpenFailed);
        } else if (!compressed_stream_as_uncompressed(decompressStream, plainSize, decompressPlugin, diffStream, pos,
                                                      pos + storedSize)) {
            return kavren_patchFail(reason, kavren_decompressOpenFailure(decompressPlugin));
        }
        // The clip runs over plain positions, not diff positions. With pos 100, plainSize 50 and
        // storedSize 20, the plugin gets [100, 120) of the diff, the clip covers 0 to 50, and the
        // next section starts at 120.
        _TStreamCacheClip_init(clip, &decompressStream->base, 0, plainSize, cacheBuf, cacheSize);
    }
    *inout_pos = pos + length;
    return kavren_TRUE;
}
