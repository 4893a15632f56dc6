// operation_files.cpp: quiet opening of the operations' streams and the errors of their failures.
#include "operation_files.h"

#include <errno.h>

#include <exception>
#include <new>

namespace vorlix {

TErrorDetails fileFailureDetails(const TFileFailure& failure, const char* fallbackCode) {
    // A recorded system call decides the code, so fallbackCode is used only when syscall is null,
    // and errorNumber then stays 0.
    if (failure.syscall) return systemErrorDetails(failure.errorNumber, failure.syscall, failure.path);
    TErrorDetails details;
    details.code = fallbackCode;
    return details;
}

static TOperationError _fileError(const char* message, const TFileFailure& failure) {
    return TOperationError(message, fileFailureDetails(failure, errorCode::kIo));
}

// "open old file failed." with detail: "open old file failed: <detail>".
static std::string _withDetail(const char* message, const std::string& detail) {
    std::string text(message);
    // Only one final dot is dropped, so "write new file failed." becomes "write new file failed:
    // <detail>"; a message without a dot is kept whole.
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + ": " + detail;
}

// The error of an input stream that did not open.
static TOperationError _openError(const kavren_TFileStreamInput& stream, const char* path, const char* failMessage) {
    // The stream refuses kinds of file other than regular files, block devices and directories
    // (which keep their EISDIR) itself, with EINVAL.
    if (stream.m_errorCode != EINVAL || stream.m_errorSyscall)
        return _fileError(failMessage, fileFailure(stream, path));
    // No system call failed here, so syscall stays empty and rethrowWithFileFailure passes this
    // error on unchanged unless another stream has a failed call.
    TErrorDetails details;
    details.code = errorCode::kInvalidPath;
    details.path = path;
    details.reason = "not_a_regular_file";
    return TOperationError(_withDetail(failMessage, "not a regular file or block device."), std::move(details));
}

void openInputFile(kavren_TFileStreamInput* stream, const char* path, const char* failMessage) {
    // Set before the open, so that a failure of the open itself is already recorded quietly.
    stream->isQuiet = kavren_TRUE;
    if (!kavren_TFileStreamInput_open(stream, path)) throw _openError(*stream, path, failMessage);
}

void openInputDescriptor(kavren_TFileStreamInput* stream, int fd, const char* path, const char* failMessage) {
    stream->isQuiet = kavren_TRUE;
    if (!kavren_TFileStreamInput_openFd(stream, fd)) throw _fileError(failMessage, fileFailure(*stream, path));
}

void openOutputDescriptor(kavren_TFileStreamOutput* stream, int fd, kavren_StreamPos_t lengthLimit, const char* path,
                          const char* failMessage) {
    stream->isQuiet = kavren_TRUE;
    if (!kavren_TFileStreamOutput_openFd(stream, fd, lengthLimit))
        throw _fileError(failMessage, fileFailure(*stream, path));
}

void reopenOutputDescriptor(kavren_TFileStreamOutput* stream, int fd, const char* path, const char* failMessage) {
    stream->isQuiet = kavren_TRUE;
    if (!kavren_TFileStreamOutput_reopenFd(stream, fd, kavren_kNullStreamPos))
        throw _fileError(failMessage, fileFailure(*stream, path));
}

void throwIfOutputFailed(const kavren_TFileStreamOutput& stream, const char* failMessage, const char* path) {
    // Returning leaves the error to the caller, which throws its own or rethrows the one at hand.
    if (!stream.m_errorSyscall) return;
    TErrorDetails details = fileFailureDetails(fileFailure(stream, path), errorCode::kIo);
    details.reason = "output_write_failed";
    // Built before the throw, because details is moved from there and its systemMessage could
    // already be empty.
    const std::string message = _withDetail(failMessage, details.systemMessage);
    throw TOperationError(message, std::move(details));
}

void rethrowWithFileFailure(std::initializer_list<TFileFailure> streams) {
    const TFileFailure* failed = nullptr;
    for (const TFileFailure& stream : streams) {
        if (stream.syscall) {
            // The pointer stays valid because the list's array outlives this call. The caller's
            // order sets the priority: with the output listed first, its failure is named even
            // when an input failed too.
            failed = &stream;
            break;
        }
    }
    try {
        // Raises the current exception again to sort it by type; with none being handled, this
        // would terminate the program.
        throw;
    } catch (const TOperationError& e) {
        // An error from throwIfOutputFailed has its syscall and passes untouched. "read old file
        // failed." with only kIo, after a read that failed with EIO, keeps its text and gets the
        // code "EIO".
        if (!failed || !e.details().syscall.empty()) throw;
        throw _fileError(e.what(), *failed);
    } catch (const std::bad_alloc&) {
        // Must come before std::exception, its base class; running out of memory is reported as
        // such, even when a stream failed as well.
        throw;
    } catch (const std::exception& e) {
        // The exception keeps its type, and rethrowAsOperationError gives it a code later.
        if (!failed) throw;
        throw _fileError(e.what(), *failed);
    }
}

}  // namespace vorlix
