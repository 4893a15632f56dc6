// errors.cpp: from a caught native failure, or a wrong argument, to a JavaScript Error.
#include "errors.h"

#include <exception>

namespace vorlixNode {

// Turns a caught exception into plain data, and that data into a JavaScript Error, as two steps so
// that the first needs no Napi environment. currentFailure takes message and details out of the
// exception; errorFromFailure builds the Error from them and has addFailureDetails attach the
// properties. throwArgumentError stands apart: it builds its TypeError directly and leaves it
// pending.
static std::string _messageOf(const char* what) {
    return what != nullptr && what[0] != '\0' ? what : "native operation failed.";
}

TFailure currentFailure() {
    try {
        // Rethrows the exception in flight to sort it by type; with none in flight this would end
        // in std::terminate.
        throw;
    } catch (const vorlix::TOperationError& e) {
        return {_messageOf(e.what()), e.details()};
    } catch (const std::exception& e) {
        return {_messageOf(e.what()), {}};
    } catch (...) {
        return {_messageOf(nullptr), {}};
    }
}

static void _setIfGiven(Napi::Env env, Napi::Object& object, const char* key, const std::string& value) {
    if (!value.empty()) object.Set(key, Napi::String::New(env, value));
}

// Node's own errors carry errno as the negated system error number; so do these.
void addFailureDetails(Napi::Env env, const Napi::Error& error, const vorlix::TErrorDetails& details) {
    Napi::Object object = error.Value();
    _setIfGiven(env, object, "code", details.code);
    // System error 2 becomes errno -2; 0 means there was no system error, so the property stays
    // absent.
    if (details.errorNumber != 0) object.Set("errno", Napi::Number::New(env, -details.errorNumber));
    _setIfGiven(env, object, "syscall", details.syscall);
    _setIfGiven(env, object, "path", details.path);
    _setIfGiven(env, object, "dest", details.dest);
    _setIfGiven(env, object, "systemMessage", details.systemMessage);
    _setIfGiven(env, object, "reason", details.reason);
    _setIfGiven(env, object, "patchWith", details.patchWith);
}

Napi::Error errorFromFailure(Napi::Env env, const TFailure& failure) {
    Napi::Error error = Napi::Error::New(env, failure.message);
    addFailureDetails(env, error, failure.details);
    return error;
}

bool throwArgumentError(Napi::Env env, const char* message, const char* code, const std::string& argument) {
    Napi::TypeError error = Napi::TypeError::New(env, message);
    Napi::Object object = error.Value();
    object.Set("code", Napi::String::New(env, code));
    object.Set("argument", Napi::String::New(env, argument));
    error.ThrowAsJavaScriptException();
    return false;
}

}  // namespace vorlixNode
