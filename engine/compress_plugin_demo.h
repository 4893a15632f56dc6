// compress_plugin_demo.h: the LZMA2 compression plugin of the diff writers ("lzma2"). A compressed
// stream is one dictionary property byte followed by a raw LZMA2 chunk stream, encoded by liblzma,
// on the calling thread or, with several threads, in independent blocks side by side.
#ifndef VORLIX_COMPRESS_PLUGIN_DEMO_H
#define VORLIX_COMPRESS_PLUGIN_DEMO_H

#include <cstdint>

#include "call_control.h"
#include "compress_plugin.h"
#include "lzma2_props.h"

// The settings every diff operation compresses with: this level and kLzma2DictSize.
constexpr int kLzma2CompressLevel = 9;

struct Lzma2CompressPlugin {
    mordu_TCompress base;
    int compressLevel;  // preset level, 0 to 9
    uint32_t dictSize;  // lowered to the input length (not below 4096) for smaller inputs
    // Encoders at work at once. 1: one encoder on the calling thread. More: an input larger than
    // one block (4 to 16 MiB, a thread's share) is encoded in blocks, each with a dictionary reset,
    // which costs a little in size; each thread holds one block and one encoder.
    int threadCount;
    // The call the compressions belong to (may be null): once it is canceled, every encoder stops
    // before its next piece of input or output, silently, as after a refused write.
    const kavren_TCallControl* control;
};

// Fills plugin with the LZMA2 operations and the given settings, and no control; returns its record.
mordu_TCompress* Lzma2CompressPlugin_init(Lzma2CompressPlugin* plugin, int compressLevel, uint32_t dictSize,
                                          int threadCount);

// The same with the settings of every diff vorlix writes (kLzma2CompressLevel, kLzma2DictSize),
// stopped once control (may be null) is canceled.
mordu_TCompress* Lzma2CompressPlugin_initForDiff(Lzma2CompressPlugin* plugin, int threadCount,
                                                 const kavren_TCallControl* control);

// Room that any compression of in_size bytes fits in: in_size + in_size/8 + 256.
kavren_StreamPos_t _default_maxCompressedSize(kavren_StreamPos_t in_size);

#endif
