// entry_functions.h: the native entries of the seven JavaScript functions.
#ifndef VORLIX_NODE_ENTRY_FUNCTIONS_H
#define VORLIX_NODE_ENTRY_FUNCTIONS_H

#include <napi.h>

namespace vorlixNode {

// Entries sharing one signature, taking the JavaScript arguments through info and returning a
// value, so that the registration table can hold them all as plain function pointers.
Napi::Value diff(const Napi::CallbackInfo& info);
Napi::Value patch(const Napi::CallbackInfo& info);
Napi::Value diffStream(const Napi::CallbackInfo& info);
Napi::Value patchStream(const Napi::CallbackInfo& info);
Napi::Value diffSingleStream(const Napi::CallbackInfo& info);
Napi::Value diffWindow(const Napi::CallbackInfo& info);
Napi::Value patchSingleStream(const Napi::CallbackInfo& info);

}  // namespace vorlixNode

#endif
