// decompress_plugin_demo.h: the LZMA2 decompression plugin of the patchers and verifiers ("lzma2"),
// which reads what the compression plugin writes: a dictionary property byte, then a raw LZMA2 chunk
// stream, decoded by liblzma.
#ifndef VORLIX_DECOMPRESS_PLUGIN_DEMO_H
#define VORLIX_DECOMPRESS_PLUGIN_DEMO_H

#include "patch/patch_types.h"

// A record of the LZMA2 operations. An open whose dictionary would be larger than maxDictSize fails
// with kavren_kDecompressMemLimitError before anything is allocated: a diff names its dictionary
// itself (up to 4 GiB), so a patcher of untrusted diffs bounds it. The record may be shared by
// operations on any thread.
struct TLzma2DecompressPlugin {
    kavren_TDecompress base;
    kavren_StreamPos_t maxDictSize;  // kavren_kNullStreamPos: no bound
};

// The position after the last compressed byte a handle of these plugins has taken into its decoder.
kavren_StreamPos_t lzma2DecompressHandle_codeEnd(kavren_decompressHandle handle);

// Fills plugin with the LZMA2 operations (no resetRange) and clears its error.
void lzma2DecompressPlugin_init(TLzma2DecompressPlugin* plugin, kavren_StreamPos_t maxDictSize = kavren_kNullStreamPos);

// The dictionary a handle sets up for a stream whose property byte is prop and that decodes to
// plainSize bytes: the size prop names, but never larger than the plain data. False for a property
// byte no stream has.
bool lzma2DecompressPlugin_dictSize(kavren_byte prop, kavren_StreamPos_t plainSize, kavren_StreamPos_t* out_dictSize);

// The long-lived shared record of the verification step of the diff operations, without a limit.
kavren_TDecompress* lzma2DecompressPlugin_forVerify(void);

#endif
