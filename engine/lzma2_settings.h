// lzma2_settings.h: the encoder settings of the LZMA2 plugin beyond its preset level, and the trials
// that choose among them for each input: a small input is encoded with each and the smallest result
// kept, a larger one with the settings whose fast encoding of its first bytes is smallest.
#ifndef VORLIX_LZMA2_SETTINGS_H
#define VORLIX_LZMA2_SETTINGS_H

#include <lzma.h>

#include <cstddef>
#include <cstdint>

#include "lzma2_encoder.h"

// Literal and match settings of the encoder over those of the preset level. Diff payloads are cover
// codes, run-length codes and literal new bytes interleaved: they compress smaller with the 4 high
// bits of the previous byte as literal context (lc 4), no position bits (lp 0, pb 0) and longer
// matches sought (nice 128) than with the preset's lc 3, pb 2, nice 64. All are plain LZMA2
// (lc + lp <= 4) that any decoder reads; the dictionary property byte does not depend on them.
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
// A larger input is ranked among the first this many settings only: the third loses on larger ones.
constexpr size_t kLzma2RankedSettingsCount = 2;
// A larger input is encoded once, with the settings whose encoding at the fast level
// kLzma2RankLevel of its first kLzma2RankSampleSize bytes is smallest (the first settings when the
// plugin's own level is not above that level): the fast encoder ranks inputs as the final one does,
// which is also what the plugin's compressToRank() encodes at.
constexpr int kLzma2RankLevel = 1;
constexpr uint64_t kLzma2RankSampleSize = kLzma2TrialMaxSize;

namespace mordu_private {

// The options of a raw encoder at preset level with settings, for inSize bytes: all of them are
// decided here. False for a level liblzma has no preset of.
bool lzma2_encoderOptions(int level, uint32_t dictSize, kavren_StreamPos_t inSize,
                          const TLzma2EncoderSettings& settings, lzma_options_lzma* options);

// Encodes the whole input, read into memory, at level with each of the encoder settings and writes
// the property byte and the smallest result.
void lzma2_encodeSmallest(TLzma2Compression* c, int level, uint32_t dictSize);

// The encoder settings for an input too large to encode with each: the ones whose fast encoding
// (kLzma2RankLevel) of the input's first kLzma2RankSampleSize bytes is smallest. The settings
// differ in how literals are coded, which the fast encoder sees as the final one does, at a tenth of
// its time. The sample is read again when the input is encoded. Null with c's failed step set.
const TLzma2EncoderSettings* lzma2_rankedSettings(TLzma2Compression* c, int level, uint32_t dictSize);

}  // namespace mordu_private

#endif
