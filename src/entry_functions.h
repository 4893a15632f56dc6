// entry_functions.h: the native entries of the JavaScript functions: the seven, patchFile and info,
// diffDir and patchDir, and diffFilesInMemory, the command-line tool's in-memory diff of two files.
#ifndef VORLIX_NODE_ENTRY_FUNCTIONS_H
#define VORLIX_NODE_ENTRY_FUNCTIONS_H

#include <napi.h>

namespace vorlixNode {

Napi::Value diff(const Napi::CallbackInfo& info);
Napi::Value patch(const Napi::CallbackInfo& info);
Napi::Value diffStream(const Napi::CallbackInfo& info);
Napi::Value patchStream(const Napi::CallbackInfo& info);
Napi::Value diffSingleStream(const Napi::CallbackInfo& info);
Napi::Value diffWindow(const Napi::CallbackInfo& info);
Napi::Value patchSingleStream(const Napi::CallbackInfo& info);
Napi::Value patchFile(const Napi::CallbackInfo& info);
Napi::Value info(const Napi::CallbackInfo& callInfo);
Napi::Value diffFilesInMemory(const Napi::CallbackInfo& info);
Napi::Value diffDir(const Napi::CallbackInfo& info);
Napi::Value patchDir(const Napi::CallbackInfo& info);

}  // namespace vorlixNode

#endif
