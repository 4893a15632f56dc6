// operation_calls.h: the native operations in the two shapes the binding drives them through,
// one for the in-memory functions and one for the file functions, so that the synchronous entries
// and the workers share one call of each.
#ifndef VORLIX_NODE_OPERATION_CALLS_H
#define VORLIX_NODE_OPERATION_CALLS_H

#include <cstddef>
#include <string>
#include <vector>

#include "arguments.h"
#include "ops/operations.h"
#include "ops/patch_file.h"
#include "ops/temp_output_file.h"
#include "ops/tree_operations.h"
#include "ops/tree_staging.h"
#include "tree_arguments.h"

namespace vorlixNode {

// Bytes the caller keeps alive for the duration of the call.
struct TBytesView {
    const unsigned char* data;
    size_t size;
};

// The three UTF-8 paths of a file function: old, new (or diff), and the output the call writes.
struct TPaths {
    std::string first;
    std::string second;
    std::string out;
};

// control is null for the synchronous forms, which nobody can watch or stop.
template <class TSettings>
using TBytesOperation = void (*)(const TBytesView& first, const TBytesView& second, const TSettings& settings,
                                 std::vector<unsigned char>& out, kavren_TCallControl* control);
// A file operation publishes its output, or, given out_unpublished, leaves it there unpublished (a
// temporary file, or for patchDir the staged tree).
template <class TSettings, class TOutput = vorlix::TempOutputFile>
using TPathOperation = void (*)(const TPaths& paths, const TSettings& settings, kavren_TCallControl* control,
                                TOutput* out_unpublished);

void callDiff(const TBytesView& oldData, const TBytesView& newData, const NativeDiffOptions& options,
              std::vector<unsigned char>& out_diff, kavren_TCallControl* control);
void callPatch(const TBytesView& oldData, const TBytesView& diffData, const vorlix::KavrenLimits& limits,
               std::vector<unsigned char>& out_newData, kavren_TCallControl* control);
void callDiffStream(const TPaths& paths, const NativeDiffOptions& options, kavren_TCallControl* control,
                    vorlix::TempOutputFile* out_unpublished);
void callPatchStream(const TPaths& paths, const vorlix::KavrenLimits& limits, kavren_TCallControl* control,
                     vorlix::TempOutputFile* out_unpublished);
void callDiffSingleStream(const TPaths& paths, const NativeDiffOptions& options, kavren_TCallControl* control,
                          vorlix::TempOutputFile* out_unpublished);
void callDiffWindow(const TPaths& paths, const NativeDiffOptions& options, kavren_TCallControl* control,
                    vorlix::TempOutputFile* out_unpublished);
void callPatchSingleStream(const TPaths& paths, const vorlix::KavrenLimits& limits, kavren_TCallControl* control,
                           vorlix::TempOutputFile* out_unpublished);
// patchFile: the patcher of the diff's format.
void callPatchFile(const TPaths& paths, const vorlix::KavrenLimits& limits, kavren_TCallControl* control,
                   vorlix::TPatchedOutput* out_unpublished);
// The command-line tool's in-memory diff of two files.
void callDiffFilesInMemory(const TPaths& paths, const NativeDiffOptions& options, kavren_TCallControl* control,
                           vorlix::TempOutputFile* out_unpublished);
void callDiffDir(const TPaths& paths, const TTreeDiffOptions& options, kavren_TCallControl* control,
                 vorlix::TempOutputFile* out_unpublished);
void callPatchDir(const TPaths& paths, const vorlix::TTreePatchLimits& limits, kavren_TCallControl* control,
                  vorlix::TTreeStaging* out_unpublished);

}  // namespace vorlixNode

#endif
