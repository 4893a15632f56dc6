// decompress_stream.h: reading the compressed parts of a diff. A decompressing input stream yields
// the plain bytes of a compressed range in order, through a decompression plugin; a section reader
// is a cached reader over one part of a diff, straight from the diff when the part is stored plain
// and through a decompressing stream when it is compressed.
#ifndef VORLIX_DECOMPRESS_STREAM_H
#define VORLIX_DECOMPRESS_STREAM_H

#include "patch_reason.h"
#include "streams.h"

// A sequential input stream of the decompressed bytes of a range of another stream: every read must
// continue where the previous one ended.
struct TDecompressInputStream {  // set up by TDecompressInputStream_init before use
    kavren_TStreamInput base;
    kavren_TDecompress* decompressPlugin;
    kavren_decompressHandle handle;  // null while closed
    kavren_StreamPos_t readPos;
};
void TDecompressInputStream_init(TDecompressInputStream* stream);
// Opens the stream over [begin, end) of compressedStream, yielding uncompressedSize bytes.
kavren_BOOL compressed_stream_as_uncompressed(TDecompressInputStream* stream, kavren_StreamPos_t uncompressedSize,
                                              kavren_TDecompress* decompressPlugin,
                                              const kavren_TStreamInput* compressedStream, kavren_StreamPos_t begin,
                                              kavren_StreamPos_t end);
// Re-targets an open stream to another range (the plugin's resetRange); false when the plugin cannot.
kavren_BOOL compressed_stream_resetRange(TDecompressInputStream* stream, kavren_StreamPos_t uncompressedSize,
                                         const kavren_TStreamInput* compressedStream, kavren_StreamPos_t begin,
                                         kavren_StreamPos_t end);
// Closes the handle if one is open; false when the plugin's close fails.
kavren_BOOL close_compressed_stream_as_uncompressed(TDecompressInputStream* stream);
// Why opening a decompressing stream failed, from the error the plugin recorded.
kavren_TPatchReason kavren_decompressOpenFailure(const kavren_TDecompress* decompressPlugin);

// Sets up the reader of one section (plainSize bytes, stored in storedSize bytes or plain when 0)
// at *inout_pos of diffStream and advances the position past it.
kavren_BOOL getStreamClip(TStreamCacheClip* clip, TDecompressInputStream* decompressStream,
                          kavren_StreamPos_t plainSize, kavren_StreamPos_t storedSize,
                          const kavren_TStreamInput* diffStream, kavren_StreamPos_t* inout_pos,
                          kavren_TDecompress* decompressPlugin, kavren_byte* cacheBuf, kavren_size_t cacheSize,
                          kavren_TPatchReason* reason);
// The length a section takes in the diff, and whether it lies inside the diff from pos on.
kavren_BOOL kavren_sectionLength(kavren_StreamPos_t pos, kavren_StreamPos_t plainSize, kavren_StreamPos_t storedSize,
                                 const kavren_TStreamInput* diffStream, kavren_StreamPos_t* out_length);

#endif
