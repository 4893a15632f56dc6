// operations.h: the seven native operations behind the module's functions. They take plain bytes,
// paths and numbers, know nothing of JavaScript, and report every failure by throwing a
// TOperationError (operation_error.h) with a fixed message and a code.
//
// Each takes a call control (may be null) through which the call is watched and stopped: the
// operation sets its progress total (old size + 3 x new size for diff, diffSingleStream and
// diffStream, old size + 4 x new size for diffWindow, the declared new size for the patches, known
// once the header is read) and fails with ABORT_ERR soon after a cancellation, leaving no file
// behind. A call canceled only after its work was done succeeds.
//
// The file operations publish their output when they succeed; given out_unpublished, they leave the
// synced output there instead, for a caller that publishes it only when someone still waits for it.
#ifndef VORLIX_OPERATIONS_H
#define VORLIX_OPERATIONS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "call_control.h"

namespace vorlix {

class TempOutputFile;

// Caller-given limits of the patch operations; both are inclusive.
struct KavrenLimits {
    uint64_t maxOutputBytes;
    uint64_t maxWorkingMemoryBytes;
};

// The patch functions' default maxWorkingMemoryBytes, by which info() also reads a tree diff's
// manifest.
constexpr uint64_t kDefaultMaxWorkingMemoryBytes = (uint64_t)256 << 20;

// The largest thread count a diff operation takes: the machine's core count (at least 1).
size_t maxThreadCount();

// The options vorlix adds to the diff operations, in one record; a default record asks for what the
// module's functions do without them.
//
// The diff operations take two thread counts. compressionThreads (1 or 2) is what the LZMA2 encoder
// may use; threads (1 to maxThreadCount()) is what the whole call may use: matching, compression
// (max(compressionThreads, threads) encoders) and verification. With both at 1 a diff is made on the
// calling thread; any thread count gives a correct diff, and only the compression's blocks make a
// diff of several threads differ from the one-thread diff.
struct TDiffOptions {
    uint64_t threads = 1;
    // Append a checksum trailer to the diff: the single compressed diff format only, which has room
    // for one; the other operations do not read it.
    bool checksum = false;
};

// In memory, single compressed diff format ("MORDUSF20").
void mordu(const unsigned char* oldData, size_t oldSize, const unsigned char* newData, size_t newSize,
           std::vector<unsigned char>& out_diff, uint64_t compressionThreads, const TDiffOptions& options = {},
           kavren_TCallControl* control = nullptr);
void kavren(const unsigned char* oldData, size_t oldSize, const unsigned char* diffData, size_t diffSize,
            std::vector<unsigned char>& out_newData, const KavrenLimits& limits,
            kavren_TCallControl* control = nullptr);

// Files, single compressed diff format.
void mordu_single_stream(const char* oldPath, const char* newPath, const char* outDiffPath, size_t compressionThreads,
                         const TDiffOptions& options = {}, kavren_TCallControl* control = nullptr,
                         TempOutputFile* out_unpublished = nullptr);
void kavren_single_stream(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits,
                          kavren_TCallControl* control = nullptr, TempOutputFile* out_unpublished = nullptr);

// Files, compressed diff format ("MORDU13").
void mordu_stream(const char* oldPath, const char* newPath, const char* outDiffPath, size_t compressionThreads,
                  const TDiffOptions& options = {}, kavren_TCallControl* control = nullptr,
                  TempOutputFile* out_unpublished = nullptr);
void kavren_stream(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits,
                   kavren_TCallControl* control = nullptr, TempOutputFile* out_unpublished = nullptr);

// Files too large to match in memory; single compressed diff format. windowSize 0 selects the default.
void mordu_window(const char* oldPath, const char* newPath, const char* outDiffPath, size_t windowSize,
                  size_t compressionThreads, const TDiffOptions& options = {}, kavren_TCallControl* control = nullptr,
                  TempOutputFile* out_unpublished = nullptr);

}  // namespace vorlix

#endif
