// decompress_plugin_demo.h: the LZMA2 decompression plugin of the patchers and verifiers ("lzma2"),
// which reads what the compression plugin writes: a dictionary property byte, then a raw LZMA2 chunk
// stream, decoded by liblzma.
#ifndef VORLIX_DECOMPRESS_PLUGIN_DEMO_H
#define VORLIX_DECOMPRESS_PLUGIN_DEMO_H

#include "patch/patch_types.h"

// A record of the LZMA2 operations. Its memory estimate is the dictionary a stream names (up to
// 4 GiB, but never more than its plain size), and an open whose dictionary would be larger than the
// record's memLimit fails with kavren_kDecompressMemLimitError before anything is allocated: a
// patcher of untrusted diffs bounds it. Its handles tell their code end. The record may be shared
// by operations on any thread.
struct TLzma2DecompressPlugin {
    kavren_TDecompress base;
};

// Fills plugin with the LZMA2 operations (no resetRange), the dictionary bound maxDictSize
// (kavren_kNullStreamPos: none) as its memLimit, and clears its error.
void lzma2DecompressPlugin_init(TLzma2DecompressPlugin* plugin, kavren_StreamPos_t maxDictSize = kavren_kNullStreamPos);

// The same for a patch whose caller bounds its working memory by maxWorkingMemoryBytes: the
// dictionary may be as large as that, or as the one vorlix's diffs are written with, whichever is
// larger, so that every diff vorlix writes patches under any limit that holds its step memory.
void lzma2DecompressPlugin_initForLimit(TLzma2DecompressPlugin* plugin, kavren_StreamPos_t maxWorkingMemoryBytes);

// The long-lived shared record of the verification step of the diff operations, without a limit.
kavren_TDecompress* lzma2DecompressPlugin_forVerify(void);

#endif
