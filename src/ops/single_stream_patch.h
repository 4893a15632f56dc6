// single_stream_patch.h: the single-stream patch under the caller's limits, as kavren_single_stream
// runs it, for patch operations whose diff comes from elsewhere than a file.
#ifndef VORLIX_SINGLE_STREAM_PATCH_H
#define VORLIX_SINGLE_STREAM_PATCH_H

#include "operations.h"
#include "patch/patch.h"

namespace vorlix {

// Throws the limit's message when the diff declares more than limits allow, else
// "patch_single_stream() failed!" when the patch fails. diffHead holds the diff's first bytes (at
// least the longest header), which name a diff of the other format when the header does not parse.
// Writing the new data is control's progress. A covers listener (may be null) sees each step's covers
// before they are patched. With writtenData the diff's old data is oldData followed by the new data,
// read back from what out_newData was given (see _patch_single_stream_mt).
void patchSingleStreamWithLimits(const kavren_TStreamOutput* out_newData, const kavren_TStreamInput* oldData,
                                 const kavren_TStreamInput* diff, const kavren_TStreamInput* diffHead,
                                 const KavrenLimits& limits, kavren_TCallControl* control,
                                 sspatch_coversListener* coversListener = nullptr,
                                 const kavren_TStreamInput* writtenData = nullptr);

}  // namespace vorlix

#endif
