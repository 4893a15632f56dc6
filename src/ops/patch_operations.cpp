// patch_operations.cpp: the three patch operations. kavren patches in memory, kavren_single_stream
// and kavren_stream patch files through a temporary output file that replaces the target only after
// success. The caller's limits bound the output size and the step memory a diff declares; the
// LZMA2 dictionary a diff names is bounded on its own, by the larger of 8 MiB and the memory limit,
// so that every diff vorlix writes patches at any limit of at least its step memory.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "decompress_plugin_demo.h"
#include "diff_description.h"
#include "file_for_patch.h"
#include "operation_files.h"
#include "operation_frame.h"
#include "operations.h"
#include "patch/patch.h"
#include "patch/streams.h"
#include "patch_checksum.h"
#include "single_stream_patch.h"
#include "temp_output_file.h"

namespace vorlix {

// Working memory beyond the step buffer the diff declares: the patcher's caches and room for old data
// of a few KiB.
static const uint64_t kPatchExtraMemSize = kavren_kSingleStreamPatchCachesSize + kavren_kStreamCacheSize;
// The working area of the compressed diff patcher.
static const uint64_t kCompressedPatchMemSize = kavren_kCompressedPatchCachesSize;
// What the file patchers take beyond that for old data: the whole old data when it is smaller,
// else a cache of old-data blocks.
static const uint64_t kFileOldDataMemSize = (uint64_t)2 << 20;
// Room beside whole old data in memory: the larger patcher's caches and the record of its stream.
static const uint64_t kWholeOldDataExtraSize = kavren_kCompressedPatchCachesSize + kavren_kWholeOldDataRecordSize;

static const char kOutputLimitMessage[] = "declared new data size exceeds maxOutputBytes limit.";
static const char kDictionaryMessage[] = "LZMA2 dictionary exceeds the larger of 8 MiB and maxWorkingMemoryBytes.";

// What a diff whose header cannot be read is, given to the patcher of one format: a diff of another
// format (and the function that applies it), or a diff that is not one.
static TErrorDetails _headerDetails(const kavren_TStreamInput* diff, const char* ownFormat) {
    TErrorDetails details;
    const char* patcher = otherPatcherOf(diff, ownFormat);
    details.code = patcher ? errorCode::kDiffFormat : errorCode::kInvalidDiff;
    if (patcher) details.patchWith = patcher;
    return details;
}

// Why a patch operation refused: its message, its code and the check or limit that refused.
struct TPatchRefusal {
    const char* message;
    const char* code;
    const char* reason;
};

[[noreturn]] static void _throwRefusal(const TPatchRefusal& refusal) {
    TErrorDetails details;
    details.code = refusal.code;
    details.reason = refusal.reason;
    throw TOperationError(refusal.message, std::move(details));
}

static bool _isHeaderReason(kavren_TPatchReason reason) {
    return reason == kavren_kPatchHeaderInvalid || reason == kavren_kPatchHeaderSizesInvalid;
}

// A failed patch of the single-stream patcher (or a failed header read, with singleDiff) or of the
// compressed patcher: the operation's message, the patch side's reason and the code it comes to.
[[noreturn]] static void _throwPatchFailure(const char* failMessage, kavren_TPatchReason reason,
                                            const kavren_TStreamInput* singleDiff) {
    TErrorDetails details;
    const char* message = failMessage;
    if (_isHeaderReason(reason) && singleDiff)
        details = _headerDetails(singleDiff, kavren_kSingleCompressedDiffPrefix);
    else if (reason == kavren_kPatchOldSizeMismatch)
        details.code = errorCode::kOldSizeMismatch;
    else if (reason == kavren_kPatchDecoderMemoryLimit) {
        details.code = errorCode::kDictionaryLimit;
        message = kDictionaryMessage;
    } else {
        details.code = errorCode::kCorruptDiff;
    }
    details.reason = kavren_patchReasonName(reason);
    throw TOperationError(message, std::move(details));
}

// The memory a patch of the file patchers spends on old data beyond its minimum block.
static uint64_t _oldDataMemSize(kavren_StreamPos_t oldSize) {
    return std::min<uint64_t>(kFileOldDataMemSize, oldSize + kWholeOldDataExtraSize);
}

// The limits against a single compressed diff's header, in order; {null} when it passes.
static TPatchRefusal _checkSingleLimits(const kavren_singleCompressedDiffInfo& info, const KavrenLimits& limits) {
    if (info.newDataSize > limits.maxOutputBytes) return {kOutputLimitMessage, errorCode::kOutputLimit, "output_limit"};
    if (info.stepMemSize > limits.maxWorkingMemoryBytes)
        return {"declared stepMemSize exceeds maxWorkingMemoryBytes limit.", errorCode::kMemoryLimit,
                "step_memory_limit"};
    if (info.stepMemSize >= ~(uint64_t)0 - kPatchExtraMemSize + 1)
        return {"declared stepMemSize is not representable.", errorCode::kCorruptDiff, "step_memory_limit"};
    return {nullptr, nullptr, nullptr};
}

static const TPatchRefusal kWorkMemUnavailable = {"allocate patch working memory failed.", errorCode::kOutOfMemory,
                                                  "working_memory_unavailable"};

// Zero-filled working memory: the patcher's minimum block and what it spends on old data. False
// when that cannot be had, or is more than a vector holds.
static bool _assignWorkMem(std::vector<unsigned char>& workMem, uint64_t minBlock, uint64_t oldDataMemSize) {
    if (minBlock > ~(uint64_t)0 - oldDataMemSize || minBlock + oldDataMemSize > workMem.max_size()) return false;
    try {
        workMem.assign((size_t)(minBlock + oldDataMemSize), 0);
    } catch (const std::exception&) {  // bad_alloc
        return false;
    }
    return true;
}

// Patching is one pass over the new data it rebuilds.
static void _beginPatchPass(kavren_TCallControl* control, kavren_StreamPos_t newDataSize) {
    kavren_TCallControl_setTotal(control, newDataSize);
    kavren_TCallControl_beginPass(control, newDataSize);
}

// The context of the single-stream patcher's listener: it checks the header against the limits and
// grants the working memory; the header's new size is the total of the call's progress.
struct PatchLimitsListener {
    TLzma2DecompressPlugin* decompressPlugin;
    std::vector<unsigned char>* workMem;
    KavrenLimits limits;
    uint64_t oldDataMemSize;  // what the patcher spends on old data beyond its minimum block
    TPatchRefusal refusal;    // why onDiffInfo refused; {null} when it did not
    kavren_TCallControl* control;
};

static kavren_BOOL _refuse(PatchLimitsListener* self, const TPatchRefusal& refusal) {
    self->refusal = refusal;
    return kavren_FALSE;
}

static kavren_BOOL _onDiffInfo(sspatch_listener* listener, const kavren_singleCompressedDiffInfo* info,
                               kavren_TDecompress** out_decompressPlugin, kavren_byte** out_temp_cache,
                               kavren_byte** out_temp_cacheEnd) {
    PatchLimitsListener* self = (PatchLimitsListener*)listener->listenerData;
    const TPatchRefusal refusal = _checkSingleLimits(*info, self->limits);
    if (refusal.message) return _refuse(self, refusal);
    if (!_assignWorkMem(*self->workMem, info->stepMemSize + kPatchExtraMemSize, self->oldDataMemSize))
        return _refuse(self, kWorkMemUnavailable);
    _beginPatchPass(self->control, info->newDataSize);
    *out_decompressPlugin = &self->decompressPlugin->base;
    *out_temp_cache = self->workMem->data();
    *out_temp_cacheEnd = self->workMem->data() + self->workMem->size();
    return kavren_TRUE;
}

// Runs the single-stream patcher with the limits; a refusal by the limits is thrown, a failed patch
// is false with the patch side's reason in *out_reason. The output is watched: writing it is the
// call's progress, and a cancellation refuses it.
static bool _patchSingleStream(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                               const kavren_TStreamInput* diff, const KavrenLimits& limits, uint64_t oldDataMemSize,
                               kavren_TCallControl* control, kavren_TPatchReason* out_reason,
                               sspatch_coversListener* coversListener = nullptr,
                               const kavren_TStreamInput* writtenData = nullptr) {
    std::vector<unsigned char> workMem;
    TLzma2DecompressPlugin plugin;
    lzma2DecompressPlugin_initForLimit(&plugin, limits.maxWorkingMemoryBytes);
    PatchLimitsListener context = {&plugin, &workMem, limits, oldDataMemSize, {nullptr, nullptr, nullptr}, control};
    sspatch_listener listener = {&context, _onDiffInfo, nullptr};
    kavren_TWatchedStreamOutput watched;
    const kavren_TStreamOutput* out = kavren_TWatchedStreamOutput_init(&watched, out_newData, control);
    if (_patch_single_stream_mt(&listener, out, oldData, diff, 0, coversListener, 1, out_reason, writtenData))
        return true;
    if (context.refusal.message) _throwRefusal(context.refusal);
    return false;
}

// An output over a vector whose capacity holds the whole new data: it appends, never reallocates,
// so memory follows the bytes really written.
struct TReservedVectorOutput {
    kavren_TStreamOutput base;
    std::vector<unsigned char>* vector;
};

static kavren_BOOL _reserved_write(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                                   const kavren_byte* data, const kavren_byte* data_end) {
    std::vector<unsigned char>& vector = *((const TReservedVectorOutput*)stream->streamHandle)->vector;
    const size_t length = (size_t)(data_end - data);
    if (writeToPos != vector.size() || length > vector.capacity() - vector.size()) return kavren_FALSE;
    vector.insert(vector.end(), data, data_end);
    return kavren_TRUE;
}

void kavren(const unsigned char* oldData, size_t oldSize, const unsigned char* diffData, size_t diffSize,
            std::vector<unsigned char>& out_newData, const KavrenLimits& limits, kavren_TCallControl* control) {
    runOperation(control, [&] {
        kavren_TStreamInput diff, old;
        mem_as_hStreamInput(&diff, diffData, diffData + diffSize);
        mem_as_hStreamInput(&old, oldData, oldData + oldSize);
        kavren_singleCompressedDiffInfo info;
        kavren_TPatchReason reason = kavren_kPatchOk;
        if (!getSingleCompressedDiffInfo(&info, &diff, 0, &reason))
            _throwPatchFailure("getSingleCompressedDiffInfo_mem() failed, invalid diff data!", reason, &diff);
        if (info.oldDataSize != oldSize)
            _throwRefusal({"Old data size mismatch!", errorCode::kOldSizeMismatch, "old_size_mismatch"});
        // Every check comes before anything is allocated: the limits, whether the diff can be one,
        // and the decoder's memory, which the payload's first bytes name.
        const TPatchRefusal refusal = _checkSingleLimits(info, limits);
        if (refusal.message) _throwRefusal(refusal);
        if (!checkSingleCompressedDiffBounds(&info, &reason))
            _throwPatchFailure("patch_single_stream_mem() failed!", reason, &diff);
        TLzma2DecompressPlugin decoder;
        lzma2DecompressPlugin_initForLimit(&decoder, limits.maxWorkingMemoryBytes);
        if (info.compressedSize != 0 &&
            kavren_isOverMemLimit(&decoder.base, info.uncompressedSize, &diff, info.diffDataPos, diffSize))
            _throwPatchFailure(kDictionaryMessage, kavren_kPatchDecoderMemoryLimit, &diff);
        try {
            out_newData.clear();
            out_newData.reserve((size_t)info.newDataSize);  // address space; pages come with the bytes written
        } catch (const std::exception&) {
            _throwRefusal({"allocate new data failed.", errorCode::kOutOfMemory, "output_unavailable"});
        }
        TReservedVectorOutput out = {{nullptr, info.newDataSize, nullptr, _reserved_write}, &out_newData};
        out.base.streamHandle = &out;
        patchCheckingTrailer(&diff, &old, &out.base, control, [&](const kavren_TStreamOutput* checkedOut) {
            if (!_patchSingleStream(checkedOut, &old, &diff, limits, 0, control, &reason))
                _throwPatchFailure("patch_single_stream_mem() failed!", reason, &diff);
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
        if (!kavren_TFileStreamOutput_close(&newFile)) {
            throwIfOutputFailed(newFile, "close new file failed.", newFilePath.c_str());
            throw codedError("close new file failed.", errorCode::kIo);
        }
        if (!kavren_TFileStreamInput_close(&diffFile)) throw codedError("close diff file failed.", errorCode::kIo);
        if (!kavren_TFileStreamInput_close(&oldFile)) throw codedError("close old file failed.", errorCode::kIo);
    }

    kavren_TFileStreamInput oldFile;
    kavren_TFileStreamInput diffFile;
    kavren_TFileStreamOutput newFile;
    std::string newFilePath;  // names the output in errors: the temporary file's name, else the target
};

}  // namespace

// A failed file patch: a failed write to the output says what the system said; anything else is
// the patcher's failMessage with its reason.
[[noreturn]] static void _throwFilePatchFailure(const TPatchFiles& files, const char* failMessage,
                                                kavren_TPatchReason reason, const kavren_TStreamInput* singleDiff) {
    if (reason == kavren_kPatchOutputWriteFailed)
        throwIfOutputFailed(files.newFile, "write new file failed.", files.newFilePath.c_str());
    _throwPatchFailure(failMessage, reason, singleDiff);
}

// The frame of both file patch operations. checkHeader runs before any temporary file exists and
// returns the output's length limit; patch writes the new data into files.newFile.
static void _patchFileFrame(const char* oldPath, const char* diffPath, const char* outNewPath,
                            kavren_TCallControl* control,
                            const std::function<kavren_StreamPos_t(TPatchFiles&)>& checkHeader,
                            const std::function<void(TPatchFiles&)>& patch, TempOutputFile* out_unpublished) {
    if (!oldPath || !diffPath || !outNewPath) throw codedError("Invalid file path.", errorCode::kInvalidPath);
    TempOutputFile tempFile;  // declared first: the files are closed before it removes the file
    TPatchFiles files;
    try {
        openInputFile(&files.oldFile, oldPath, "open old file failed.");
        openInputFile(&files.diffFile, diffPath, "open diff file failed.");
        const kavren_StreamPos_t outputLimit = checkHeader(files);
        tempFile.create(outNewPath);
        if (!tempFile.isCreated()) throw codedError("temp output file not created.", errorCode::kInternal);
        files.newFilePath = tempFile.path();
        openOutputDescriptor(&files.newFile, tempFile.fd(), outputLimit, files.newFilePath.c_str(),
                             "open new file for write failed.");
        patch(files);
        files.closeAll();
        mordu_throwIfCanceled(control);  // the last moment at which the call can still be undone
        finishTempOutput(std::move(tempFile), out_unpublished);
    } catch (...) {
        rethrowWithFileFailure({fileFailure(files.newFile, files.newFilePath.c_str()),
                                fileFailure(files.diffFile, diffPath), fileFailure(files.oldFile, oldPath)});
    }
}

void kavren_single_stream(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits,
                          kavren_TCallControl* control, TempOutputFile* out_unpublished) {
    // No header checks of its own: the patcher finds a malformed diff or an old file of another size.
    runOperation(control, [&] {
        _patchFileFrame(
            oldPath, diffPath, outNewPath, control, [](TPatchFiles&) { return kavren_kNullStreamPos; },
            [&](TPatchFiles& files) {
                patchCheckingTrailer(
                    &files.diffFile.base, &files.oldFile.base, &files.newFile.base, control,
                    [&](const kavren_TStreamOutput* checkedOut) {
                        kavren_TPatchReason reason = kavren_kPatchOk;
                        if (!_patchSingleStream(checkedOut, &files.oldFile.base, &files.diffFile.base, limits,
                                                _oldDataMemSize(files.oldFile.base.streamSize), control, &reason))
                            _throwFilePatchFailure(files, "patch_single_stream() failed!", reason,
                                                   &files.diffFile.base);
                    });
            },
            out_unpublished);
    });
}

void kavren_stream(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits,
                   kavren_TCallControl* control, TempOutputFile* out_unpublished) {
    // maxWorkingMemoryBytes is not consulted here but for the bound on each section's dictionary.
    TLzma2DecompressPlugin plugin;
    lzma2DecompressPlugin_initForLimit(&plugin, limits.maxWorkingMemoryBytes);
    std::vector<unsigned char> workMem;
    runOperation(control, [&] {
        _patchFileFrame(
            oldPath, diffPath, outNewPath, control,
            [&](TPatchFiles& files) {
                kavren_compressedDiffInfo info;
                if (!getCompressedDiffInfo(&info, &files.diffFile.base))
                    throw TOperationError("getCompressedDiffInfo() failed, invalid diff data!",
                                          _headerDetails(&files.diffFile.base, kavren_kCompressedDiffPrefix));
                if (info.oldDataSize != files.oldFile.base.streamSize)
                    _throwRefusal({"Old data size mismatch!", errorCode::kOldSizeMismatch, "old_size_mismatch"});
                // Asked of every diff: one that declares no compression at all is refused as well.
                if (!plugin.base.canOpen(info.compressType))
                    throw codedError("Unsupported diff compress type.", errorCode::kUnsupportedCompression);
                if (info.newDataSize > limits.maxOutputBytes)
                    _throwRefusal({kOutputLimitMessage, errorCode::kOutputLimit, "output_limit"});
                if (!_assignWorkMem(workMem, kCompressedPatchMemSize, _oldDataMemSize(info.oldDataSize)))
                    _throwRefusal(kWorkMemUnavailable);
                _beginPatchPass(control, info.newDataSize);
                return info.newDataSize;  // the patcher cannot write past it
            },
            [&](TPatchFiles& files) {
                kavren_TWatchedStreamOutput watched;
                const kavren_TStreamOutput* out =
                    kavren_TWatchedStreamOutput_init(&watched, &files.newFile.base, control);
                kavren_TPatchReason reason = kavren_kPatchOk;
                if (!patch_decompress_with_cache(out, &files.oldFile.base, &files.diffFile.base, &plugin.base,
                                                 workMem.data(), workMem.data() + workMem.size(), &reason))
                    _throwFilePatchFailure(files, "patch_decompress() failed!", reason, nullptr);
            },
            out_unpublished);
    });
}

void patchSingleStreamWithLimits(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                 const kavren_TStreamInput* diff, const kavren_TStreamInput* diffHead,
                                 const KavrenLimits& limits, kavren_TCallControl* control,
                                 sspatch_coversListener* coversListener, const kavren_TStreamInput* writtenData) {
    kavren_TPatchReason reason = kavren_kPatchOk;
    if (!_patchSingleStream(out_newData, oldData, diff, limits, _oldDataMemSize(oldData->streamSize), control, &reason,
                            coversListener, writtenData))
        _throwPatchFailure("patch_single_stream() failed!", reason, diffHead);
}

}  // namespace vorlix
