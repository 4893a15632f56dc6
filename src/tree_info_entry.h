// tree_info_entry.h: the native side of `vorlix info` on a tree diff: treeDiffInfo(path) returns
// what kavren_dirInfo finds, as an object of numbers (a BigInt where a size may pass 2^53). Not one of
// the package's functions: the module holds it as a hidden property.
#ifndef VORLIX_NODE_TREE_INFO_ENTRY_H
#define VORLIX_NODE_TREE_INFO_ENTRY_H

#include <napi.h>

namespace vorlixNode {

Napi::Value treeDiffInfo(const Napi::CallbackInfo& info);

}  // namespace vorlixNode

#endif
