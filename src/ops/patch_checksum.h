// patch_checksum.h: what the patch operations do with the checksum trailer of a single compressed
// diff. A damaged trailer, an old file whose digest differs and output whose digest differs are
// each refused with their own message and code, before the output is committed.
#ifndef VORLIX_PATCH_CHECKSUM_H
#define VORLIX_PATCH_CHECKSUM_H

#include <functional>
#include <optional>

#include "call_control.h"
#include "checksum/trailer_check.h"

namespace vorlix {

class TPatchChecksum {
public:
    // Finds the trailer of a diff whose streamSize is its true length.
    void find(const kavren_TStreamInput* diff);
    // Takes what followed the payload of a diff read once front to back.
    void fromTail(const kavren_byte* tail, size_t tailSize);

    // The output to hand the patcher: it takes the new data's digest on the way, unless the diff is
    // known to have no trailer. Call once.
    const kavren_TStreamOutput* output(const kavren_TStreamOutput* target);
    // Both do nothing for a diff without a trailer.
    void checkOld(const kavren_TStreamInput* oldData) const;
    void checkNew() const;

private:
    void take(TTrailerCheckResult result);

    enum TState { kUnknown, kAbsent, kPresent };
    TState m_state = kUnknown;
    TTrailerCheck m_check;
    std::optional<TDigestOutput> m_output;
};

// Runs patch with the trailer checks of a diff whose size is known around it: the old data first,
// so that a wrong old file is named before anything is written (an old file of another size than
// the diff declares by the patcher, without reading it), the new data after. A cancellation of
// control (may be null) stops the old data's digest.
void patchCheckingTrailer(const kavren_TStreamInput* diff, const kavren_TStreamInput* oldData,
                          const kavren_TStreamOutput* out_newData, kavren_TCallControl* control,
                          const std::function<void(const kavren_TStreamOutput* out)>& patch);

}  // namespace vorlix

#endif
