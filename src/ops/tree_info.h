// tree_info.h: what a tree diff declares, for the module's info(): the container's parts, what the
// new tree holds and where its files come from, the old files it needs, and the content diff's
// header. The diff is read with the patcher's checks (and its default limits), so a damaged or
// hostile one is refused here as it would be there.
#ifndef VORLIX_TREE_INFO_H
#define VORLIX_TREE_INFO_H

#include <cstdint>

#include "patch/patch_types.h"

namespace vorlix {

struct TTreeDiffSummary {
    uint64_t version;
    uint64_t headerSize;
    uint64_t manifestSize;
    uint64_t manifestStoredSize;  // 0: stored plain
    uint64_t contentDiffSize;
    uint64_t directories;
    uint64_t files;
    uint64_t streamFiles;       // made by the content diff
    uint64_t oldCopies;         // copies of old files (unchanged, renamed or moved)
    uint64_t newCopies;         // copies of new files with the same bytes
    uint64_t symlinks;
    uint64_t hardLinks;
    uint64_t neededOldFiles;
    uint64_t oldStreamFiles;    // the needed old files the content diff reads
    uint64_t rootMode;
    kavren_singleCompressedDiffInfo content;
};

// The tree diff at position 0 of diff, whose streamSize is its true length; throws the patcher's
// refusal.
void summarizeTreeDiff(const kavren_TStreamInput* diff, TTreeDiffSummary& out);

}  // namespace vorlix

#endif
