// compress_plugin.h: the compression plugin record the diff writers compress through; the LZMA2
// plugin (compress_plugin_demo.h) is the one vorlix has. Its decompression counterpart,
// kavren_TDecompress, is one of the patch side's basic types (patch/patch_types.h).
#ifndef VORLIX_COMPRESS_PLUGIN_H
#define VORLIX_COMPRESS_PLUGIN_H

#include "call_control.h"
#include "patch/patch_types.h"

// Compression plugin record; a concrete plugin begins with these slots and keeps its settings
// behind them.
struct mordu_TCompress {
    // The type name written into diff headers (1 to 263 characters, no '&').
    const char* (*typeName)(void);
    // The most bytes compress() may write for in_size input bytes.
    kavren_StreamPos_t (*maxCompressedSize)(kavren_StreamPos_t in_size);
    // Stores and returns the thread count the plugin will use.
    int (*setThreadCount)(mordu_TCompress* compressPlugin, int threadNum);
    // Reads in_data once from 0 to its end and writes out_code from 0 in order. Returns the bytes
    // written, or 0 when it failed or a write was refused (cancellation).
    kavren_StreamPos_t (*compress)(const mordu_TCompress* compressPlugin, const kavren_TStreamOutput* out_code,
                                   const kavren_TStreamInput* in_data);
    // The same at a fast setting, on the calling thread, stopped silently once control (may be null)
    // is canceled: its sizes rank inputs as compress()'s would, at a fraction of the time, which is
    // how the in-memory diff chooses among cover sets. The input is coded as compress() codes one of
    // rankedAsSize bytes (where that is more than its own size): samples of a larger input rank as
    // that input would be compressed. May be absent.
    kavren_StreamPos_t (*compressToRank)(const mordu_TCompress* compressPlugin, const kavren_TStreamOutput* out_code,
                                         const kavren_TStreamInput* in_data, kavren_StreamPos_t rankedAsSize,
                                         const kavren_TCallControl* control) = nullptr;
};

#endif
