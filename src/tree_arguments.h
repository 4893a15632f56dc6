// tree_arguments.h: the options of diffDir and patchDir (vorlix's own functions). diffDir takes the
// options of the file diff functions but checksum (its verification is always on), as in
// diffWindow windowSize, and two of its own, extraDirectories and extraEntries; patchDir the patch limits of the file patchers and two more, maxEntries and
// maxPathLength.
#ifndef VORLIX_NODE_TREE_ARGUMENTS_H
#define VORLIX_NODE_TREE_ARGUMENTS_H

#include <napi.h>

#include "arguments.h"
#include "ops/tree_operations.h"

namespace vorlixNode {

struct TTreeDiffOptions {
    NativeDiffOptions diff;
    vorlix::TTreeTolerance tolerance;
};

constexpr TTreeDiffOptions kTreeDiffDefaults = {{}, vorlix::kTreeDefaultTolerance};
constexpr vorlix::TTreePatchLimits kTreePatchDefaults = {
    kFilePatchDefaults.maxOutputBytes, kFilePatchDefaults.maxWorkingMemoryBytes, vorlix::kTreeDefaultMaxEntries,
    vorlix::kTreeDefaultMaxPathLength};

bool parseTreeDiffOptions(Napi::Env env, const Napi::Value& value, TTreeDiffOptions& options);
bool parseTreePatchOptions(Napi::Env env, const Napi::Value& value, vorlix::TTreePatchLimits& limits);

}  // namespace vorlixNode

#endif
