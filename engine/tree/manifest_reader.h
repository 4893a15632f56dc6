// manifest_reader.h: the patch side of the manifest. The reader trusts nothing in it: every count,
// length, reference and path is checked before it is used, the memory the manifest takes is held to
// the caller's bound, and the result is a manifest whose paths are all safe to create below a
// directory (relative, no "." or ".." components, each new entry below a directory of the
// new tree, no path twice) and whose references and streams are consistent. Like the rest of the
// patch side it never throws; a refusal is false with the reason of the first check that failed.
#ifndef VORLIX_MANIFEST_READER_H
#define VORLIX_MANIFEST_READER_H

#include "tree_manifest.h"
#include "tree_reason.h"

struct TTreeLimits {
    uint64_t maxEntries;
    uint64_t maxPathLength;   // of a path or a symlink target, in bytes
    uint64_t maxMemoryBytes;  // the parsed manifest: its entry records and the bytes of its paths and targets
    uint64_t maxOutputBytes;  // the new bytes of the stream files (the copies are counted later)
};

// What an entry costs against maxMemoryBytes: its record, what the reader holds of it while it reads
// the paths, and the patcher's own records of it (its place among the old files and the new files,
// its digest and what the check of an old file keeps).
constexpr uint64_t kTreeEntryMemorySize = 128;
static_assert(sizeof(TTreeEntry) + sizeof(uint64_t) + 64 <= kTreeEntryMemorySize,
              "an entry's records fit what it is counted for");

bool kavren_readTreeManifest(const kavren_byte* data, size_t size, const TTreeLimits& limits, TTreeManifest* out,
                             kavren_TTreeReason* reason);

// The checks of one path (a new entry's or an old file's) alone; the order, duplicates and parents
// are the reader's.
bool kavren_checkTreePath(std::string_view path, uint64_t maxPathLength, kavren_TTreeReason* reason);

#endif
