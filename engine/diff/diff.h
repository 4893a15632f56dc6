// diff.h: the diff entry points: find covers with one of the three matchers and write them as a
// diff. Failures are thrown as std::runtime_error with a fixed message. A control (may be null)
// receives the progress of the matcher's passes and of writing, and stops the work by throwing
// once it is canceled.
#ifndef VORLIX_DIFF_H
#define VORLIX_DIFF_H

#include <vector>

#include "call_control.h"
#include "compress_plugin.h"
#include "parallel_tasks.h"
#include "patch/patch_types.h"

// The minimum cover score of the module's in-memory and window diffs: the least estimated saving,
// in bytes, for which the cover search keeps a cover.
constexpr int kDiffMinCoverScore = 8;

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

// The same, appending to out_diff, for old data [oldData, data_end) that ends with the new data
// [newData, data_end): a cover may copy, besides the old bytes before newData, the new bytes
// already written when it starts (oldPos + length <= (newData - oldData) + newPos), which a patcher
// that reads its output back can apply. New data of at most kMaxReadingWrittenNewSize bytes.
constexpr uint64_t kMaxReadingWrittenNewSize = ((uint64_t)1 << 31) - 1;
void create_single_compressed_diff_reading_written(const kavren_byte* oldData, const kavren_byte* newData,
                                                   const kavren_byte* data_end, std::vector<kavren_byte>& out_diff,
                                                   const mordu_TCompress* compressPlugin, size_t patchStepMemSize,
                                                   int minCoverScore, size_t threadNum,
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
