// operation_error.h: the error a native operation throws when it has more to say than its message.
// The message stays the operation's fixed text; beside it travel the facts a caller branches on: a
// stable code, and for a failed system call its error number, the call's name, the path it was
// given and the system's text for the error. Every operation ends a failure with one of these
// (operation_frame.h); code is then never empty.
#ifndef VORLIX_OPERATION_ERROR_H
#define VORLIX_OPERATION_ERROR_H

#include <stdexcept>
#include <string>
#include <utility>

namespace vorlix {

// Every field may be left empty (errorNumber 0); only the ones that are set reach the caller.
struct TErrorDetails {
    std::string code;           // the errno name ("ENOENT") of a failed system call, else a stable "ERR_VORLIX_*" name
    int errorNumber = 0;        // the failed system call's errno; 0 when no system call failed
    std::string syscall;        // the system call that failed ("open", "write", "rename", ...)
    std::string path;           // the path that call was given
    std::string dest;           // the second path of a call that takes two (rename's target)
    std::string systemMessage;  // the system's text for errorNumber ("No such file or directory")
    std::string reason;         // why the patch side refused a diff: the first check that failed
    std::string patchWith;      // a diff of the other format: the function that applies it
};

class TOperationError : public std::runtime_error {
public:
    TOperationError(const std::string& message, TErrorDetails details)
        : std::runtime_error(message), m_details(std::move(details)) {}

    const TErrorDetails& details() const noexcept { return m_details; }

private:
    TErrorDetails m_details;
};

// The codes of failures that are not a failed system call. Their names are part of the module's
// interface: the README lists them, and they never change meaning.
namespace errorCode {
constexpr char kAborted[] = "ABORT_ERR";  // as Node's own AbortError
constexpr char kInvalidDiff[] = "ERR_VORLIX_INVALID_DIFF";
constexpr char kDiffFormat[] = "ERR_VORLIX_DIFF_FORMAT";
constexpr char kCorruptDiff[] = "ERR_VORLIX_CORRUPT_DIFF";
constexpr char kOldSizeMismatch[] = "ERR_VORLIX_OLD_SIZE_MISMATCH";
constexpr char kUnsupportedCompression[] = "ERR_VORLIX_UNSUPPORTED_COMPRESSION";
constexpr char kOutputLimit[] = "ERR_VORLIX_OUTPUT_LIMIT";
constexpr char kMemoryLimit[] = "ERR_VORLIX_MEMORY_LIMIT";
constexpr char kDictionaryLimit[] = "ERR_VORLIX_DICTIONARY_LIMIT";
constexpr char kInvalidOption[] = "ERR_VORLIX_INVALID_OPTION";
constexpr char kInvalidPath[] = "ERR_VORLIX_INVALID_PATH";
constexpr char kVerifyFailed[] = "ERR_VORLIX_VERIFY_FAILED";
constexpr char kTrailerDamaged[] = "ERR_VORLIX_TRAILER_DAMAGED";
constexpr char kOldMismatch[] = "ERR_VORLIX_OLD_MISMATCH";
constexpr char kChecksumMismatch[] = "ERR_VORLIX_CHECKSUM_MISMATCH";
constexpr char kIdleTimeout[] = "ERR_VORLIX_IDLE_TIMEOUT";
constexpr char kIo[] = "ERR_VORLIX_IO";
constexpr char kInternal[] = "ERR_VORLIX_INTERNAL";
constexpr char kOutOfMemory[] = "ENOMEM";
}  // namespace errorCode

// An error with a code and nothing else.
TOperationError codedError(const std::string& message, const char* code);

// The details of system call syscall failing with errorNumber on path.
TErrorDetails systemErrorDetails(int errorNumber, const char* syscall, std::string path);

// The errno name of errorNumber ("ENOENT"); "" for a number this build does not name.
const char* errorNumberName(int errorNumber);

}  // namespace vorlix

#endif
