// tree_plan.h: how a tree diff lays the two trees out as the content diff's two streams, and the
// manifest that describes the result. Every new regular file that has the bytes of an old file is a
// copy of it (of the one at the same path where it has them), one that has the bytes of an earlier
// new file a copy of that, another name of a file a hard link to the first name; only the others
// are in the new stream, in tree order. The old stream holds each distinct old content once: first
// the old files the new stream's files most likely draw on, in the order they are needed (the old
// file at the same path, else the files of the same name stem), so that covers stay near each other,
// then the rest in tree order. Once the content diff is made, the old files its covers read and the
// copies' sources are the needed old files; the old stream's other bytes become holes.
#ifndef VORLIX_TREE_PLAN_H
#define VORLIX_TREE_PLAN_H

#include <cstdint>
#include <vector>

#include "tree/tree_manifest.h"
#include "tree_scan.h"

namespace vorlix {

struct TTreePlan {
    // Per entry of the new tree: where a file's bytes come from (TTreeSource), and the old entry
    // (kTreeSourceOldSame, kTreeSourceOldOther) or the earlier new entry (kTreeSourceNewCopy, a
    // hard link) it names.
    std::vector<uint8_t> source;
    std::vector<bool> isHardLink;
    std::vector<uint32_t> ref;
    std::vector<uint32_t> streamFiles;  // new entries, in the new stream's order
    std::vector<uint32_t> oldSegments;  // old entries, one per distinct content, in the old stream's order
    std::vector<bool> isCopySource;     // per old entry
    uint64_t newStreamSize = 0;
    uint64_t oldStreamSize = 0;
};

TTreePlan planTreeDiff(const TTreeScan& oldTree, const TTreeScan& newTree);

// The manifest of the plan, once the content diff's covers are known to read the old segments
// marked in isSegmentRead.
void buildTreeManifest(const TTreeScan& oldTree, const TTreeScan& newTree, const TTreePlan& plan,
                       const std::vector<bool>& isSegmentRead, TTreeManifest* out);

}  // namespace vorlix

#endif
