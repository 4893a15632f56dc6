// tree_patch_operation.cpp: kavren_dir, the patch of a tree diff. Everything the diff declares is
// read and checked before the file system is touched: the container, the manifest's description
// (manifest_reader), the content diff's header against it, and the limits. Then the old tree is
// walked for the known old entries and hashed (tree_old_walk), the manifest is bound to what was
// found (manifest_binder) and the old entries checked against the old set digest; only then is the
// new tree built in a staging directory beside the target (tree_new_files), which replaces the
// target whole (tree_staging). Any failure on the way leaves the target as it was.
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
#include "tree/manifest_binder.h"
#include "tree/tree_container.h"
#include "tree_diff_file.h"
#include "tree_new_files.h"
#include "tree_old_files.h"
#include "tree_old_walk.h"
#include "tree_operations.h"
#include "tree_staging.h"
#include "tree_written_stream.h"

namespace vorlix {
namespace {

const char kTreeDiffMessage[] = "invalid tree diff.";

}  // namespace

void throwTreeRefusal(kavren_TTreeReason reason) {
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

namespace {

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
        throwTreeRefusal(reason);
    }
    const TTreeHeader& header = out->header;
    if (header.manifestSize > limits.maxWorkingMemoryBytes) throwTreeRefusal(kavren_kTreeManifestMemoryLimit);
    // The manifest's decoder may take what the plain bytes leave of the limit; its dictionary is never
    // larger than the manifest.
    TLzma2DecompressPlugin plugin;
    lzma2DecompressPlugin_init(&plugin, limits.maxWorkingMemoryBytes - header.manifestSize);
    std::vector<kavren_byte> plain;
    if (!kavren_readTreeManifestBytes(diff, header, &plugin.base, plain, &reason)) {
        if (plugin.base.decodeError == kavren_kDecompressMemLimitError) reason = kavren_kTreeManifestMemoryLimit;
        throwTreeRefusal(reason);
    }
    const TTreeLimits treeLimits = {limits.maxEntries, limits.maxPathLength,
                                    limits.maxWorkingMemoryBytes - header.manifestSize, limits.maxOutputBytes};
    if (!kavren_readTreeManifest(plain.data(), plain.size(), treeLimits, &out->description, &reason))
        throwTreeRefusal(reason);
    const TTreeDescription& d = out->description;
    uint64_t sums = d.checks.otherSketch.capacity() + d.checks.newSketch.capacity();
    for (const TTreeSketch& sketch : d.checks.directorySketches) sums += sketch.capacity();
    out->knownMemory = d.checks.knownCount() * kTreeEntryMemorySize;
    out->manifestMemory = header.manifestSize + (d.listed.size() + d.replaced.size()) * kTreeEntryMemorySize +
                          out->knownMemory + d.pool.size() + d.oldLayout.size() * sizeof(TTreeLayoutItem) +
                          sums * sizeof(uint32_t);
}

// The content diff's header must be one and end where the container ends.
void _readContentHeader(const kavren_TStreamInput* diff, TTreeDiff* out) {
    const TTreeHeader& header = out->header;
    TStreamInputClip_init(&out->content, diff, header.contentDiffPos(),
                          header.contentDiffPos() + header.contentDiffSize);
    kavren_singleCompressedDiffInfo& info = out->contentInfo;
    kavren_StreamPos_t payloadEnd = 0;
    if (!getSingleCompressedDiffInfo(&info, &out->content.base, 0) || !singleDiffPayloadEnd(info, &payloadEnd) ||
        payloadEnd != header.contentDiffSize)
        throwTreeRefusal(kavren_kTreeSizesInvalid);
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
// needed is refused. With kTreeFlagReadsWritten its old stream is followed by the new stream, read
// back from the staging directory.
void _patchContent(TTreeDiff& diff, const TTreeManifest& manifest, TOldTreeFiles& old, TNewTreeWriter& writer,
                   int stagingRootFd, uint64_t memoryBytes) {
    TSegmentStream oldStream;
    old.buildOldStream(&oldStream);
    const bool isReadingWritten = (diff.header.flags & kTreeFlagReadsWritten) != 0;
    const uint64_t writtenSize = isReadingWritten ? diff.contentInfo.newDataSize : 0;
    if (oldStream.size() > diff.contentInfo.oldDataSize ||
        diff.contentInfo.oldDataSize - oldStream.size() != writtenSize)
        throwTreeRefusal(kavren_kTreeContentSizeMismatch);
    TWrittenStream written(manifest, stagingRootFd, writer);
    THoleCheck holes(oldStream);
    const KavrenLimits contentLimits = {diff.contentInfo.newDataSize, memoryBytes};
    try {
        patchSingleStreamWithLimits(writer.streamOutput(), oldStream.stream(), &diff.content.base, &diff.content.base,
                                    contentLimits, nullptr, holes.listener(),
                                    isReadingWritten ? written.stream() : nullptr);
    } catch (const TOperationError&) {
        if (holes.isHoleRead()) throwTreeRefusal(kavren_kTreeCoverOutsideNeeded);
        writer.throwIfStreamFailed();
        throw;
    }
    if (holes.isHoleRead()) throwTreeRefusal(kavren_kTreeCoverOutsideNeeded);
    writer.finishStream();
}

// The manifest bound to the known old entries the walk found; the content diff must make its stream
// files.
void _bind(const TTreeDiff& diff, const TOldTreeWalk& walk, uint64_t maxOutputBytes, TTreeManifest* out) {
    kavren_TTreeReason reason = kavren_kTreeOk;
    if (!kavren_bindTreeManifest(diff.description, walk.known(), maxOutputBytes, out, &reason))
        throwTreeRefusal(reason);
    if (diff.contentInfo.newDataSize != out->streamSize) throwTreeRefusal(kavren_kTreeContentSizeMismatch);
}

}  // namespace

void kavren_dir(const char* oldDir, const char* diffPath, const char* outDir, const TTreePatchLimits& limits,
                kavren_TCallControl* control, TTreeStaging* out_unpublished) {
    runOperation(control, [&] {
        if (!oldDir || !diffPath || !outDir) throw codedError("Invalid file path.", errorCode::kInvalidPath);
        TTreeDiffFile diffFile(diffPath, limits);
        TTreeDiff& diff = diffFile.diff;
        const uint64_t manifestMemory = diff.manifestMemory - diff.knownMemory;
        TOldTreeWalk walk(diff.description, oldDir, limits.maxWorkingMemoryBytes - manifestMemory, control);
        walk.walk();
        // The new tree's files are mostly the stream's and copies of the files hashed: the writing
        // pass takes that share of the progress, whatever it turns out to be.
        const uint64_t hashBytes = walk.hashSize();
        const uint64_t writeShare = diff.contentInfo.newDataSize + hashBytes;
        kavren_TCallControl_setTotal(control, hashBytes + writeShare);
        kavren_TCallControl_beginPass(control, hashBytes);
        walk.hash();
        walk.reconcile();
        TTreeManifest manifest;
        _bind(diff, walk, limits.maxOutputBytes, &manifest);
        TOldTreeFiles old(manifest, walk);
        old.checkSetDigest();
        const uint64_t newBytes = TNewTreeWriter::newBytes(manifest, old);
        if (newBytes > limits.maxOutputBytes) throwTreeRefusal(kavren_kTreeOutputLimit);

        TTreeStaging staging;
        staging.create(outDir);
        kavren_TCallControl_beginPass(control, writeShare);
        TNewTreeWriter writer(manifest, staging.rootFd(), outDir, newBytes, control);
        writer.makeDirectories();
        writer.copyOldFiles(old);
        _patchContent(diff, manifest, old, writer, staging.rootFd(),
                      limits.maxWorkingMemoryBytes - manifestMemory - walk.memoryUsed());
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
