// module.cpp: registration of the native module with the Node.js runtime.
#include <napi.h>

#include "entry_functions.h"
#include "patch_feed.h"

namespace vorlixNode {

struct TExport {
    const char* name;
    Napi::Value (*entry)(const Napi::CallbackInfo&);
};

// The functions in the order they appear on the exports object.
static const TExport kExports[] = {
    {"diff", diff},
    {"patch", patch},
    {"diffStream", diffStream},
    {"patchStream", patchStream},
    {"diffSingleStream", diffSingleStream},
    {"diffWindow", diffWindow},
    {"patchSingleStream", patchSingleStream},
};

// vorlix's own functions beside the seven: the package exports them (index.js), and the
// command-line tool uses diffFilesInMemory. Not enumerable, so the module's own functions stay the
// seven.
static const TExport kOwnFunctions[] = {
    {"info", info},       {"patchFile", patchFile}, {"diffFilesInMemory", diffFilesInMemory},
    {"diffDir", diffDir}, {"patchDir", patchDir},
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    // Created without a name of their own: each function's `name` is empty.
    for (const auto& function : kExports) exports.Set(function.name, Napi::Function::New(env, function.entry));
    // The native side of createPatchStream, which the package wraps in a Writable: not enumerable,
    // so the module's own functions stay the seven.
    exports.DefineProperty(Napi::PropertyDescriptor::Value("PatchFeed", definePatchFeed(env), napi_default));
    for (const auto& function : kOwnFunctions)
        exports.DefineProperty(
            Napi::PropertyDescriptor::Value(function.name, Napi::Function::New(env, function.entry), napi_default));
    return exports;
}

}  // namespace vorlixNode

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

// A binding error escaping the initialiser becomes a pending JavaScript exception and null.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    return Napi::RegisterModule(env, exports, vorlixNode::Init);
}
}
