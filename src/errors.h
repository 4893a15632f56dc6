// errors.h: JavaScript Errors from failed native operations. A failure is caught on whichever
// thread ran the operation, kept as plain data, and turned into an Error on the JavaScript thread,
// with the operation's details (code, errno, syscall, path, reason) as properties where it has them.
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

}  // namespace vorlixNode

#endif
