// operation_error.cpp: the details of failed system calls, and the names of error numbers.
#include "operation_error.h"

#include <errno.h>

#include "file_for_patch.h"

namespace vorlix {

TOperationError codedError(const std::string& message, const char* code) {
    TErrorDetails details;
    details.code = code;
    return TOperationError(message, std::move(details));
}

TErrorDetails systemErrorDetails(int errorNumber, const char* syscall, std::string path) {
    TErrorDetails details;
    const char* name = errorNumberName(errorNumber);
    details.code = name[0] != '\0' ? name : errorCode::kIo;
    details.errorNumber = errorNumber;
    details.syscall = syscall ? syscall : "";
    details.path = std::move(path);
    char buf[256];
    details.systemMessage = kavren_errorText(errorNumber, buf, sizeof(buf));
    return details;
}

// The error numbers a file operation can meet, by the names Node gives them too.
// clang-format off
#define VORLIX_ERRNO_NAMES(X)                                                                                  \
    X(EPERM) X(ENOENT) X(EINTR) X(EIO) X(ENXIO) X(EBADF) X(EAGAIN) X(ENOMEM) X(EACCES) X(EFAULT) X(EBUSY)    \
    X(EEXIST) X(EXDEV) X(ENODEV) X(ENOTDIR) X(EISDIR) X(EINVAL) X(ENFILE) X(EMFILE) X(ETXTBSY) X(EFBIG)       \
    X(ENOSPC) X(ESPIPE) X(EROFS) X(EMLINK) X(EPIPE) X(ERANGE) X(ENAMETOOLONG) X(ENOTEMPTY) X(ELOOP)           \
    X(EOVERFLOW) X(EOPNOTSUPP) X(EDQUOT) X(ESTALE) X(ENOTSUP)
// clang-format on

const char* errorNumberName(int errorNumber) {
#define VORLIX_ERRNO_CASE(name) \
    if (errorNumber == name) return #name;
    VORLIX_ERRNO_NAMES(VORLIX_ERRNO_CASE)
#undef VORLIX_ERRNO_CASE
    return "";
}

}  // namespace vorlix
