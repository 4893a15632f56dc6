// patch_file.cpp: the choice of the file patcher by the diff's magic.
#include "patch_file.h"

#include "diff_description.h"
#include "operation_files.h"
#include "tree/tree_container.h"
#include "tree_operations.h"

namespace vorlix {

using TFilePatchOperation = void (*)(const char* oldPath, const char* diffPath, const char* outNewPath,
                                     const KavrenLimits& limits, kavren_TCallControl* control,
                                     TempOutputFile* out_unpublished);

// One line per format; the first also takes the diffs of no format.
static const struct {
    const char* magic;
    TFilePatchOperation patch;
} kFilePatchers[] = {
    {kavren_kSingleCompressedDiffPrefix, kavren_single_stream},
    {kavren_kCompressedDiffPrefix, kavren_stream},
};

// The file patcher of the diff at diffPath, or null for a tree diff.
static TFilePatchOperation _patcherFor(const char* diffPath) {
    TInputFile diff;
    diff.stream.isQuiet = kavren_TRUE;  // a diff that does not open is the patcher's to report
    if (diffPath && kavren_TFileStreamInput_open(&diff.stream, diffPath)) {
        if (diffStartsWith(&diff.stream.base, kTreeMagic)) return nullptr;
        for (const auto& patcher : kFilePatchers)
            if (diffStartsWith(&diff.stream.base, patcher.magic)) return patcher.patch;
    }
    return kFilePatchers[0].patch;
}

void kavren_file(const char* oldPath, const char* diffPath, const char* outNewPath, const KavrenLimits& limits,
                 kavren_TCallControl* control, TPatchedOutput* out_unpublished) {
    const TFilePatchOperation patch = _patcherFor(diffPath);
    if (patch)
        return patch(oldPath, diffPath, outNewPath, limits, control,
                     out_unpublished ? &out_unpublished->file : nullptr);
    const TTreePatchLimits treeLimits = {limits.maxOutputBytes, limits.maxWorkingMemoryBytes, kTreeDefaultMaxEntries,
                                         kTreeDefaultMaxPathLength};
    kavren_dir(oldPath, diffPath, outNewPath, treeLimits, control, out_unpublished ? &out_unpublished->tree : nullptr);
}

}  // namespace vorlix
