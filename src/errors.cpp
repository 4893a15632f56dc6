// errors.cpp: from a caught native failure to a JavaScript Error.
#include "errors.h"

#include <exception>

namespace vorlixNode {

static std::string _messageOf(const char* what) {
    return what != nullptr && what[0] != '\0' ? what : "native operation failed.";
}

TFailure currentFailure() {
    try {
        throw;
    } catch (const vorlix::TOperationError& e) {
        return {_messageOf(e.what()), e.details()};
    } catch (const std::exception& e) {
        return {_messageOf(e.what()), {}};
    } catch (...) {
        return {_messageOf(nullptr), {}};
    }
}

// Node's own errors carry errno as the negated system error number; so do these.
void addFailureDetails(Napi::Env env, const Napi::Error& error, const vorlix::TErrorDetails& details) {
    Napi::Object object = error.Value();
    if (!details.code.empty()) object.Set("code", Napi::String::New(env, details.code));
    if (details.errorNumber != 0) object.Set("errno", Napi::Number::New(env, -details.errorNumber));
    if (!details.syscall.empty()) object.Set("syscall", Napi::String::New(env, details.syscall));
    if (!details.path.empty()) object.Set("path", Napi::String::New(env, details.path));
    if (!details.reason.empty()) object.Set("reason", Napi::String::New(env, details.reason));
}

Napi::Error errorFromFailure(Napi::Env env, const TFailure& failure) {
    Napi::Error error = Napi::Error::New(env, failure.message);
    addFailureDetails(env, error, failure.details);
    return error;
}

}  // namespace vorlixNode
