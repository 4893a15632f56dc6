// operation_files.h: how the file operations open their streams and say what failed on them. The
// streams are opened quiet: a failed system call is not printed but recorded in the stream, and
// the operation's error carries it (errno, code, syscall, path, and the system's text). An input
// that is not a regular file or a block device is refused as such, and a failed write or close of
// an output says the system's text in its message, since that is the cause of the failure.
#ifndef VORLIX_OPERATION_FILES_H
#define VORLIX_OPERATION_FILES_H

#include <initializer_list>
#include <string>

#include "file_for_patch.h"
#include "operation_error.h"

namespace vorlix {

// Open the stream on path, or throw failMessage with the details of the system call that failed;
// for a FIFO, socket or character device, failMessage says so in place of its final dot.
void openInputFile(kavren_TFileStreamInput* stream, const char* path, const char* failMessage);
// The same over the open descriptor fd of the file at path (a temporary output the operation holds).
void openInputDescriptor(kavren_TFileStreamInput* stream, int fd, const char* path, const char* failMessage);
void openOutputDescriptor(kavren_TFileStreamOutput* stream, int fd, kavren_StreamPos_t lengthLimit, const char* path,
                          const char* failMessage);
void reopenOutputDescriptor(kavren_TFileStreamOutput* stream, int fd, const char* path, const char* failMessage);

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

// Throws for an output on which a write or close failed with a system error: failMessage with the
// system's text in place of its final dot ("write new file failed: No space left on device"), and
// the failure's details. Does nothing for an output without a failed system call.
void throwIfOutputFailed(const kavren_TFileStreamOutput& stream, const char* failMessage, const char* path);

// An input or output stream of an operation, opened quiet by the functions above and closed when it
// goes out of scope (after a failure, when nobody asks how the close went).
struct TInputFile {
    TInputFile() { kavren_TFileStreamInput_init(&stream); }
    ~TInputFile() { kavren_TFileStreamInput_close(&stream); }
    TInputFile(const TInputFile&) = delete;
    TInputFile& operator=(const TInputFile&) = delete;
    kavren_TFileStreamInput stream;
};
struct TOutputFile {
    TOutputFile() { kavren_TFileStreamOutput_init(&stream); }
    ~TOutputFile() { kavren_TFileStreamOutput_close(&stream); }
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;
    kavren_TFileStreamOutput stream;
};

// Rethrows the exception being handled. Unless it already names a failed system call, the first
// of the streams on which one failed becomes its details, under the same message: a read that
// failed with EIO is EIO on that input, whatever layer gave up because of it. Call only inside a
// catch block.
[[noreturn]] void rethrowWithFileFailure(std::initializer_list<TFileFailure> streams);

}  // namespace vorlix

#endif
