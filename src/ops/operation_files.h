// operation_files.h: how the file operations open their streams and say what failed on them. The
// streams are opened quiet: a failed system call is not printed but recorded in the stream, and
// the operation's error carries it (errno, code, syscall, path, and the system's text).
#ifndef VORLIX_OPERATION_FILES_H
#define VORLIX_OPERATION_FILES_H

#include <initializer_list>
#include <string>

#include "file_for_patch.h"
#include "operation_error.h"

namespace vorlix {

// Open the stream on path, or throw failMessage with the details of the system call that failed.
void openInputFile(kavren_TFileStreamInput* stream, const char* path, const char* failMessage);
void openOutputFile(kavren_TFileStreamOutput* stream, const char* path, kavren_StreamPos_t lengthLimit,
                    const char* failMessage);
void reopenOutputFile(kavren_TFileStreamOutput* stream, const char* path, const char* failMessage);

// A stream of an operation, as its error report sees it.
struct TFileFailure {
    int errorNumber;
    const char* syscall;  // null when no system call failed on the stream
    const char* path;
};
inline TFileFailure fileFailure(const kavren_TFileStreamInput& stream, const char* path) {
    return {stream.m_errorCode, stream.m_errorSyscall, path};
}
inline TFileFailure fileFailure(const kavren_TFileStreamOutput& stream, const char* path) {
    return {stream.m_errorCode, stream.m_errorSyscall, path};
}

// What a failure on the stream says: the failed system call's details, or only fallbackCode when
// no system call failed.
TErrorDetails fileFailureDetails(const TFileFailure& failure, const char* fallbackCode);

// Rethrows the exception being handled. Unless it already names a failed system call, the first
// of the streams on which one failed becomes its details, under the same message: a write refused
// for want of space is ENOSPC on the output, whatever layer gave up because of it. Call only
// inside a catch block.
[[noreturn]] void rethrowWithFileFailure(std::initializer_list<TFileFailure> streams);

}  // namespace vorlix

#endif
