// tree_fuzzers.h: the body of the tree diff fuzz target, shared with the unit test that runs every
// seed through it. It reads a tree diff as patchDir does before it touches a file system: the
// container, the manifest with all its checks, and the content diff's header, or a plain manifest
// alone, so that mutations reach its checks past the container's digest. A refusal must carry a code
// or a reason. A content diff that also copies from the new stream already written is patched in
// memory, reading back what it wrote, and must agree with a patch from the old stream and the whole
// new stream it made (the content diff of the other kind is the single-stream fuzzer's).
#ifndef VORLIX_TREE_FUZZERS_H
#define VORLIX_TREE_FUZZERS_H

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "operation_error.h"
#include "patch/streams.h"
#include "patch_fuzzers.h"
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

// Patches a content diff that reads back the new stream, in the module's memory plan, and checks it
// against a patch of the same diff from all of its old data once that is known.
inline void patchReadingWritten(const kavren_TStreamInput* content, const kavren_singleCompressedDiffInfo& info) {
    if (info.oldDataSize < info.newDataSize || info.oldDataSize - info.newDataSize > kMaxOldSize) return;
    const kavren_StreamPos_t oldSize = info.oldDataSize - info.newDataSize;
    TLzma2DecompressPlugin lzma2;
    lzma2DecompressPlugin_init(&lzma2);
    GeneratedOld old(oldSize);
    ReadBackOutput out(info.newDataSize);
    BlockListener listener(16384 + moduleOldDataMem(oldSize), &lzma2.base);
    kavren_TPatchReason reason = kavren_kPatchOk;
    const bool isOk =
        _patch_single_stream_mt(&listener, &out.out, &old.stream, content, 0, nullptr, 1, &reason, &out.in);
    checkReason(isOk, reason);
    if (!isOk) return;
    if (out.bytes.size() != info.newDataSize) abort();
    std::vector<kavren_byte> whole(out.bytes.size() + (size_t)oldSize);
    for (size_t i = 0; i < (size_t)oldSize; ++i) whole[i] = oldByte(i);
    std::copy(out.bytes.begin(), out.bytes.end(), whole.begin() + (long)oldSize);
    kavren_TStreamInput wholeOld;
    mem_as_hStreamInput(&wholeOld, whole.data(), whole.data() + whole.size());
    CheckedOutput again(info.newDataSize);
    BlockListener plainListener(16384, &lzma2.base);
    if (!patch_single_stream(&plainListener, &again.stream, &wholeOld, content, 0, nullptr, 1)) abort();
    if (again.written != out.bytes.size() || !std::equal(again.kept.begin(), again.kept.end(), out.bytes.begin()))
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
    if (tree.header.flags & kTreeFlagReadsWritten) patchReadingWritten(&tree.content.base, tree.contentInfo);
}

}  // namespace vorlix_fuzz

#endif
