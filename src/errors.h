// errors.h: JavaScript Errors from failed native operations and from wrong arguments. A failure is
// caught on whichever thread ran the operation, kept as plain data, and turned into an Error on the
// JavaScript thread, with the operation's details (code, errno, syscall, path, dest,
// systemMessage, reason, patchWith) as properties where it has them. A wrong argument is a
// TypeError with Node's code for the kind of mistake and the name of the argument.
#ifndef VORLIX_NODE_ERRORS_H
#define VORLIX_NODE_ERRORS_H

#include <napi.h>

#include <string>

#include "ops/operation_error.h"

namespace vorlixNode {

struct TFailure {
    std::string message;  // never empty, since an empty message would read as success
    vorlix::TErrorDetails details;
};

// What the exception being handled says; call only inside a catch block.
TFailure currentFailure();

// Sets the failure's details on an Error that already carries its message.
void addFailureDetails(Napi::Env env, const Napi::Error& error, const vorlix::TErrorDetails& details);
Napi::Error errorFromFailure(Napi::Env env, const TFailure& failure);

// Node's codes for wrong arguments.
constexpr char kInvalidArgType[] = "ERR_INVALID_ARG_TYPE";           // a value of the wrong kind
constexpr char kInvalidArgValue[] = "ERR_INVALID_ARG_VALUE";         // of the right kind, but not accepted
constexpr char kOutOfRange[] = "ERR_OUT_OF_RANGE";                   // a number outside what is accepted
constexpr char kMissingArgs[] = "ERR_MISSING_ARGS";                  // fewer arguments than needed
constexpr char kInvalidUrlScheme[] = "ERR_INVALID_URL_SCHEME";       // a URL path that is not file:
constexpr char kInvalidFileUrlHost[] = "ERR_INVALID_FILE_URL_HOST";  // a file: URL naming a host
constexpr char kInvalidFileUrlPath[] = "ERR_INVALID_FILE_URL_PATH";  // a file: URL with an encoded '/'

// Makes the TypeError of a wrong argument pending, with `code` and `argument` (the argument's
// name, "options.<key>" for an option) set; returns false for the caller to return.
bool throwArgumentError(Napi::Env env, const char* message, const char* code, const std::string& argument);

}  // namespace vorlixNode

#endif
