// compress_plugin_demo.h: the LZMA2 compression plugin of the diff writers ("lzma2"). A compressed
// stream is one dictionary property byte followed by a raw LZMA2 chunk stream, encoded by liblzma,
// on the calling thread or, with several threads, in independent blocks side by side.
#ifndef VORLIX_COMPRESS_PLUGIN_DEMO_H
#define VORLIX_COMPRESS_PLUGIN_DEMO_H

#include <cstdint>

#include "call_control.h"
#include "compress_plugin.h"

// The settings every diff operation compresses with.
constexpr int kLzma2CompressLevel = 9;
constexpr uint32_t kLzma2DictSize = (uint32_t)1 << 23;  // 8 MiB

// Literal and match settings of the encoder over those of the preset level. Diff payloads are cover
// codes, run-length codes and literal new bytes interleaved: with the 4 high bits of the previous
// byte as literal context (lc 4), no position bits (lp 0, pb 0) and longer matches sought
// (nice 128) they compress smaller than with the preset's lc 3, pb 2, nice 64 on every pair
// measured. All are plain LZMA2 (lc + lp <= 4) that any decoder reads;
// the dictionary property byte does not depend on them.
struct TLzma2EncoderSettings {
    uint32_t lc;
    uint32_t lp;
    uint32_t pb;
    uint32_t niceLen;
};
// The encoder's settings, the first for every input; an input of at most kLzma2TrialMaxSize bytes
// is encoded with each and the smallest result is kept (the second wins on payloads that are mostly
// cover codes, or text whose literals follow no byte context; the third, with no literal context at
// all, on payloads of a few KiB, where the statistics of 16 or 4 contexts are learnt too slowly).
constexpr TLzma2EncoderSettings kLzma2EncoderSettings[] = {{4, 0, 0, 128}, {2, 0, 0, 273}, {0, 0, 0, 273}};
constexpr uint64_t kLzma2TrialMaxSize = (uint64_t)256 << 10;
// A larger input is ranked among the first this many settings only (the third loses on every larger
// payload measured).
constexpr size_t kLzma2RankedSettingsCount = 2;
// A larger input is encoded once, with the settings whose encoding at the fast level
// kLzma2SettingsRankLevel of its first kLzma2RankSampleSize bytes is smallest (the first settings
// when the plugin's own level is not above that level). The fast encoder ranks the settings as the
// final one does on every payload measured: the second wins on text whose literals follow the
// bytes before them less than they repeat (diffs of type definitions, documentation).
constexpr int kLzma2SettingsRankLevel = 1;
constexpr uint64_t kLzma2RankSampleSize = kLzma2TrialMaxSize;

struct Lzma2CompressPlugin {
    mordu_TCompress base;
    int compressLevel;  // preset level, 0 to 9
    uint32_t dictSize;  // lowered to the input length (not below 4096) for smaller inputs
    // Encoders at work at once. 1: one encoder on the calling thread. More: an input larger than
    // one block (4 to 16 MiB, a thread's share) is encoded in blocks, each with a dictionary reset,
    // which costs about 0.3 to 1% in size; each thread holds one block and one encoder.
    int threadCount;
    // The call the compressions belong to (may be null): once it is canceled, every encoder stops
    // before its next piece of input or output, silently, as after a refused write.
    const kavren_TCallControl* control;
};

// Fills plugin with the LZMA2 operations and the given settings, and no control; returns its record.
mordu_TCompress* Lzma2CompressPlugin_init(Lzma2CompressPlugin* plugin, int compressLevel, uint32_t dictSize,
                                          int threadCount);

// Room that any compression of in_size bytes fits in: in_size + in_size/8 + 256.
kavren_StreamPos_t _default_maxCompressedSize(kavren_StreamPos_t in_size);

#endif
