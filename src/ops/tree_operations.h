// tree_operations.h: the two directory operations, vorlix's own. mordu_dir writes one tree diff
// ("VORLIXTREE", docs/formats.md) from an old directory tree to a new one; kavren_dir applies one to
// an old tree and builds the new tree in a staging directory beside outDir, which then replaces
// outDir whole (outDir may be the old tree itself). Both throw a TOperationError on failure, leave
// nothing behind, and are watched and stopped through their call control as the file operations are.
#ifndef VORLIX_TREE_OPERATIONS_H
#define VORLIX_TREE_OPERATIONS_H

#include <cstddef>
#include <cstdint>

#include "call_control.h"
#include "operations.h"

namespace vorlix {

class TempOutputFile;
class TTreeStaging;

struct TTreePatchLimits {
    uint64_t maxOutputBytes;         // the bytes of all the new tree's files
    uint64_t maxWorkingMemoryBytes;  // the manifest in memory plus the content diff's working memory
    uint64_t maxEntries;             // entries of the manifest
    uint64_t maxPathLength;          // bytes of a path or a symlink target
};

// How many entries of an old tree that the old tree the diff was made from did not have a patch can
// set aside: directories at each depth (a directory counts once, whatever it holds), and other
// entries (files, symlinks) in all. Each costs the diff 4 bytes (a depth's only where it has kept
// directories).
struct TTreeTolerance {
    uint64_t directories;
    uint64_t others;
};
constexpr TTreeTolerance kTreeDefaultTolerance = {2, 8};
constexpr uint64_t kTreeMaxTolerance = 64;

// windowSize 0: the content diff is matched in memory while the old stream is at most
// kTreeMaxInMemoryOldSize bytes, else window by window with kTreeDefaultWindowSize; any other value
// matches window by window with that window. The options' checksum is not read: a tree diff is
// always verified.
void mordu_dir(const char* oldDir, const char* newDir, const char* outDiffPath, uint64_t windowSize,
               size_t compressionThreads, const TDiffOptions& options = {},
               const TTreeTolerance& tolerance = kTreeDefaultTolerance, kavren_TCallControl* control = nullptr,
               TempOutputFile* out_unpublished = nullptr);

void kavren_dir(const char* oldDir, const char* diffPath, const char* outDir, const TTreePatchLimits& limits,
                kavren_TCallControl* control = nullptr, TTreeStaging* out_unpublished = nullptr);

// The default limits of a tree patch on the manifest: its entries, and a path's or link target's bytes.
constexpr uint64_t kTreeDefaultMaxEntries = 1000000;
constexpr uint64_t kTreeDefaultMaxPathLength = 4096;

constexpr uint64_t kTreeMaxInMemoryOldSize = (uint64_t)256 << 20;
constexpr uint64_t kTreeDefaultWindowSize = (uint64_t)8 << 20;

}  // namespace vorlix

#endif
