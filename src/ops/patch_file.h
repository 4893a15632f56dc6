// patch_file.h: patching a diff file of either format, with the patcher its magic names. Users need
// not know which format a diff is: everything after the choice is the chosen patcher's own, its
// limits, checks, messages and codes included.
#ifndef VORLIX_PATCH_FILE_H
#define VORLIX_PATCH_FILE_H

#include "operations.h"

namespace vorlix {

// kavren_single_stream or kavren_stream, as the first bytes of the diff at diffPath say; a diff of
// neither format (or one that cannot be opened) goes to kavren_single_stream, which refuses it as
// it refuses any diff it cannot read.
void kavren_file(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits,
                 kavren_TCallControl* control = nullptr, TempOutputFile* out_unpublished = nullptr);

}  // namespace vorlix

#endif
