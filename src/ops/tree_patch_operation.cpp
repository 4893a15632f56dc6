// tree_patch_operation.cpp: kavren_dir, the patch of a tree diff. Everything the diff declares is
// read and checked before the file system is touched: the container, the manifest (manifest_reader),
// the content diff's header against the manifest, and the limits. Then the needed old files are
// checked, the new tree is built in a staging directory beside the target (tree_new_files) and
// replaces the target whole (tree_staging). Any failure on the way leaves the target as it was.
#include <cstring>

#include "checksum/checksum_trailer.h"
#include "decompress_plugin_demo.h"
#include "diff_description.h"
#include "file_for_patch.h"
#include "operation_files.h"
#include "operation_frame.h"
#include "patch/patch.h"
#include "patch/streams.h"
#include "single_stream_patch.h"
#include "tree/manifest_reader.h"
#include "tree/tree_container.h"
#include "tree_diff_file.h"
#include "tree_new_files.h"
#include "tree_old_files.h"
#include "tree_operations.h"
#include "tree_staging.h"

namespace vorlix {
namespace {

const char kTreeDiffMessage[] = "invalid tree diff.";

// A refusal of the tree patcher: its reason, and the code callers branch on.
[[noreturn]] void _throwTreeRefusal(kavren_TTreeReason reason) {
    TErrorDetails details;
    details.reason = kavren_treeReasonName(reason);
    std::string message;
    switch (reason) {
        case kavren_kTreeEntryLimit:
        case kavren_kTreePathLengthLimit:
        case kavren_kTreeOutputLimit:
            details.code = errorCode::kOutputLimit;
            message = reason == kavren_kTreeEntryLimit        ? "tree diff declares more entries than maxEntries."
                      : reason == kavren_kTreePathLengthLimit ? "tree diff declares a path longer than maxPathLength."
                                                              : "declared new data size exceeds maxOutputBytes limit.";
            break;
        case kavren_kTreeManifestMemoryLimit:
            details.code = errorCode::kMemoryLimit;
            message = "tree diff manifest exceeds maxWorkingMemoryBytes limit.";
            break;
        case kavren_kTreeHeaderInvalid:
        case kavren_kTreeVersionUnsupported:
            details.code = errorCode::kInvalidDiff;
            message = kTreeDiffMessage;
            break;
        default:
            details.code = errorCode::kCorruptDiff;
            message = std::string("tree diff refused: ") + details.reason + ".";
            break;
    }
    throw TOperationError(message, std::move(details));
}

// A diff without the tree diff's magic: one of the other formats, or none.
[[noreturn]] void _throwNotATree(const kavren_TStreamInput* diff) {
    TErrorDetails details;
    details.reason = kavren_treeReasonName(kavren_kTreeHeaderInvalid);
    const char* patcher = otherPatcherOf(diff, kTreeMagic);
    details.code = patcher ? errorCode::kDiffFormat : errorCode::kInvalidDiff;
    if (patcher) details.patchWith = patcher;
    throw TOperationError(kTreeDiffMessage, std::move(details));
}

void _readManifest(const kavren_TStreamInput* diff, const TTreePatchLimits& limits, TTreeDiff* out) {
    kavren_TTreeReason reason = kavren_kTreeOk;
    if (!kavren_readTreeHeader(diff, &out->header, &reason)) {
        if (reason == kavren_kTreeHeaderInvalid) _throwNotATree(diff);
        _throwTreeRefusal(reason);
    }
    const TTreeHeader& header = out->header;
    if (header.manifestSize > limits.maxWorkingMemoryBytes) _throwTreeRefusal(kavren_kTreeManifestMemoryLimit);
    // The manifest's decoder may take what the plain bytes leave of the limit; its dictionary is never
    // larger than the manifest.
    TLzma2DecompressPlugin plugin;
    lzma2DecompressPlugin_init(&plugin, limits.maxWorkingMemoryBytes - header.manifestSize);
    std::vector<kavren_byte> plain;
    if (!kavren_readTreeManifestBytes(diff, header, &plugin.base, plain, &reason)) {
        if (plugin.base.decodeError == kavren_kDecompressMemLimitError) reason = kavren_kTreeManifestMemoryLimit;
        _throwTreeRefusal(reason);
    }
    const TTreeLimits treeLimits = {limits.maxEntries, limits.maxPathLength,
                                    limits.maxWorkingMemoryBytes - header.manifestSize, limits.maxOutputBytes};
    if (!kavren_readTreeManifest(plain.data(), plain.size(), treeLimits, &out->manifest, &reason))
        _throwTreeRefusal(reason);
    const TTreeManifest& m = out->manifest;
    out->manifestMemory = header.manifestSize + m.entries.size() * kTreeEntryMemorySize + m.pool.size() +
                          m.oldLayout.size() * sizeof(TTreeLayoutItem);
}

// The content diff's header must be one, end where the container ends and make the stream files.
void _readContentHeader(const kavren_TStreamInput* diff, TTreeDiff* out) {
    const TTreeHeader& header = out->header;
    TStreamInputClip_init(&out->content, diff, header.contentDiffPos(), header.contentDiffPos() + header.contentDiffSize);
    kavren_singleCompressedDiffInfo& info = out->contentInfo;
    kavren_StreamPos_t payloadEnd = 0;
    if (!getSingleCompressedDiffInfo(&info, &out->content.base, 0) || !singleDiffPayloadEnd(info, &payloadEnd) ||
        payloadEnd != header.contentDiffSize)
        _throwTreeRefusal(kavren_kTreeSizesInvalid);
    uint64_t streamSize = 0;
    for (uint32_t entry : out->manifest.newOrder) streamSize += out->manifest.entries[entry].size;
    if (info.newDataSize != streamSize) _throwTreeRefusal(kavren_kTreeContentSizeMismatch);
}

}  // namespace

void readTreeDiff(const kavren_TStreamInput* diff, const TTreePatchLimits& limits, TTreeDiff* out) {
    _readManifest(diff, limits, out);
    _readContentHeader(diff, out);
}

TTreeDiffFile::TTreeDiffFile(const char* path, const TTreePatchLimits& limits) {
    kavren_TFileStreamInput_init(&file);
    try {
        openInputFile(&file, path, "open diff file failed.");
        readTreeDiff(&file.base, limits, &diff);
    } catch (...) {
        kavren_TFileStreamInput_close(&file);
        rethrowWithFileFailure({fileFailure(file, path)});
    }
}

TTreeDiffFile::~TTreeDiffFile() { kavren_TFileStreamInput_close(&file); }

namespace {

// Patches the content diff into the stream files; a cover into old bytes the diff did not declare
// needed is refused.
void _patchContent(TTreeDiff& diff, TOldTreeFiles& old, TNewTreeWriter& writer, const TTreePatchLimits& limits) {
    TSegmentStream oldStream;
    old.buildOldStream(&oldStream);
    if (oldStream.size() != diff.contentInfo.oldDataSize) _throwTreeRefusal(kavren_kTreeContentSizeMismatch);
    THoleCheck holes(oldStream);
    const KavrenLimits contentLimits = {diff.contentInfo.newDataSize,
                                        limits.maxWorkingMemoryBytes - diff.manifestMemory};
    try {
        patchSingleStreamWithLimits(writer.streamOutput(), oldStream.stream(), &diff.content.base,
                                    &diff.content.base, contentLimits, nullptr, holes.listener());
    } catch (const TOperationError&) {
        if (holes.isHoleRead()) _throwTreeRefusal(kavren_kTreeCoverOutsideNeeded);
        writer.throwIfStreamFailed();
        throw;
    }
    if (holes.isHoleRead()) _throwTreeRefusal(kavren_kTreeCoverOutsideNeeded);
    writer.finishStream();
}

}  // namespace

void kavren_dir(const char* oldDir, const char* diffPath, const char* outDir, const TTreePatchLimits& limits,
                kavren_TCallControl* control, TTreeStaging* out_unpublished) {
    runOperation(control, [&] {
        if (!oldDir || !diffPath || !outDir) throw codedError("Invalid file path.", errorCode::kInvalidPath);
        TTreeDiffFile diffFile(diffPath, limits);
        TTreeDiff& diff = diffFile.diff;
        TOldTreeFiles old(diff.manifest, oldDir);
        old.measure();
        const uint64_t newBytes = TNewTreeWriter::newBytes(diff.manifest, old);
        if (newBytes > limits.maxOutputBytes) _throwTreeRefusal(kavren_kTreeOutputLimit);
        kavren_TCallControl_setTotal(control, old.totalSize() + newBytes);
        kavren_TCallControl_beginPass(control, old.totalSize());
        old.check(control);

        TTreeStaging staging;
        staging.create(outDir);
        kavren_TCallControl_beginPass(control, newBytes);
        TNewTreeWriter writer(diff.manifest, staging.rootFd(), outDir, control);
        writer.makeDirectories();
        writer.copyOldFiles(old);
        _patchContent(diff, old, writer, limits);
        writer.copyNewFiles();
        writer.makeLinks();
        writer.checkDigests();
        writer.setModes();
        writer.sync();
        mordu_throwIfCanceled(control);  // the last moment at which the call can still be undone
        if (out_unpublished)
            *out_unpublished = std::move(staging);
        else
            staging.publish();
    });
}

}  // namespace vorlix
