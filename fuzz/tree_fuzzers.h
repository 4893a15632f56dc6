// tree_fuzzers.h: the body of the tree diff fuzz target, shared with the unit test that runs every
// seed through it. It reads a tree diff as patchDir does before it touches a file system: the
// container, the manifest with all its checks, and the content diff's header (the content diff
// itself is the single-stream fuzzer's), or a plain manifest alone, so that mutations reach its
// checks past the container's digest. A refusal must carry a code or a reason.
#ifndef VORLIX_TREE_FUZZERS_H
#define VORLIX_TREE_FUZZERS_H

#include <cstdlib>
#include <vector>

#include "fuzz_common.h"
#include "operation_error.h"
#include "patch/streams.h"
#include "tree/manifest_reader.h"
#include "tree/manifest_writer.h"
#include "tree/tree_container.h"
#include "tree_diff_file.h"

namespace vorlix_fuzz {

// A manifest that reads writes back to one that reads the same.
inline void checkWritesBack(const TTreeManifest& manifest) {
    std::vector<kavren_byte> written;
    mordu_writeTreeManifest(manifest, written);
    const TTreeLimits noLimits = {~(uint64_t)0, ~(uint64_t)0, ~(uint64_t)0, ~(uint64_t)0};
    TTreeManifest back;
    kavren_TTreeReason reason = kavren_kTreeOk;
    if (!kavren_readTreeManifest(written.data(), written.size(), noLimits, &back, &reason)) abort();
    if (back.entries.size() != manifest.entries.size() || back.pool != manifest.pool) abort();
}

// Input that is no tree diff is read as a plain manifest, past the digest a container would check.
inline void fuzzTreeDiff(const uint8_t* data, size_t size) {
    if (!kavren_isTreeDiffHead(data, size)) {
        const TTreeLimits limits = {100000, 4096, (uint64_t)64 << 20, kMaxNewSize};
        TTreeManifest manifest;
        kavren_TTreeReason reason = kavren_kTreeOk;
        const bool isRead = kavren_readTreeManifest(data, size, limits, &manifest, &reason);
        if (isRead != (reason == kavren_kTreeOk)) abort();
        if (isRead) checkWritesBack(manifest);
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
    checkWritesBack(tree.manifest);
}

}  // namespace vorlix_fuzz

#endif
