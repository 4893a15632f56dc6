// diff.h: the diff entry points: find covers with one of the three matchers and write them as a
// diff. Failures are thrown as std::runtime_error with a fixed message. A control (may be null)
// receives the progress of the matcher's passes and of writing, and stops the work by throwing
// once it is canceled.
#ifndef VORLIX_DIFF_H
#define VORLIX_DIFF_H

#include <vector>

#include "call_control.h"
#include "compress_plugin.h"
#include "diff/private_diff/limit_mem_diff/digest_matcher.h"
#include "diff/sstring_cover_search.h"

// The minimum cover score of the module's in-memory and window diffs: the least estimated saving,
// in bytes, for which the cover search keeps a cover.
constexpr int kDiffMinCoverScore = 8;

// A cover set the in-memory diff tries beside the one for the given score: the covers pruned for
// minCoverScore with far jumps charged farJumpByteCost a byte, where the plain payload of the given
// score's diff is larger than minPayloadSize and at most maxPayloadSize (kAnyPayloadSize: however
// large it is).
struct TCoverSetTrial {
    int minCoverScore;
    int64_t farJumpByteCost;
    kavren_StreamPos_t minPayloadSize;
    kavren_StreamPos_t maxPayloadSize;
};
constexpr kavren_StreamPos_t kAnyPayloadSize = ~(kavren_StreamPos_t)0;

// The in-memory diff finds these cover sets too and writes the one whose diff a fast compression
// (preset kLzma2RankLevel) makes smallest. No one setting suits all data: a higher score drops short
// covers whose bytes the compressor codes as cheaply as repeats of earlier literals, a lower one
// keeps covers that pay where literals repeat little; and since dropping covers makes more literals
// repeat, close settings can settle on diffs several percent apart. Far jumps charged 7 bytes a byte
// rather than 4 drop more of the short copies from far away cut into new text, whose bytes then
// go into the literals, and the covers around them stay on their diagonal (the new documentation
// of a tarball's DOM typings is made of such copies). Score 3 with no far-jump charge keeps the
// short copies of machine code from all over the old data, whose literals would repeat little
// (sharp's libvips 1.5% smaller). A trial costs a pruning pass and the fast compression of the
// payloads (0.35 s on a payload of 0.8 MiB over 24 MB of new data), so each is made only where it
// was measured to pay: score 3 on small payloads (the larger ones measured, executables, bundles and
// tarballs with much new text, kept the given score's covers), the far-jump charge on payloads of
// 256 KiB to 1 MiB (smaller ones kept the given covers; larger ones were not measured to gain
// enough for the time), score 3 without the charge on payloads above 1 MiB, ranked by samples (not
// tried on smaller ones: it made the text pairs' calls take 1.1 to 1.2 times as long).
constexpr TCoverSetTrial kCoverSetTrials[] = {
    {3, mordu_private::kFarJumpByteCost, 0, (kavren_StreamPos_t)256 << 10},
    {kDiffMinCoverScore, 7, (kavren_StreamPos_t)256 << 10, (kavren_StreamPos_t)1 << 20},
    {3, 0, (kavren_StreamPos_t)1 << 20, kAnyPayloadSize},
};
// Where the given score's plain payload is larger than this, the settings are ranked by samples of
// the new data rather than by their whole diffs: kRankSampleCount regions at even intervals, each a
// kRankSampleCount * kRankSampleShare-th of the new data, the search pass's matches in each judged
// for the setting, one region after the other, and their diffs compressed together so that a
// sample's literals may repeat those of the samples before, as in the diff. A trial's covers are
// made only where its samples win. Compressing a payload of some MiB at the fast preset costs as
// much as the rest of the call.
constexpr kavren_StreamPos_t kMaxWholeRankPayloadSize = (kavren_StreamPos_t)1 << 20;
constexpr kavren_StreamPos_t kRankSampleCount = 8;
constexpr kavren_StreamPos_t kRankSampleShare = 16;
// Samples rank less surely than whole diffs: a setting ranked by them is taken over the one ranked
// before only where its samples' diff is smaller by a kRankSampleMargin-th at least. Measured: the
// samples of libvips ranked score 3 without the far-jump charge 2.9% smaller and its diff came out
// 1.5% smaller; those of typescript-5.9 1.6%, babel-standalone 0.7% and biome 0.02% smaller, and
// the diffs of the last two came out 1.4% and 2.2% larger.
constexpr size_t kRankSampleMargin = 50;
constexpr int kLzma2RankLevel = 1;

// Where the given score's plain payload is at most kMaxGapFillPayloadSize, the in-memory diff also
// tries the cover set it ranked smallest with exact copies of old bytes, kGapFillLengths[i] or more
// long, added in the new bytes between its covers, and writes the smallest of them all. Pruning
// prices a short copy from far away above what it saves, by statistics that suit large payloads: in
// the few KiB of new text an edit leaves the compressor has little to learn from, so a literal byte
// costs more; and copies cut into a region that the new data holds twice (tarball members that share
// a file) are cut into its second copy too, where their codes repeat. Which length pays differs from
// one payload to the next.
constexpr kavren_StreamPos_t kMaxGapFillPayloadSize = (kavren_StreamPos_t)16 << 10;
constexpr int64_t kGapFillLengths[] = {8, 24};

// Single compressed diff of two buffers, matched with the suffix-string search; written to out_diff
// from position 0 (the stream must accept rewrites of what it already holds).
void create_single_compressed_diff(const kavren_byte* newData, const kavren_byte* newData_end,
                                   const kavren_byte* oldData, const kavren_byte* oldData_end,
                                   const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                   size_t patchStepMemSize, int minCoverScore, bool isUseFastFilter, size_t threadNum,
                                   kavren_TCallControl* control = nullptr);
// The same, appending the diff to the byte vector out_diff.
void create_single_compressed_diff(const kavren_byte* newData, const kavren_byte* newData_end,
                                   const kavren_byte* oldData, const kavren_byte* oldData_end,
                                   std::vector<kavren_byte>& out_diff, const mordu_TCompress* compressPlugin,
                                   size_t patchStepMemSize, int minCoverScore, bool isUseFastFilter, size_t threadNum,
                                   kavren_TCallControl* control = nullptr);

// Single compressed diff of two streams, matched with the block digest matcher (exact covers).
void create_single_compressed_diff_stream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                          const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                          size_t patchStepMemSize, size_t kMatchBlockSize,
                                          const mordu_TMTSets_s* threadSettings,
                                          kavren_TCallControl* control = nullptr);

// Compressed diff of two streams, matched with the block digest matcher.
void create_compressed_diff_stream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                   const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                   size_t kMatchBlockSize, const mordu_TMTSets_s* threadSettings,
                                   kavren_TCallControl* control = nullptr);

// Single compressed diff of two streams, matched window by window (windowSize old bytes at a time;
// kSegSize 0 means windowSize / 64). kSecondMethodBlockSize and isSecondMethodFast belong to a
// base-cover method that is selected by kMatchBlockSize 0, which is not offered; they are not read.
void create_single_compressed_diff_window(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                          const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                          size_t patchStepMemSize, kavren_StreamPos_t windowSize,
                                          kavren_StreamPos_t kSegSize, kavren_StreamPos_t minBigCoverLength,
                                          size_t kMatchBlockSize, size_t kSecondMethodBlockSize, int minCoverScore,
                                          bool isSecondMethodFast, const mordu_TMTSets_s* threadSettings,
                                          bool isInexactCover, kavren_TCallControl* control = nullptr);

#endif
