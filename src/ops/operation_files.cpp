// operation_files.cpp: quiet opening of the operations' streams and the errors of their failures.
#include "operation_files.h"

#include <exception>
#include <new>

namespace vorlix {

TErrorDetails fileFailureDetails(const TFileFailure& failure, const char* fallbackCode) {
    if (failure.syscall) return systemErrorDetails(failure.errorNumber, failure.syscall, failure.path);
    TErrorDetails details;
    details.code = fallbackCode;
    return details;
}

static TOperationError _fileError(const char* message, const TFileFailure& failure) {
    return TOperationError(message, fileFailureDetails(failure, errorCode::kIo));
}

void openInputFile(kavren_TFileStreamInput* stream, const char* path, const char* failMessage) {
    stream->isQuiet = kavren_TRUE;
    if (!kavren_TFileStreamInput_open(stream, path)) throw _fileError(failMessage, fileFailure(*stream, path));
}

void openOutputFile(kavren_TFileStreamOutput* stream, const char* path, kavren_StreamPos_t lengthLimit,
                    const char* failMessage) {
    stream->isQuiet = kavren_TRUE;
    if (!kavren_TFileStreamOutput_open(stream, path, lengthLimit))
        throw _fileError(failMessage, fileFailure(*stream, path));
}

void reopenOutputFile(kavren_TFileStreamOutput* stream, const char* path, const char* failMessage) {
    stream->isQuiet = kavren_TRUE;
    if (!kavren_TFileStreamOutput_reopen(stream, path, kavren_kNullStreamPos))
        throw _fileError(failMessage, fileFailure(*stream, path));
}

void rethrowWithFileFailure(std::initializer_list<TFileFailure> streams) {
    const TFileFailure* failed = nullptr;
    for (const TFileFailure& stream : streams) {
        if (stream.syscall) {
            failed = &stream;
            break;
        }
    }
    try {
        throw;
    } catch (const TOperationError& e) {
        if (!failed || !e.details().syscall.empty()) throw;
        throw _fileError(e.what(), *failed);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        if (!failed) throw;
        throw _fileError(e.what(), *failed);
    }
}

}  // namespace vorlix
