// patch_reason.cpp: the names of the patch side's refusals.
#include "patch_reason.h"

// Maps each refusal code to its fixed text by using the code as an index, so the entries must
// stand in the same order as the enumerators of kavren_TPatchReason.
static const char* const kReasonNames[] = {
    "ok",
    "header_invalid",
    "header_sizes_invalid",
    "old_size_mismatch",
    "output_size_mismatch",
    "cover_count_exceeds_output",
    "payload_exceeds_output",
    "payload_outgrows_output",
    "payload_outside_diff",
    "sections_not_at_diff_end",
    "listener_refused",
    "working_memory_too_small",
    "decompressor_missing",
    "decompressor_open_failed",
    "decoder_memory_limit",
    "decompressor_close_failed",
    "payload_read_failed",
    "step_exceeds_step_memory",
    "cover_invalid",
    "cover_out_of_range",
    "cover_reads_unwritten",
    "empty_cover_not_last",
    "more_covers_than_declared",
    "rle_invalid",
    "old_read_failed",
    "output_write_failed",
    "data_left_over",
    "output_incomplete",
};
// Stops the build on a missing or extra entry, but not on two swapped ones.
static_assert(sizeof(kReasonNames) / sizeof(kReasonNames[0]) == kavren_kPatchReasonCount, "every reason has a name");

// A negative value becomes a huge unsigned one, so it also ends at "unknown" and not before the
// table.
const char* kavren_patchReasonName(kavren_TPatchReason reason) {
    return (unsigned)reason < (unsigned)kavren_kPatchReasonCount ? kReasonNames[reason] : "unknown";
}
