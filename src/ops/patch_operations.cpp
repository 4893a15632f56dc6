// patch_operations.cpp: the three patch operations. kavren patches in memory, kavren_single_stream
// and kavren_stream patch files through a temporary output file that replaces the target only after
// success. The caller's limits bound the declared output size and, for single compressed diffs, the
// working memory the diff declares.
#include <algorithm>
#include <cstring>
#include <functional>

#include "decompress_plugin_demo.h"
#include "file_for_patch.h"
#include "operation_files.h"
#include "operation_frame.h"
#include "operations.h"
#include "patch_checksum.h"
#include "single_stream_patch.h"
#include "patch/patch.h"
#include "patch/streams.h"
#include "temp_output_file.h"

namespace vorlix {

// Working memory beyond the step buffer the diff declares: three caches and room for small old data.
static const uint64_t kPatchExtraMemSize = 16384;

static const char kOutputLimitMessage[] = "declared new data size exceeds maxOutputBytes limit.";

// The magics of the two formats; a diff of one given to the patcher of the other is named as such.
static const char kSingleMagic[] = "MORDUSF20&";
static const char kCompressedMagic[] = "MORDU13&";

// The error of a diff whose header cannot be read: the function that applies it when it is a diff
// of the other format, else a diff that is not one.
static TOperationError _headerError(const char* message, const kavren_TStreamInput* diff, const char* otherMagic,
                                    const char* otherPatchers) {
    kavren_byte head[sizeof(kSingleMagic)] = {};
    const size_t magicLength = strlen(otherMagic);
    const bool isOtherFormat = diff->streamSize >= magicLength && diff->read(diff, 0, head, head + magicLength) &&
                               memcmp(head, otherMagic, magicLength) == 0;
    TErrorDetails details;
    details.code = isOtherFormat ? errorCode::kDiffFormat : errorCode::kInvalidDiff;
    if (isOtherFormat) details.patchWith = otherPatchers;
    return TOperationError(message, std::move(details));
}

// The file function that applies a diff of each format.
static const char kCompressedPatchers[] = "patchStream";
static const char kSinglePatchers[] = "patchSingleStream";

// The context of the single-stream patcher's listener: it checks the header against the limits and
// grants the working memory; the header's new size is the total of the call's progress.
struct PatchLimitsListener {
    kavren_TDecompress* decompressPlugin;
    std::vector<unsigned char>* workMem;
    uint64_t maxOutputBytes;
    uint64_t maxWorkingMemoryBytes;
    const char* message;  // why onDiffInfo refused; null when it did not
    const char* code;     // the message's code
    kavren_TCallControl* control;
};

static kavren_BOOL _refuse(PatchLimitsListener* self, const char* message, const char* code) {
    self->message = message;
    self->code = code;
    return kavren_FALSE;
}

// Patching is one pass over the new data it rebuilds.
static void _beginPatchPass(kavren_TCallControl* control, kavren_StreamPos_t newDataSize) {
    kavren_TCallControl_setTotal(control, newDataSize);
    kavren_TCallControl_beginPass(control, newDataSize);
}

static kavren_BOOL _onDiffInfo(sspatch_listener* listener, const kavren_singleCompressedDiffInfo* info,
                               kavren_TDecompress** out_decompressPlugin, kavren_byte** out_temp_cache,
                               kavren_byte** out_temp_cacheEnd) {
    PatchLimitsListener* self = (PatchLimitsListener*)listener->listenerData;
    if (info->newDataSize > self->maxOutputBytes) return _refuse(self, kOutputLimitMessage, errorCode::kOutputLimit);
    if (info->stepMemSize > self->maxWorkingMemoryBytes)
        return _refuse(self, "declared stepMemSize exceeds maxWorkingMemoryBytes limit.", errorCode::kMemoryLimit);
    if (info->stepMemSize >= ~(uint64_t)0 - kPatchExtraMemSize + 1)
        return _refuse(self, "declared stepMemSize is not representable.", errorCode::kCorruptDiff);
    try {
        self->workMem->assign((size_t)(info->stepMemSize + kPatchExtraMemSize), 0);
    } catch (const std::exception&) {  // bad_alloc, or length_error beyond what a vector holds
        return _refuse(self, "allocate patch working memory failed.", errorCode::kOutOfMemory);
    }
    _beginPatchPass(self->control, info->newDataSize);
    *out_decompressPlugin = self->decompressPlugin;
    *out_temp_cache = self->workMem->data();
    *out_temp_cacheEnd = self->workMem->data() + self->workMem->size();
    return kavren_TRUE;
}

// Runs the single-stream patcher with the limits; throws the listener's message, or failMessage.
// The output is watched: writing it is the call's progress, and a cancellation refuses it.
static void _patchSingleStream(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                               const kavren_TStreamInput* diff, const KavrenLimits& limits, const char* failMessage,
                               kavren_TCallControl* control) {
    std::vector<unsigned char> workMem;
    PatchLimitsListener context = {lzma2DecompressPlugin_forPatch(), &workMem, limits.maxOutputBytes,
                                   limits.maxWorkingMemoryBytes, nullptr, nullptr, control};
    sspatch_listener listener = {&context, _onDiffInfo, nullptr};
    kavren_TWatchedStreamOutput watched;
    const kavren_TStreamOutput* out = kavren_TWatchedStreamOutput_init(&watched, out_newData, control);
    if (_patch_single_stream_mt(&listener, out, oldData, diff, 0, nullptr, 1)) return;
    if (context.message) throw codedError(context.message, context.code);
    // The patcher says no more than that it failed: the header tells a diff that is none, or of the
    // other format, and one made from other old data.
    kavren_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, diff, 0))
        throw _headerError(failMessage, diff, kCompressedMagic, kCompressedPatchers);
    if (info.oldDataSize != oldData->streamSize) throw codedError(failMessage, errorCode::kOldSizeMismatch);
    throw codedError(failMessage, errorCode::kCorruptDiff);
}

// Fresh memory is touched at about a GB/s: the output of a large patch grows a piece at a time, so
// that a cancellation is seen while it grows.
static const size_t kOutputGrowthPiece = (size_t)16 << 20;

static void _resizeOutput(std::vector<unsigned char>& out, size_t size, const kavren_TCallControl* control) {
    out.reserve(size);
    while (out.size() < size) {
        mordu_throwIfCanceled(control);
        out.resize(out.size() + std::min(kOutputGrowthPiece, size - out.size()));
    }
}

void kavren(const unsigned char* oldData, size_t oldSize, const unsigned char* diffData, size_t diffSize,
            std::vector<unsigned char>& out_newData, const KavrenLimits& limits, kavren_TCallControl* control) {
    runOperation(control, [&] {
        kavren_TStreamInput diff, old;
        mem_as_hStreamInput(&diff, diffData, diffData + diffSize);
        mem_as_hStreamInput(&old, oldData, oldData + oldSize);
        kavren_singleCompressedDiffInfo info;
        if (!getSingleCompressedDiffInfo(&info, &diff, 0))
            throw _headerError("getSingleCompressedDiffInfo_mem() failed, invalid diff data!", &diff, kCompressedMagic,
                               kCompressedPatchers);
        if (info.oldDataSize != oldSize) throw codedError("Old data size mismatch!", errorCode::kOldSizeMismatch);
        if (info.newDataSize > limits.maxOutputBytes) throw codedError(kOutputLimitMessage, errorCode::kOutputLimit);
        _resizeOutput(out_newData, (size_t)info.newDataSize, control);
        kavren_TStreamOutput out;
        mem_as_hStreamOutput(&out, out_newData.data(), out_newData.data() + out_newData.size());
        patchCheckingTrailer(&diff, &old, &out, control, [&](const kavren_TStreamOutput* checkedOut) {
            _patchSingleStream(checkedOut, &old, &diff, limits, "patch_single_stream_mem() failed!", control);
        });
    });
}

namespace {

// The files of a file patch operation. Whatever happens, they end up closed, in the order output,
// diff file, old file; closing a closed file does nothing.
struct TPatchFiles {
    TPatchFiles() {
        kavren_TFileStreamInput_init(&oldFile);
        kavren_TFileStreamInput_init(&diffFile);
        kavren_TFileStreamOutput_init(&newFile);
    }
    ~TPatchFiles() {
        kavren_TFileStreamOutput_close(&newFile);
        kavren_TFileStreamInput_close(&diffFile);
        kavren_TFileStreamInput_close(&oldFile);
    }
    TPatchFiles(const TPatchFiles&) = delete;
    TPatchFiles& operator=(const TPatchFiles&) = delete;

    void closeAll() {
        if (!kavren_TFileStreamOutput_close(&newFile)) throw codedError("close new file failed.", errorCode::kIo);
        if (!kavren_TFileStreamInput_close(&diffFile)) throw codedError("close diff file failed.", errorCode::kIo);
        if (!kavren_TFileStreamInput_close(&oldFile)) throw codedError("close old file failed.", errorCode::kIo);
    }

    kavren_TFileStreamInput oldFile;
    kavren_TFileStreamInput diffFile;
    kavren_TFileStreamOutput newFile;
};

}  // namespace

// The frame of both file patch operations. checkHeader runs before any temporary file exists and
// returns the output's length limit; patch writes the new data into files.newFile.
static void _patchFileFrame(const char* oldPath, const char* diffPath, const char* outNewPath,
                            kavren_TCallControl* control,
                            const std::function<kavren_StreamPos_t(TPatchFiles&)>& checkHeader,
                            const std::function<void(TPatchFiles&)>& patch) {
    if (!oldPath || !diffPath || !outNewPath) throw codedError("Invalid file path.", errorCode::kInvalidPath);
    TempOutputFile tempFile;  // declared first: the files are closed before it removes the file
    TPatchFiles files;
    try {
        openInputFile(&files.oldFile, oldPath, "open old file failed.");
        openInputFile(&files.diffFile, diffPath, "open diff file failed.");
        const kavren_StreamPos_t outputLimit = checkHeader(files);
        tempFile.create(outNewPath);
        if (tempFile.tempPath().empty()) throw codedError("temp output file not created.", errorCode::kInternal);
        openOutputFile(&files.newFile, tempFile.tempPath().c_str(), outputLimit, "open new file for write failed.");
        patch(files);
        files.closeAll();
        mordu_throwIfCanceled(control);  // the last moment at which the call can still be undone
        tempFile.commit();
    } catch (...) {
        rethrowWithFileFailure({fileFailure(files.newFile, tempFile.tempPath().c_str()),
                                fileFailure(files.diffFile, diffPath), fileFailure(files.oldFile, oldPath)});
    }
}

void kavren_single_stream(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits,
                          kavren_TCallControl* control) {
    // No header checks of its own: the patcher finds a malformed diff or an old file of another size.
    runOperation(control, [&] {
        _patchFileFrame(
            oldPath, diffPath, outNewPath, control, [](TPatchFiles&) { return kavren_kNullStreamPos; },
            [&limits, control](TPatchFiles& files) {
                patchCheckingTrailer(&files.diffFile.base, &files.oldFile.base, &files.newFile.base, control,
                                     [&](const kavren_TStreamOutput* checkedOut) {
                                         _patchSingleStream(checkedOut, &files.oldFile.base, &files.diffFile.base,
                                                            limits, "patch_single_stream() failed!", control);
                                     });
            });
    });
}

void kavren_stream(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits,
                   kavren_TCallControl* control) {
    kavren_TDecompress* plugin = lzma2DecompressPlugin_forPatch();
    runOperation(control, [&] {
        _patchFileFrame(
            oldPath, diffPath, outNewPath, control,
            [&limits, plugin, control](TPatchFiles& files) {
                kavren_compressedDiffInfo info;
                if (!getCompressedDiffInfo(&info, &files.diffFile.base))
                    throw _headerError("getCompressedDiffInfo() failed, invalid diff data!", &files.diffFile.base,
                                       kSingleMagic, kSinglePatchers);
                if (info.oldDataSize != files.oldFile.base.streamSize)
                    throw codedError("Old data size mismatch!", errorCode::kOldSizeMismatch);
                // Asked of every diff: one that declares no compression at all is refused as well.
                if (!plugin->canOpen(info.compressType))
                    throw codedError("Unsupported diff compress type.", errorCode::kUnsupportedCompression);
                if (info.newDataSize > limits.maxOutputBytes)
                    throw codedError(kOutputLimitMessage, errorCode::kOutputLimit);
                _beginPatchPass(control, info.newDataSize);
                return info.newDataSize;  // the patcher cannot write past it
            },
            [plugin, control](TPatchFiles& files) {
                kavren_TWatchedStreamOutput watched;
                const kavren_TStreamOutput* out =
                    kavren_TWatchedStreamOutput_init(&watched, &files.newFile.base, control);
                if (!patch_decompress(out, &files.oldFile.base, &files.diffFile.base, plugin))
                    throw codedError("patch_decompress() failed!", errorCode::kCorruptDiff);
            });
    });
}

void patchSingleStreamWithLimits(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                 const kavren_TStreamInput* diff, const KavrenLimits& limits) {
    _patchSingleStream(out_newData, oldData, diff, limits, "patch_single_stream() failed!", nullptr);
}

}  // namespace vorlix
