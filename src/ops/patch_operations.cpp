// patch_operations.cpp: the three patch operations. kavren patches in memory, kavren_single_stream
// and kavren_stream patch files through a temporary output file that replaces the target only after
// success. The caller's limits bound the declared output size and, for single compressed diffs, the
// working memory the diff declares.
#include <functional>
#include <stdexcept>

#include "decompress_plugin_demo.h"
#include "file_for_patch.h"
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

// The context of the single-stream patcher's listener: it checks the header against the limits and
// grants the working memory.
struct PatchLimitsListener {
    kavren_TDecompress* decompressPlugin;
    std::vector<unsigned char>* workMem;
    uint64_t maxOutputBytes;
    uint64_t maxWorkingMemoryBytes;
    const char* message;  // why onDiffInfo refused; null when it did not
};

static kavren_BOOL _refuse(PatchLimitsListener* self, const char* message) {
    self->message = message;
    return kavren_FALSE;
}

static kavren_BOOL _onDiffInfo(sspatch_listener* listener, const kavren_singleCompressedDiffInfo* info,
                               kavren_TDecompress** out_decompressPlugin, kavren_byte** out_temp_cache,
                               kavren_byte** out_temp_cacheEnd) {
    PatchLimitsListener* self = (PatchLimitsListener*)listener->listenerData;
    if (info->newDataSize > self->maxOutputBytes) return _refuse(self, kOutputLimitMessage);
    if (info->stepMemSize > self->maxWorkingMemoryBytes)
        return _refuse(self, "declared stepMemSize exceeds maxWorkingMemoryBytes limit.");
    if (info->stepMemSize >= ~(uint64_t)0 - kPatchExtraMemSize + 1)
        return _refuse(self, "declared stepMemSize is not representable.");
    try {
        self->workMem->assign((size_t)(info->stepMemSize + kPatchExtraMemSize), 0);
    } catch (const std::exception&) {  // bad_alloc, or length_error beyond what a vector holds
        return _refuse(self, "allocate patch working memory failed.");
    }
    *out_decompressPlugin = self->decompressPlugin;
    *out_temp_cache = self->workMem->data();
    *out_temp_cacheEnd = self->workMem->data() + self->workMem->size();
    return kavren_TRUE;
}

// Runs the single-stream patcher with the limits; throws the listener's message, or failMessage.
static void _patchSingleStream(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                               const kavren_TStreamInput* diff, const KavrenLimits& limits, const char* failMessage) {
    std::vector<unsigned char> workMem;
    PatchLimitsListener context = {lzma2DecompressPlugin_forPatch(), &workMem, limits.maxOutputBytes,
                                   limits.maxWorkingMemoryBytes, nullptr};
    sspatch_listener listener = {&context, _onDiffInfo, nullptr};
    if (!_patch_single_stream_mt(&listener, out_newData, oldData, diff, 0, nullptr, 1))
        throw std::runtime_error(context.message ? context.message : failMessage);
}

void kavren(const unsigned char* oldData, size_t oldSize, const unsigned char* diffData, size_t diffSize,
            std::vector<unsigned char>& out_newData, const KavrenLimits& limits) {
    kavren_TStreamInput diff, old;
    mem_as_hStreamInput(&diff, diffData, diffData + diffSize);
    mem_as_hStreamInput(&old, oldData, oldData + oldSize);
    kavren_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &diff, 0))
        throw std::runtime_error("getSingleCompressedDiffInfo_mem() failed, invalid diff data!");
    if (info.oldDataSize != oldSize) throw std::runtime_error("Old data size mismatch!");
    if (info.newDataSize > limits.maxOutputBytes) throw std::runtime_error(kOutputLimitMessage);
    out_newData.resize((size_t)info.newDataSize);
    kavren_TStreamOutput out;
    mem_as_hStreamOutput(&out, out_newData.data(), out_newData.data() + out_newData.size());
    patchCheckingTrailer(&diff, &old, &out, [&](const kavren_TStreamOutput* checkedOut) {
        _patchSingleStream(checkedOut, &old, &diff, limits, "patch_single_stream_mem() failed!");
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
        if (!kavren_TFileStreamOutput_close(&newFile)) throw std::runtime_error("close new file failed.");
        if (!kavren_TFileStreamInput_close(&diffFile)) throw std::runtime_error("close diff file failed.");
        if (!kavren_TFileStreamInput_close(&oldFile)) throw std::runtime_error("close old file failed.");
    }

    kavren_TFileStreamInput oldFile;
    kavren_TFileStreamInput diffFile;
    kavren_TFileStreamOutput newFile;
};

}  // namespace

// The frame of both file patch operations. checkHeader runs before any temporary file exists and
// returns the output's length limit; patch writes the new data into files.newFile.
static void _patchFileFrame(const char* oldPath, const char* diffPath, const char* outNewPath,
                            const std::function<kavren_StreamPos_t(TPatchFiles&)>& checkHeader,
                            const std::function<void(TPatchFiles&)>& patch) {
    if (!oldPath || !diffPath || !outNewPath) throw std::runtime_error("Invalid file path.");
    TempOutputFile tempFile;  // declared first: the files are closed before it removes the file
    TPatchFiles files;
    if (!kavren_TFileStreamInput_open(&files.oldFile, oldPath)) throw std::runtime_error("open old file failed.");
    if (!kavren_TFileStreamInput_open(&files.diffFile, diffPath)) throw std::runtime_error("open diff file failed.");
    const kavren_StreamPos_t outputLimit = checkHeader(files);
    tempFile.create(outNewPath);
    if (tempFile.tempPath().empty()) throw std::runtime_error("temp output file not created.");
    if (!kavren_TFileStreamOutput_open(&files.newFile, tempFile.tempPath().c_str(), outputLimit))
        throw std::runtime_error("open new file for write failed.");
    patch(files);
    files.closeAll();
    tempFile.commit();
}

void kavren_single_stream(const char* oldPath, const char* diffPath, const char* outNewPath,
                          const KavrenLimits& limits) {
    // No header checks of its own: the patcher finds a malformed diff or an old file of another size.
    _patchFileFrame(
        oldPath, diffPath, outNewPath, [](TPatchFiles&) { return kavren_kNullStreamPos; },
        [&limits](TPatchFiles& files) {
            patchCheckingTrailer(&files.diffFile.base, &files.oldFile.base, &files.newFile.base,
                                 [&](const kavren_TStreamOutput* checkedOut) {
                                     _patchSingleStream(checkedOut, &files.oldFile.base, &files.diffFile.base,
                                                        limits, "patch_single_stream() failed!");
                                 });
        });
}

void kavren_stream(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits) {
    kavren_TDecompress* plugin = lzma2DecompressPlugin_forPatch();
    _patchFileFrame(
        oldPath, diffPath, outNewPath,
        [&limits, plugin](TPatchFiles& files) {
            kavren_compressedDiffInfo info;
            if (!getCompressedDiffInfo(&info, &files.diffFile.base))
                throw std::runtime_error("getCompressedDiffInfo() failed, invalid diff data!");
            if (info.oldDataSize != files.oldFile.base.streamSize) throw std::runtime_error("Old data size mismatch!");
            // Asked of every diff: one that declares no compression at all is refused as well.
            if (!plugin->canOpen(info.compressType)) throw std::runtime_error("Unsupported diff compress type.");
            if (info.newDataSize > limits.maxOutputBytes) throw std::runtime_error(kOutputLimitMessage);
            return info.newDataSize;  // the patcher cannot write past it
        },
        [plugin](TPatchFiles& files) {
            if (!patch_decompress(&files.newFile.base, &files.oldFile.base, &files.diffFile.base, plugin))
                throw std::runtime_error("patch_decompress() failed!");
        });
}

void patchSingleStreamWithLimits(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                 const kavren_TStreamInput* diff, const KavrenLimits& limits) {
    _patchSingleStream(out_newData, oldData, diff, limits, "patch_single_stream() failed!");
}

}  // namespace vorlix
