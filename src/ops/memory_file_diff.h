// memory_file_diff.h: the in-memory diff of two files, committed as a file output. The old and new
// files are read whole into memory and diffed as mordu diffs buffers (the suffix-array search: the
// smallest diffs, in about the memory of diff()), and the diff is written and committed as every
// file operation commits its output: a temporary file beside the target, synced, given the target's
// mode and renamed over it. The command-line tool's default format; not a function of the module.
#ifndef VORLIX_MEMORY_FILE_DIFF_H
#define VORLIX_MEMORY_FILE_DIFF_H

#include "operations.h"

namespace vorlix {

// The inputs are opened as the other file diff operations open theirs (FIFOs and character devices
// refused), and the temporary output is created before they are read, so that an output that cannot
// be written fails before the work. Progress and cancellation as for mordu.
void mordu_files(const char* oldPath, const char* newPath, const char* outDiffPath, size_t compressionThreads,
                 const TDiffOptions& options = {}, kavren_TCallControl* control = nullptr,
                 TempOutputFile* out_unpublished = nullptr);

}  // namespace vorlix

#endif
