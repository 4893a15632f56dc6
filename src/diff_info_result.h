// diff_info_result.h: the JavaScript object info() returns for a diff's description.
#ifndef VORLIX_NODE_DIFF_INFO_RESULT_H
#define VORLIX_NODE_DIFF_INFO_RESULT_H

#include <napi.h>

#include "ops/diff_description.h"

namespace vorlixNode {

// { format, compressType, newDataSize, oldDataSize, coverCount, then the format's own sizes
// (stepMemSize, uncompressedSize, compressedSize; or the four sections' sizes), headerSize,
// diffSize, truncated, trailer: { present, valid, algorithm, newDigest, oldDigest } }. Sizes are
// numbers: a header declaring more than 2^53 - 1 (no diff any patcher accepts) reads rounded.
Napi::Object diffInfoObject(Napi::Env env, const vorlix::TDiffDescription& description);

}  // namespace vorlixNode

#endif
