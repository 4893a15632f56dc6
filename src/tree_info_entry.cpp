// tree_info_entry.cpp: treeDiffInfo, synchronous only: it reads a header and a manifest.
#include "tree_info_entry.h"

#include "arguments.h"
#include "errors.h"
#include "ops/tree_info.h"
#include "tree_arguments.h"

namespace vorlixNode {

// Summarizes a tree diff on the calling thread and returns the summary as a plain object. The path
// is checked first, then kavren_dirInfo fills the summary under the default patch limits, and the
// fields are copied one by one under the keys JavaScript sees. A bad argument or a failed read
// ends the call before the object is created.
Napi::Value treeDiffInfo(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::string path;
    if (info.Length() < 1 || getPath(env, info[0], path) != TPathStatus::kOk) {
        throwArgumentError(env, "Invalid arguments: expected (diffPath).", kInvalidArgType, "diffPath");
        return env.Undefined();
    }
    vorlix::TTreeDiffSummary s;
    try {
        s = vorlix::kavren_dirInfo(path.c_str(), kTreePatchDefaults);
    } catch (...) {
        // currentFailure() takes no argument and works from the exception being handled, so it has
        // to be called inside this handler.
        throw errorFromFailure(env, currentFailure());
    }
    Napi::Object out = Napi::Object::New(env);
    // The single uint64_t parameter makes even small counts and rootMode arrive as BigInt.
    const auto set = [&](const char* key, uint64_t value) { out.Set(key, Napi::BigInt::New(env, value)); };
    set("diffSize", s.diffSize);
    set("version", s.version);
    set("manifestSize", s.manifestSize);
    set("manifestStoredSize", s.manifestStoredSize);
    set("contentDiffSize", s.contentDiffSize);
    set("directories", s.directories);
    set("files", s.files);
    set("streamFiles", s.streamFiles);
    set("oldCopies", s.oldCopies);
    set("newCopies", s.newCopies);
    set("symlinks", s.symlinks);
    set("hardLinks", s.hardLinks);
    set("neededOldFiles", s.neededOldFiles);
    set("oldStreamFiles", s.oldStreamFiles);
    set("rootMode", s.rootMode);
    set("newStreamSize", s.content.newDataSize);
    set("oldStreamSize", s.content.oldDataSize);
    set("contentCoverCount", s.content.coverCount);
    set("contentUncompressedSize", s.content.uncompressedSize);
    set("contentCompressedSize", s.content.compressedSize);
    return out;
}

}  // namespace vorlixNode
