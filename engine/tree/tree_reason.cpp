// tree_reason.cpp: the names of the tree patcher's refusals.
#include "tree_reason.h"

// Maps each refusal code to its stable text name. The enum value is the index into the table, so
// the names must stand in the enum's order.
static const char* const kReasonNames[] = {
    "ok",
    "tree_header_invalid",
    "tree_version_unsupported",
    "tree_sizes_invalid",
    "manifest_memory_limit",
    "manifest_read_failed",
    "manifest_digest_mismatch",
    "manifest_invalid",
    "entry_limit",
    "path_length_limit",
    "path_absolute",
    "path_empty_component",
    "path_dot_component",
    "path_component_too_long",
    "path_duplicate",
    "path_out_of_order",
    "path_parent_missing",
    "path_below_non_directory",
    "entry_invalid",
    "mode_invalid",
    "copy_source_invalid",
    "hard_link_invalid",
    "symlink_target_invalid",
    "replacement_invalid",
    "known_entry_invalid",
    "old_layout_invalid",
    "new_order_invalid",
    "sketch_invalid",
    "output_limit",
    "content_size_mismatch",
    "cover_outside_needed_old_data",
};
// The array takes its length from its initializers, so a missing or extra name stops the build;
// two swapped names would not.
static_assert(sizeof(kReasonNames) / sizeof(kReasonNames[0]) == kavren_kTreeReasonCount, "every reason has a name");

const char* kavren_treeReasonName(kavren_TTreeReason reason) {
    // As unsigned, a negative value becomes huge, so one comparison guards both ends of the table.
    return (unsigned)reason < (unsigned)kavren_kTreeReasonCount ? kReasonNames[reason] : "unknown";
}
