// tree_fuzzers.h: the body of the tree diff fuzz target, shared with the unit test that runs every
// seed through it. It reads a tree diff as patchDir does before it touches a file system: the
// container, the manifest with all its checks, and the content diff's header (the content diff
// itself is the single-stream fuzzer's), or a plain manifest alone, so that mutations reach its
// checks past the container's digest. A refusal must carry a code or a reason.
#ifndef VORLIX_TREE_FUZZERS_H
#define VORLIX_TREE_FUZZERS_H

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "operation_error.h"
#include "patch/streams.h"
#include "tree/manifest_binder.h"
#include "tree/manifest_reader.h"
#include "tree/manifest_writer.h"
#include "tree/tree_container.h"
#include "tree_diff_file.h"

namespace vorlix_fuzz {

// The known old entries a walk could find for a description: one directory at each depth with known
// directories, a chain "d/d/...", and the other known entries as files in the deepest of them (or
// the root), all of one byte, in path order.
inline std::vector<TTreeKnownEntry> knownFor(const TTreeDescription& d) {
    std::vector<TTreeKnownEntry> known;
    std::string parent;
    for (uint64_t count : d.checks.knownDirectories) {
        const std::string prefix = parent.empty() ? std::string() : parent + "/";
        for (uint64_t k = 0; k < count; ++k)
            known.push_back({prefix + "d" + std::to_string(k), kTreeKindDir, 0755, 0, ""});
        if (count > 0) parent = prefix + "d0";
    }
    const std::string prefix = parent.empty() ? std::string() : parent + "/";
    for (uint64_t k = 0; k < d.checks.knownOthers; ++k)
        known.push_back({prefix + "f" + std::to_string(k), kTreeKindFile, 0644, 1, ""});
    std::sort(known.begin(), known.end(),
              [](const TTreeKnownEntry& a, const TTreeKnownEntry& b) { return treePathCompare(a.path, b.path) < 0; });
    return known;
}

// A description binds, when it does, to a manifest that writes back to one that reads and binds the same.
inline void checkBindsBack(const TTreeDescription& d) {
    if (d.checks.knownCount() > 4096) return;
    const std::vector<TTreeKnownEntry> known = knownFor(d);
    TTreeManifest manifest;
    kavren_TTreeReason reason = kavren_kTreeOk;
    const bool isBound = kavren_bindTreeManifest(d, known, kMaxNewSize, &manifest, &reason);
    if (isBound != (reason == kavren_kTreeOk)) abort();
    if (!isBound) return;
    std::vector<kavren_byte> written;
    mordu_writeTreeManifest(manifest, written);
    const TTreeLimits noLimits = {~(uint64_t)0, ~(uint64_t)0, ~(uint64_t)0, ~(uint64_t)0};
    TTreeDescription again;
    TTreeManifest back;
    if (!kavren_readTreeManifest(written.data(), written.size(), noLimits, &again, &reason) ||
        !kavren_bindTreeManifest(again, known, kMaxNewSize, &back, &reason))
        abort();
    if (back.entries.size() != manifest.entries.size() || back.pool != manifest.pool ||
        back.oldLayout.size() != manifest.oldLayout.size() || back.newOrder != manifest.newOrder)
        abort();
}

// Input that is no tree diff is read as a plain manifest, past the digest a container would check.
inline void fuzzTreeDiff(const uint8_t* data, size_t size) {
    if (!kavren_isTreeDiffHead(data, size)) {
        const TTreeLimits limits = {100000, 4096, (uint64_t)64 << 20, kMaxNewSize};
        TTreeDescription description;
        kavren_TTreeReason reason = kavren_kTreeOk;
        const bool isRead = kavren_readTreeManifest(data, size, limits, &description, &reason);
        if (isRead != (reason == kavren_kTreeOk)) abort();
        if (isRead) checkBindsBack(description);
        return;
    }
    kavren_TStreamInput diff;
    mem_as_hStreamInput(&diff, data, data + size);
    const vorlix::TTreePatchLimits limits = {kMaxNewSize, (uint64_t)64 << 20, 100000, 4096};
    vorlix::TTreeDiff tree;
    try {
        vorlix::readTreeDiff(&diff, limits, &tree);
    } catch (const vorlix::TOperationError& e) {
        if (e.details().code.empty()) abort();
        return;
    }
    checkBindsBack(tree.description);
}

}  // namespace vorlix_fuzz

#endif
