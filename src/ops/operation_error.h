// operation_error.h: the error a native operation throws when it has more to say than its message.
// The message stays the operation's fixed text; beside it travel the facts a caller branches on: a
// stable code, and for a failed system call its error number, the call's name and the path it was
// given. Operations may still throw a plain std::runtime_error; it carries the message alone.
#ifndef VORLIX_OPERATION_ERROR_H
#define VORLIX_OPERATION_ERROR_H

#include <stdexcept>
#include <string>
#include <utility>

namespace vorlix {

// Every field may be left empty (errorNumber 0); only the ones that are set reach the caller.
struct TErrorDetails {
    std::string code;      // the errno name ("ENOENT") of a failed system call, else a stable "ERR_VORLIX_*" name
    int errorNumber = 0;   // the failed system call's errno; 0 when no system call failed
    std::string syscall;   // the system call that failed ("open", "write", "rename", ...)
    std::string path;      // the path that call was given
    std::string reason;    // why the patch side refused a diff: the first check that failed
};

class TOperationError : public std::runtime_error {
 public:
    TOperationError(const std::string& message, TErrorDetails details)
        : std::runtime_error(message), m_details(std::move(details)) {}

    const TErrorDetails& details() const noexcept { return m_details; }

 private:
    TErrorDetails m_details;
};

}  // namespace vorlix

#endif
