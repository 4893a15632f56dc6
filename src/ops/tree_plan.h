// tree_plan.h: how a tree diff lays the two trees out as the content diff's two streams, and the
// manifest that describes the result. Every new regular file that has the bytes of an old file is a
// copy of it (of the one at the same path where it has them), one that has the bytes of an earlier
// new file a copy of that, another name of a file a hard link to the first name; only the others
// are in the new stream, in tree order. The old stream holds each distinct old content once: first
// the old files the new stream's files most likely draw on, in the order they are needed (the old
// file at the same path, else the files of the same name stem), so that covers stay near each other,
// then every other kept file in tree order (a run the patch lays out itself), then the rest of the
// old contents in tree order. Once the content diff is made, the old files its covers read and the
// copies' sources are the needed old files; the old stream's other bytes become holes, but for those
// of kept files, which the patch finds anyway.
//
// The manifest names none of the kept entries (the same at the same path in both trees, but the
// names of a hard-link group): the patch walks the old tree for them, through the root, the kept
// directories and the changed directories that hold kept entries. The needed old files it meets on
// that walk are known old entries too, described where they are not kept; the manifest lists the
// other new entries, the needed old files elsewhere, and the old entries the walk would meet that are
// neither (removed, or changed where their old bytes are not needed).
#ifndef VORLIX_TREE_PLAN_H
#define VORLIX_TREE_PLAN_H

#include <cstdint>
#include <vector>

#include "tree/tree_manifest.h"
#include "tree_operations.h"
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
    std::vector<uint32_t> oldSegments;  // old entries in the old stream's order: a content once, but kept files
    size_t keptRunBegin = 0;            // the segments of the kept files' run
    size_t keptRunEnd = 0;
    std::vector<bool> isCopySource;  // per old entry
    std::vector<bool> isKept;        // per new entry: the same at the same path in the old tree (not named)
    std::vector<bool> isOldKept;     // per old entry: the old entry of a kept one
    uint64_t newStreamSize = 0;
    uint64_t oldStreamSize = 0;
};

TTreePlan planTreeDiff(const TTreeScan& oldTree, const TTreeScan& newTree);

// The manifest of the plan, once the content diff's covers are known to read the old segments
// marked in isSegmentRead; out_known gets its known old entries.
void buildTreeManifest(const TTreeScan& oldTree, const TTreeScan& newTree, const TTreePlan& plan,
                       const std::vector<bool>& isSegmentRead, const TTreeTolerance& tolerance, TTreeManifest* out,
                       std::vector<TTreeKnownEntry>* out_known);

}  // namespace vorlix

#endif
