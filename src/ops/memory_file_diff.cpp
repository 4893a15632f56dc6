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

static void _writeDiff(kavren_TFileStreamOutput* out, const TempOutputFile& temp,
                       const std::vector<unsigned char>& diff) {
    const char* path = temp.path().c_str();
    openOutputDescriptor(out, temp.fd(), diff.size(), path, "open diff file for write failed.");
    if (!out->base.write(&out->base, 0, diff.data(), diff.data() + diff.size())) {
        throwIfOutputFailed(*out, "write diff file failed.", path);
        throw codedError("write diff file failed.", errorCode::kIo);
    }
    if (!kavren_TFileStreamOutput_close(out)) {
        throwIfOutputFailed(*out, "close diff file failed.", path);
        throw codedError("close diff file failed.", errorCode::kIo);
    }
}

void mordu_files(const char* oldPath, const char* newPath, const char* outDiffPath, size_t compressionThreads,
                 const TDiffOptions& options, kavren_TCallControl* control, TempOutputFile* out_unpublished) {
    runOperation(control, [&] {
        if (!oldPath || !newPath || !outDiffPath) throw codedError("Invalid file path.", errorCode::kInvalidPath);
        TempOutputFile temp;  // declared first: the streams are closed before it removes the file
        TInputFile oldFile, newFile;
        TOutputFile diffOut;  // closed first
        try {
            openInputFile(&oldFile.stream, oldPath, "open old file failed.");
            openInputFile(&newFile.stream, newPath, "open new file failed.");
            temp.create(outDiffPath);
            std::vector<unsigned char> diff;
            {
                const std::vector<unsigned char> oldData = _readWhole(&oldFile.stream, "read old file failed.");
                const std::vector<unsigned char> newData = _readWhole(&newFile.stream, "read new file failed.");
                mordu(oldData.data(), oldData.size(), newData.data(), newData.size(), diff, compressionThreads, options,
                      control);
            }  // the inputs are freed before the diff is written
            _writeDiff(&diffOut.stream, temp, diff);
            mordu_throwIfCanceled(control);  // the last moment at which the call can still be undone
            finishTempOutput(std::move(temp), out_unpublished);
        } catch (...) {
            rethrowWithFileFailure({fileFailure(diffOut.stream, temp.path().c_str()),
                                    fileFailure(newFile.stream, newPath), fileFailure(oldFile.stream, oldPath)});
        }
    });
}

}  // namespace vorlix
