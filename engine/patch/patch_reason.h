// patch_reason.h: why the patch side refused a diff. Every check that can fail has a code of its
// own with a stable name; a patch records the code of the first check that failed and never
// overwrites it, so the reason names the cause and not one of its consequences further up. A
// caller that wants the reason passes a slot holding kavren_kPatchOk; the entries record into it.
#ifndef VORLIX_PATCH_REASON_H
#define VORLIX_PATCH_REASON_H

#include "patch_types.h"

enum kavren_TPatchReason {
    kavren_kPatchOk = 0,
    // The header
    kavren_kPatchHeaderInvalid,       // magic, type name or a size field does not parse
    kavren_kPatchHeaderSizesInvalid,  // the header's sizes contradict each other
    kavren_kPatchOldSizeMismatch,     // the old data is not the size the diff was made from
    kavren_kPatchOutputSizeMismatch,  // the output cannot take exactly the declared new data
    // What the header declares against what a diff of its output can hold
    kavren_kPatchCoverCountExceedsOutput,
    kavren_kPatchPayloadExceedsOutput,  // the declared plain payload or a section is larger than any diff of this output
    kavren_kPatchPayloadOutgrowsOutput,  // the payload read so far is more than the output written so far can need
    kavren_kPatchPayloadOutsideDiff,     // the payload or a section reaches past the end of the diff
    kavren_kPatchSectionsNotAtDiffEnd,   // the sections do not end where the diff ends
    // Working memory and decompression
    kavren_kPatchListenerRefused,  // the caller's listener refused the header
    kavren_kPatchWorkingMemoryTooSmall,
    kavren_kPatchDecompressorMissing,  // a compressed part and no plugin that decodes its type
    kavren_kPatchDecompressorOpenFailed,
    kavren_kPatchDecoderMemoryLimit,  // the decoder would need more memory than it was allowed
    kavren_kPatchDecompressorCloseFailed,
    kavren_kPatchPayloadReadFailed,  // the payload or a section could not be read or decoded
    // The body
    kavren_kPatchStepExceedsStepMemory,
    kavren_kPatchCoverInvalid,         // a cover does not decode or its positions overflow
    kavren_kPatchCoverOutOfRange,      // a cover outside the old or new data, or out of order
    kavren_kPatchCoverReadsUnwritten,  // a cover reads back new bytes not yet written when it starts
    kavren_kPatchEmptyCoverNotLast,
    kavren_kPatchMoreCoversThanDeclared,
    kavren_kPatchRleInvalid,  // the differences do not decode
    kavren_kPatchOldReadFailed,
    kavren_kPatchOutputWriteFailed,
    kavren_kPatchDataLeftOver,      // payload, sections or covers left when the output is complete
    kavren_kPatchOutputIncomplete,  // the output ended shorter than the declared new data
    kavren_kPatchReasonCount
};

// The stable name of a reason ("payload_exceeds_output"); "ok" for none.
const char* kavren_patchReasonName(kavren_TPatchReason reason);

// Records reason unless an earlier one is there; returns false, for "return kavren_patchFail(...)".
inline kavren_BOOL kavren_patchFail(kavren_TPatchReason* slot, kavren_TPatchReason reason) {
    if (*slot == kavren_kPatchOk) *slot = reason;
    return kavren_FALSE;
}

#endif
