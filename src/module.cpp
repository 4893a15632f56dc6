// module.cpp: registration of the native module with the Node.js runtime.
#include <napi.h>

namespace vorlixNode {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    (void)env;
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
