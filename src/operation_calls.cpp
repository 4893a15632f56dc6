// operation_calls.cpp: adapters from the binding's records to the native operations' parameters.
#include "operation_calls.h"

#include <cstdint>

#include "ops/memory_file_diff.h"
#include "ops/patch_file.h"

namespace vorlixNode {

// Only a 32-bit build can hold a window size larger than size_t; it saturates there, which asks
// for more than the process can have and so fails inside the operation instead of wrapping.
static size_t _toSize(uint64_t value) { return value > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(value); }

// The signature has to stay that of TBytesOperation with NativeDiffOptions as its settings, or the
// function no longer converts to that pointer type. The views are passed on as bare pointers and
// sizes without a copy here, so both buffers must outlive the call.
void callDiff(const TBytesView& oldData, const TBytesView& newData, const NativeDiffOptions& options,
              std::vector<unsigned char>& out_diff, kavren_TCallControl* control) {
    vorlix::mordu(oldData.data, oldData.size, newData.data, newData.size, out_diff, options.compressionThreads,
                  options.own, control);
}

// The second view holds the diff, not new data; the rebuilt bytes arrive in out_newData. Limits
// take the place of the diff options as the settings type.
void callPatch(const TBytesView& oldData, const TBytesView& diffData, const vorlix::KavrenLimits& limits,
               std::vector<unsigned char>& out_newData, kavren_TCallControl* control) {
    vorlix::kavren(oldData.data, oldData.size, diffData.data, diffData.size, out_newData, limits, control);
}

// Shaped as a TPathOperation: with out_unpublished null the operation publishes paths.out itself,
// otherwise the caller receives the temporary file and has publishing left to do.
void callDiffStream(const TPaths& paths, const NativeDiffOptions& options, kavren_TCallControl* control,
                    vorlix::TempOutputFile* out_unpublished) {
    // The c_str() pointers borrow from paths, so the strings must stay alive and unchanged until
    // the operation returns.
    vorlix::mordu_stream(paths.first.c_str(), paths.second.c_str(), paths.out.c_str(),
                         _toSize(options.compressionThreads), options.own, control, out_unpublished);
}

// Here paths.second names the diff, and paths.out the new file to rebuild.
void callPatchStream(const TPaths& paths, const vorlix::KavrenLimits& limits, kavren_TCallControl* control,
                     vorlix::TempOutputFile* out_unpublished) {
    vorlix::kavren_stream(paths.first.c_str(), paths.second.c_str(), paths.out.c_str(), limits, control,
                          out_unpublished);
}

void callDiffSingleStream(const TPaths& paths, const NativeDiffOptions& options, kavren_TCallControl* control,
                          vorlix::TempOutputFile* out_unpublished) {
    vorlix::mordu_single_stream(paths.first.c_str(), paths.second.c_str(), paths.out.c_str(),
                                _toSize(options.compressionThreads), options.own, control, out_unpublished);
}

void callDiffWindow(const TPaths& paths, const NativeDiffOptions& options, kavren_TCallControl* control,
                    vorlix::TempOutputFile* out_unpublished) {
    // The window size comes before the thread count, and both go through _toSize, so swapping them
    // would still compile. With a 32-bit size_t, a window of 4294967296 becomes 4294967295, where
    // a plain cast would give 0.
    vorlix::mordu_window(paths.first.c_str(), paths.second.c_str(), paths.out.c_str(), _toSize(options.windowSize),
                         _toSize(options.compressionThreads), options.own, control, out_unpublished);
}

void callPatchSingleStream(const TPaths& paths, const vorlix::KavrenLimits& limits, kavren_TCallControl* control,
                           vorlix::TempOutputFile* out_unpublished) {
    vorlix::kavren_single_stream(paths.first.c_str(), paths.second.c_str(), paths.out.c_str(), limits, control,
                                 out_unpublished);
}

// The output type is TPatchedOutput rather than TempOutputFile, so this matches TPathOperation
// only with its second template argument given.
void callPatchFile(const TPaths& paths, const vorlix::KavrenLimits& limits, kavren_TCallControl* control,
                   vorlix::TPatchedOutput* out_unpublished) {
    vorlix::kavren_file(paths.first.c_str(), paths.second.c_str(), paths.out.c_str(), limits, control, out_unpublished);
}

// Takes paths rather than byte views, so it is driven like the file functions although the diffing
// is done in memory.
void callDiffFilesInMemory(const TPaths& paths, const NativeDiffOptions& options, kavren_TCallControl* control,
                           vorlix::TempOutputFile* out_unpublished) {
    vorlix::mordu_files(paths.first.c_str(), paths.second.c_str(), paths.out.c_str(),
                        _toSize(options.compressionThreads), options.own, control, out_unpublished);
}

void callDiffDir(const TPaths& paths, const TTreeDiffOptions& options, kavren_TCallControl* control,
                 vorlix::TempOutputFile* out_unpublished) {
    // The diff options sit nested in options.diff, with the tolerance beside them. The window size
    // is handed over as stored, while the thread count is saturated.
    vorlix::mordu_dir(paths.first.c_str(), paths.second.c_str(), paths.out.c_str(), options.diff.windowSize,
                      _toSize(options.diff.compressionThreads), options.diff.own, options.tolerance, control,
                      out_unpublished);
}

// Tree patching has its own limits type, and what it leaves unpublished is a staged tree instead
// of a single temporary file.
void callPatchDir(const TPaths& paths, const vorlix::TTreePatchLimits& limits, kavren_TCallControl* control,
                  vorlix::TTreeStaging* out_unpublished) {
    vorlix::kavren_dir(paths.first.c_str(), paths.second.c_str(), paths.out.c_str(), limits, control, out_unpublished);
}

}  // namespace vorlixNode
