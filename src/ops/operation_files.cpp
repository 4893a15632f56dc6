// operation_files.cpp: opening inputs and reporting output failures for the file operations.
#include "operation_files.h"

#include <errno.h>

#include <stdexcept>

#include "operation_error.h"

namespace vorlix {

// "open old file failed." with detail: "open old file failed: <detail>".
static std::string _withDetail(const char* message, const char* detail) {
    std::string text(message);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + ": " + detail;
}

void openInputFile(kavren_TFileStreamInput* stream, const char* path, const char* failMessage) {
    if (kavren_TFileStreamInput_open(stream, path)) return;
    // The stream refuses kinds of file other than regular files, block devices and directories
    // (which keep their own EISDIR) with EINVAL.
    if (stream->m_errorCode != EINVAL) throw std::runtime_error(failMessage);
    TErrorDetails details;
    details.path = path;
    details.reason = "not_a_regular_file";
    throw TOperationError(_withDetail(failMessage, "not a regular file or block device."), std::move(details));
}

void throwIfOutputFailed(const kavren_TFileStreamOutput& stream, const char* failMessage, const char* syscall,
                         const std::string& path) {
    if (stream.m_errorCode == 0) return;
    char buf[256];
    TErrorDetails details;
    details.errorNumber = stream.m_errorCode;
    details.syscall = syscall;
    details.path = path;
    details.reason = "output_write_failed";
    throw TOperationError(_withDetail(failMessage, kavren_errorText(stream.m_errorCode, buf, sizeof(buf))),
                          std::move(details));
}

}  // namespace vorlix
