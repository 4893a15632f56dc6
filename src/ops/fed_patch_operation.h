// fed_patch_operation.h: patching a file while its single compressed diff arrives. The diff is read
// once, front to back, from a fed stream (its bytes are handed over by another thread as they come);
// the new data goes to a temporary file that replaces outNewPath only when the patch succeeded and
// the diff's checksum trailer, when it has one, matched.
#ifndef VORLIX_FED_PATCH_OPERATION_H
#define VORLIX_FED_PATCH_OPERATION_H

#include "fed_stream.h"
#include "operations.h"

namespace vorlix {

// Ring capacity of the fed stream a caller builds for this operation.
constexpr size_t kFedDiffBufferSize = 256 * 1024;

// The limits and messages are those of kavren_single_stream. Throws when the diff fails or is
// aborted, and with errorCode::kIdleTimeout when the fed stream's idle timeout stopped it; the
// caller's fed stream must be between beginReading and endReading. The call's progress
// goes to progress (may be null): the new data written, of the size the diff declares. Its cancel
// flag is not polled; the fed stream's abort stops this patch.
void kavren_single_stream_fed(const char* oldPath, TFedStream& diff, const char* outNewPath, const KavrenLimits& limits,
                              kavren_TCallControl* progress);

}  // namespace vorlix

#endif
