// decompress_plugin_demo.h: the LZMA2 decompression plugin of the patchers and verifiers ("lzma2"),
// which reads what the compression plugin writes: a dictionary property byte, then a raw LZMA2 chunk
// stream, decoded by liblzma.
#ifndef VORLIX_DECOMPRESS_PLUGIN_DEMO_H
#define VORLIX_DECOMPRESS_PLUGIN_DEMO_H

#include "patch/patch_types.h"

// A record of the LZMA2 operations. A record with a memory limit belongs to one operation: the
// handles open on it at a time may take at most memLimit bytes together (handle, decoder state and
// dictionary), and an open that would take more fails with kavren_kDecompressMemLimitError before
// anything is allocated. Without a limit the record may be shared by operations on any thread.
struct TLzma2DecompressPlugin {
    kavren_TDecompress base;
    kavren_StreamPos_t memLimit;  // kavren_kNullStreamPos: no limit
    kavren_StreamPos_t memInUse;  // by the handles open now; counted only under a limit
};

// The position after the last compressed byte a handle of these plugins has taken into its decoder.
kavren_StreamPos_t lzma2DecompressHandle_codeEnd(kavren_decompressHandle handle);

// Fills plugin with the LZMA2 operations (no resetRange) and clears its error.
void lzma2DecompressPlugin_init(TLzma2DecompressPlugin* plugin, kavren_StreamPos_t memLimit = kavren_kNullStreamPos);

// The memory a handle takes for a stream whose property byte is prop and that decodes to plainSize
// bytes: its dictionary is the size prop names, but never larger than the plain data. False for a
// property byte no stream has.
bool lzma2DecompressPlugin_handleMemory(kavren_byte prop, kavren_StreamPos_t plainSize, kavren_StreamPos_t* out_memSize);
// The most memory one handle can take for a stream that decodes to plainSize bytes, whatever its
// property byte (the largest asks for 4 GiB).
kavren_StreamPos_t lzma2DecompressPlugin_maxHandleMemory(kavren_StreamPos_t plainSize);

// The long-lived shared record of the verification step of the diff operations, without a limit.
kavren_TDecompress* lzma2DecompressPlugin_forVerify(void);

#endif
