// tree_diff_file.h: a tree diff read and checked as far as it can be without the old tree: its
// container, its manifest's description in memory (within the caller's limits) and its content
// diff's header against it. Shared by the patch and by what describes a tree diff.
#ifndef VORLIX_TREE_DIFF_FILE_H
#define VORLIX_TREE_DIFF_FILE_H

#include "file_for_patch.h"
#include "patch/streams.h"
#include "tree/manifest_reader.h"
#include "tree/tree_container.h"
#include "tree_operations.h"

namespace vorlix {

struct TTreeDiff {
    TTreeHeader header;
    TTreeDescription description;
    TStreamInputClip content;  // the content diff, over the diff stream read
    kavren_singleCompressedDiffInfo contentInfo;
    uint64_t manifestMemory;  // the parsed manifest, as counted against maxWorkingMemoryBytes
    uint64_t knownMemory;     // of that, what its known old entries were counted for
};

// The refusal of a tree diff: its reason, and the code callers branch on.
[[noreturn]] void throwTreeRefusal(kavren_TTreeReason reason);

// Throws the refusal (its code and reason) of a diff that is not a tree diff, is damaged or hostile,
// or asks for more than limits allow.
void readTreeDiff(const kavren_TStreamInput* diff, const TTreePatchLimits& limits, TTreeDiff* out);

// The tree diff in the file at path, read and checked; the file stays open for the content diff.
class TTreeDiffFile {
public:
    TTreeDiffFile(const char* path, const TTreePatchLimits& limits);
    ~TTreeDiffFile();
    TTreeDiffFile(const TTreeDiffFile&) = delete;
    TTreeDiffFile& operator=(const TTreeDiffFile&) = delete;

    TTreeDiff diff;
    kavren_TFileStreamInput file;
};

}  // namespace vorlix

#endif
