// diff_types.h: the types the diff side adds to the patch side's: the compression plugin record and
// the cover list view handed to the writers. The diff side reports failures by throwing
// std::runtime_error with a fixed message.
#ifndef VORLIX_DIFF_TYPES_H
#define VORLIX_DIFF_TYPES_H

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
};

#endif
