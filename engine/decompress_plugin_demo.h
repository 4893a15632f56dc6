// decompress_plugin_demo.h: the LZMA2 decompression plugin of the patchers and verifiers ("lzma2"),
// which reads what the compression plugin writes: a dictionary property byte, then a raw LZMA2 chunk
// stream, decoded by liblzma.
#ifndef VORLIX_DECOMPRESS_PLUGIN_DEMO_H
#define VORLIX_DECOMPRESS_PLUGIN_DEMO_H

#include "patch/patch_types.h"

// Fills plugin with the LZMA2 operations (no resetRange) and clears its error; for a caller that
// wants an error field of its own.
void lzma2DecompressPlugin_init(kavren_TDecompress* plugin);

// The position after the last compressed byte a handle of these plugins has taken into its decoder.
kavren_StreamPos_t lzma2DecompressHandle_codeEnd(kavren_decompressHandle handle);

// The two long-lived shared records: one for the patch operations, one for the verification step of
// the diff operations. They behave identically; keeping them apart keeps the first error of each side.
kavren_TDecompress* lzma2DecompressPlugin_forPatch(void);
kavren_TDecompress* lzma2DecompressPlugin_forVerify(void);

#endif
