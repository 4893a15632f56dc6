// memory_file_diff.cpp: reading both files whole, the in-memory diff, and writing the diff through
// a temporary output file.
#include "memory_file_diff.h"

#include <cstdint>
#include <new>
#include <vector>

#include "file_for_patch.h"
#include "operation_files.h"
#include "operation_frame.h"
#include "temp_output_file.h"

namespace vorlix {

// All of an open input; the stream is left open, for its failure to be named.
static std::vector<unsigned char> _readWhole(kavren_TFileStreamInput* file, const char* readMessage) {
    if (file->base.streamSize > SIZE_MAX) throw std::bad_alloc();
    std::vector<unsigned char> bytes((size_t)file->base.streamSize);
    if (!file->base.read(&file->base, 0, bytes.data(), bytes.data() + bytes.size()))
        throw codedError(readMessage, errorCode::kIo);
    return bytes;
}

// The streams of the operation; whatever is still open when it leaves is closed, output first.
struct TMemoryDiffFiles {
    TMemoryDiffFiles() {
        kavren_TFileStreamInput_init(&oldFile);
        kavren_TFileStreamInput_init(&newFile);
        kavren_TFileStreamOutput_init(&diffOut);
    }
    ~TMemoryDiffFiles() {
        kavren_TFileStreamOutput_close(&diffOut);
        kavren_TFileStreamInput_close(&newFile);
        kavren_TFileStreamInput_close(&oldFile);
    }
    TMemoryDiffFiles(const TMemoryDiffFiles&) = delete;
    TMemoryDiffFiles& operator=(const TMemoryDiffFiles&) = delete;
    kavren_TFileStreamInput oldFile, newFile;
    kavren_TFileStreamOutput diffOut;
};

static void _writeDiff(TMemoryDiffFiles& files, const TempOutputFile& temp, const std::vector<unsigned char>& diff) {
    const char* path = temp.path().c_str();
    openOutputDescriptor(&files.diffOut, temp.fd(), diff.size(), path, "open diff file for write failed.");
    if (!files.diffOut.base.write(&files.diffOut.base, 0, diff.data(), diff.data() + diff.size())) {
        throwIfOutputFailed(files.diffOut, "write diff file failed.", path);
        throw codedError("write diff file failed.", errorCode::kIo);
    }
    if (!kavren_TFileStreamOutput_close(&files.diffOut)) {
        throwIfOutputFailed(files.diffOut, "close diff file failed.", path);
        throw codedError("close diff file failed.", errorCode::kIo);
    }
}

void mordu_files(const char* oldPath, const char* newPath, const char* outDiffPath, size_t compressionThreads,
                 size_t threads, bool checksum, kavren_TCallControl* control, TempOutputFile* out_unpublished) {
    runOperation(control, [&] {
        if (!oldPath || !newPath || !outDiffPath) throw codedError("Invalid file path.", errorCode::kInvalidPath);
        TempOutputFile temp;  // declared first: the streams are closed before it removes the file
        TMemoryDiffFiles files;
        try {
            openInputFile(&files.oldFile, oldPath, "open old file failed.");
            openInputFile(&files.newFile, newPath, "open new file failed.");
            temp.create(outDiffPath);
            std::vector<unsigned char> diff;
            {
                const std::vector<unsigned char> oldData = _readWhole(&files.oldFile, "read old file failed.");
                const std::vector<unsigned char> newData = _readWhole(&files.newFile, "read new file failed.");
                mordu(oldData.data(), oldData.size(), newData.data(), newData.size(), diff, compressionThreads,
                      threads, checksum, control);
            }  // the inputs are freed before the diff is written
            _writeDiff(files, temp, diff);
            mordu_throwIfCanceled(control);  // the last moment at which the call can still be undone
            finishTempOutput(std::move(temp), out_unpublished);
        } catch (...) {
            rethrowWithFileFailure({fileFailure(files.diffOut, temp.path().c_str()), fileFailure(files.newFile, newPath),
                                    fileFailure(files.oldFile, oldPath)});
        }
    });
}

}  // namespace vorlix
