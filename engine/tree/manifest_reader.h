// manifest_reader.h: the patch side of the manifest, in two steps. The reader takes the manifest's
// bytes as the diff stores them, before the old tree is looked at: every count, length and path is
// checked before it is used, the memory the manifest takes is held to the caller's bound, and the
// result is a description whose listed paths are all safe to create below a directory (relative, no
// "." or ".." components, no path twice). The binder (manifest_binder.h) then puts that description
// together with the known old entries the walk of the old tree found, and checks what only the whole
// list can tell: parents, references, the streams. Like the rest of the patch side neither throws; a
// refusal is false with the reason of the first check that failed.
#ifndef VORLIX_MANIFEST_READER_H
#define VORLIX_MANIFEST_READER_H

#include "tree_manifest.h"
#include "tree_reason.h"

struct TTreeLimits {
    uint64_t maxEntries;      // of the whole list: the listed entries and the known old ones
    uint64_t maxPathLength;   // of a path or a symlink target, in bytes
    uint64_t maxMemoryBytes;  // the parsed manifest: its entry records and the bytes of its paths and targets
    uint64_t maxOutputBytes;  // the new bytes of the stream files (the copies are counted later)
};

// What an entry costs against maxMemoryBytes: its record, what the reader and the binder hold of it,
// and the patcher's own records of it (its place among the old files and the new files, its digests
// and what the check of an old file keeps). A known old entry counts the same, and its path as the
// walk finds it.
constexpr uint64_t kTreeEntryMemorySize = 192;

// A reference to another entry as stored: a value and its tag, resolved by the binder, which knows
// where the referring entry stands in the whole list.
struct TTreeStoredRef {
    uint64_t value;
    unsigned tag;
};

// An entry the manifest describes: a listed one (its path in the description's pool) or a known old
// entry that is not kept (at its place among the known ones).
struct TTreeDescribed {
    TTreeEntry entry;
    uint64_t knownPlace;
    TTreeStoredRef ref;
    // A replaced stream file's size is stored as its difference from the old file's: entry.size holds
    // it, and sizeTag 0 for a file that grew (by entry.size), 1 for one that shrank (by entry.size + 1).
    uint8_t sizeTag;
};

struct TTreeDescription {
    uint16_t rootMode = 0755;
    std::string pool;                      // the listed paths and every symlink target
    std::vector<TTreeDescribed> listed;    // in path order
    std::vector<TTreeDescribed> replaced;  // in the order of their places
    // The old stream's items but the kept run (tree_manifest.h), which the binder places before the
    // item at keptRunAt; entries by their index in the whole list.
    std::vector<TTreeLayoutItem> oldLayout;
    size_t keptRunAt = 0;
    std::vector<uint32_t> newOrder;  // the same
    TTreeChecks checks;
    uint64_t listedStreamSize = 0;  // the bytes of the listed stream files

    std::string_view path(const TTreeEntry& entry) const { return {pool.data() + entry.pathOffset, entry.pathLength}; }
    uint64_t entryCount() const { return listed.size() + checks.knownCount(); }
};

static_assert(sizeof(TTreeEntry) + sizeof(TTreeDescribed) + sizeof(uint64_t) + 32 <= kTreeEntryMemorySize,
              "an entry's records fit what it is counted for");

bool kavren_readTreeManifest(const kavren_byte* data, size_t size, const TTreeLimits& limits, TTreeDescription* out,
                             kavren_TTreeReason* reason);

// The checks of one path (a listed entry's or an old file's) alone; the order, duplicates and parents
// are the reader's and the binder's.
bool kavren_checkTreePath(std::string_view path, uint64_t maxPathLength, kavren_TTreeReason* reason);

#endif
