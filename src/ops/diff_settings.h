// diff_settings.h: what the diff operations share, the file functions' and the tree diff's: the
// settings every single compressed diff is written with, the check of the thread counts, the
// compressor, and the tidying of a diff whose payload ended up stored.
#ifndef VORLIX_DIFF_SETTINGS_H
#define VORLIX_DIFF_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "call_control.h"
#include "compress_plugin_demo.h"
#include "diff/diff.h"

namespace vorlix {

constexpr size_t kPatchStepMemSize = 262144;
constexpr size_t kMatchBlockSize = 64;
constexpr int kMinCoverScore = kDiffMinCoverScore;

// The threads of one diff operation: the encoders of the compression, and the threads of the rest.
struct TDiffThreads {
    size_t compression;
    size_t work;
};

// Refuses counts outside 1 or 2 (compression) and 1 to maxThreadCount() (threads).
TDiffThreads checkThreads(uint64_t compressionThreads, uint64_t threads);

// Thread settings of the digest matcher: the file streams are read by the calling thread only.
mordu_TMTSets_s matcherThreads(const TDiffThreads& threads);

// The compressor every diff operation uses, LZMA2 with the settings of every diff; it stops when the
// call is canceled.
class TOperationCompressor {
public:
    TOperationCompressor(const TDiffThreads& threads, const kavren_TCallControl* control)
        : m_compress(Lzma2CompressPlugin_initForDiff(&m_plugin, (int)threads.compression, control)) {}
    const mordu_TCompress* get() const { return m_compress; }

private:
    Lzma2CompressPlugin m_plugin;
    const mordu_TCompress* m_compress;
};

// A single compressed diff in memory whose payload ended up stored becomes one whose header says
// "no compression".
void stripStoredTypeName(std::vector<unsigned char>& diff);

// Refuses window sizes 1 to 63: the window is cut into 64 segments, so a smaller one has no segment
// size.
void checkWindowSize(uint64_t windowSize);

// Writes the single compressed diff of newData from oldData window by window, as diffWindow does
// (oldWindowSize old bytes at a time).
void writeWindowDiff(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                     const kavren_TStreamOutput* out, const mordu_TCompress* compressPlugin,
                     kavren_StreamPos_t oldWindowSize, const mordu_TMTSets_s* settings, kavren_TCallControl* control);

}  // namespace vorlix

#endif
