// patch_file.h: patching a diff file of either format, with the patcher its magic names. Users need
// not know which format a diff is: everything after the choice is the chosen patcher's own, its
// limits, checks, messages and codes included.
#ifndef VORLIX_PATCH_FILE_H
#define VORLIX_PATCH_FILE_H

#include "operations.h"
#include "temp_output_file.h"
#include "tree_staging.h"

namespace vorlix {

// What a patch of either kind leaves to publish: a file, or for a tree diff the staged tree.
struct TPatchedOutput {
    TempOutputFile file;
    TTreeStaging tree;

    bool isCreated() const { return file.isCreated() || tree.isCreated(); }
    void publish() {
        if (tree.isCreated())
            tree.publish();
        else
            file.publish();
    }
};

// kavren_single_stream or kavren_stream, as the first bytes of the diff at diffPath say, or
// kavren_dir for a tree diff (with the limits given and the default entry and path limits); a diff
// of no format (or one that cannot be opened) goes to kavren_single_stream, which refuses it as it
// refuses any diff it cannot read.
void kavren_file(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits,
                 kavren_TCallControl* control = nullptr, TPatchedOutput* out_unpublished = nullptr);

}  // namespace vorlix

#endif
