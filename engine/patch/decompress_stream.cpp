// decompress_stream.cpp: a sequential input stream over the decompressed bytes of a compressed range,
// through a decompression plugin. Both patchers read their compressed parts through it.
#include <cassert>

#include "patch_private.h"

static kavren_BOOL _decompress_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                    kavren_byte* out_data, kavren_byte* out_data_end) {
    TDecompressInputStream* self = (TDecompressInputStream*)stream->streamHandle;
    const kavren_StreamPos_t length = (kavren_StreamPos_t)(out_data_end - out_data);
    // The decoder only goes forward, so a read anywhere else than the next position cannot be served.
    if (readFromPos != self->readPos || !_isRangeIn(readFromPos, length, stream->streamSize)) return kavren_FALSE;
    if (!self->decompressPlugin->decompress_part(self->handle, out_data, out_data_end)) return kavren_FALSE;
    self->readPos += length;
    return kavren_TRUE;
}

void TDecompressInputStream_init(TDecompressInputStream* stream) {
    stream->base.streamHandle = stream;
    stream->base.streamSize = 0;
    stream->base.read = _decompress_read;
    stream->decompressPlugin = nullptr;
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
    if (!stream->handle) return kavren_FALSE;
    stream->base.streamSize = uncompressedSize;
    stream->readPos = 0;
    return kavren_TRUE;
}

kavren_BOOL compressed_stream_resetRange(TDecompressInputStream* stream, kavren_StreamPos_t uncompressedSize,
                                         const kavren_TStreamInput* compressedStream, kavren_StreamPos_t begin,
                                         kavren_StreamPos_t end) {
    kavren_TDecompress* plugin = stream->decompressPlugin;
    if (!plugin->resetRange || !plugin->resetRange(stream->handle, uncompressedSize, compressedStream, begin, end))
        return kavren_FALSE;
    stream->base.streamSize = uncompressedSize;
    stream->readPos = 0;
    return kavren_TRUE;
}

kavren_BOOL close_compressed_stream_as_uncompressed(TDecompressInputStream* stream) {
    if (!stream->handle) return kavren_TRUE;
    const kavren_BOOL result = stream->decompressPlugin->close(stream->decompressPlugin, stream->handle);
    stream->handle = nullptr;
    return result ? kavren_TRUE : kavren_FALSE;
}
