// tree_reason.h: why the patch side refused a tree diff. As for the patcher of the single
// compressed diff, every check that can fail has a code of its own with a stable name, and a refusal
// records the first check that failed.
#ifndef VORLIX_TREE_REASON_H
#define VORLIX_TREE_REASON_H

enum kavren_TTreeReason {
    kavren_kTreeOk = 0,
    // The container
    kavren_kTreeHeaderInvalid,       // no tree diff: magic, version or a size field does not parse
    kavren_kTreeVersionUnsupported,  // a later version, or flags this version does not know
    kavren_kTreeSizesInvalid,        // the parts the header declares do not make up the file
    // The manifest as a whole
    kavren_kTreeManifestMemoryLimit,  // the manifest would take more memory than allowed
    kavren_kTreeManifestReadFailed,   // its bytes could not be read or decoded
    kavren_kTreeManifestDigestMismatch,
    kavren_kTreeManifestInvalid,  // a field does not parse, a section is cut short or bytes are left over
    kavren_kTreeEntryLimit,       // more entries than maxEntries
    kavren_kTreePathLengthLimit,  // a path or link target longer than maxPathLength
    // Paths
    kavren_kTreePathAbsolute,
    kavren_kTreePathEmptyComponent,    // an empty path, "//", or a trailing "/"
    kavren_kTreePathDotComponent,      // a "." or ".." component
    kavren_kTreePathComponentTooLong,  // a component longer than 255 bytes
    kavren_kTreePathDuplicate,
    kavren_kTreePathOutOfOrder,
    kavren_kTreePathParentMissing,      // a new entry whose parent directory is not in the new tree
    kavren_kTreePathBelowNonDirectory,  // a new entry below a file, a symlink or a hard link
    // Entries
    kavren_kTreeEntryInvalid,  // kind or flags unknown, or a kind that cannot have them
    kavren_kTreeModeInvalid,
    kavren_kTreeCopySourceInvalid,   // a copy from an entry that has no old file, or from a later or non-file entry
    kavren_kTreeHardLinkInvalid,     // a hard link to a later entry or to one that is no file
    kavren_kTreeSymlinkInvalid,      // an empty target or one holding a NUL byte
    kavren_kTreeReplacementInvalid,  // a known old entry described twice, out of order, beyond the known ones,
                                     // with the listed entries' old-file bit, or one that is no regular file
    kavren_kTreeKnownEntryInvalid,   // a known old entry or a walked directory where no walk can find one
    // The content diff's streams
    kavren_kTreeOldLayoutInvalid,     // the old stream names an entry without an old file, or one twice
    kavren_kTreeNewOrderInvalid,      // the new stream misses a file of the stream, or names one twice
    kavren_kTreeSketchInvalid,        // a sketch of more capacity than a manifest may give one
    kavren_kTreeOutputLimit,          // more new bytes than maxOutputBytes
    kavren_kTreeContentSizeMismatch,  // the content diff does not make the new stream the manifest declares
    kavren_kTreeCoverOutsideNeeded,   // a cover reads old bytes of a file the diff did not declare needed
    kavren_kTreeReasonCount
};

// The stable name of a reason ("path_below_non_directory"); "ok" for none.
const char* kavren_treeReasonName(kavren_TTreeReason reason);

// Records reason unless an earlier one is there; returns false.
inline bool _treeFail(kavren_TTreeReason* slot, kavren_TTreeReason reason) {
    if (*slot == kavren_kTreeOk) *slot = reason;
    return false;
}

#endif
