// tree_info.h: what a tree diff declares, for the module's info(): the container's parts, the new
// tree's entries it keeps from the old tree and those it describes (where their files come from),
// the old entries it relies on, and the content diff's header. The diff is read with the patcher's checks (and its default limits), so a damaged or
// hostile one is refused here as it would be there.
#ifndef VORLIX_TREE_INFO_H
#define VORLIX_TREE_INFO_H

#include <cstdint>

#include "patch/patch_types.h"

namespace vorlix {

struct TTreeDiffSummary {
    uint64_t version;
    uint64_t flags;  // the container's (kTreeFlag...)
    uint64_t headerSize;
    uint64_t manifestSize;
    uint64_t manifestStoredSize;  // 0: stored plain
    uint64_t contentDiffSize;
    uint64_t keptEntries;      // kept from the old tree as they are, not named
    uint64_t knownOldEntries;  // the old entries the patch walks the old tree for (the kept ones too)
    // The entries the diff describes:
    uint64_t directories;
    uint64_t files;
    uint64_t streamFiles;  // made by the content diff
    uint64_t oldCopies;    // copies of old files (renamed, moved, or at the same path)
    uint64_t newCopies;    // copies of new files with the same bytes
    uint64_t symlinks;
    uint64_t hardLinks;
    uint64_t removedEntries;    // old entries listed as gone
    uint64_t listedOldFiles;    // old files the patch opens by their listed paths
    uint64_t oldStreamFiles;    // the old files in the content diff's old stream
    uint64_t extraDirectories;  // the directories at each depth the patch may set aside
    uint64_t extraEntries;      // and the other entries
    uint64_t rootMode;
    kavren_singleCompressedDiffInfo content;
};

// The tree diff at position 0 of diff, whose streamSize is its true length; throws the patcher's
// refusal.
void summarizeTreeDiff(const kavren_TStreamInput* diff, TTreeDiffSummary& out);

}  // namespace vorlix

#endif
