// tree_arguments.cpp: reading the options of diffDir and patchDir.
#include "tree_arguments.h"

namespace vorlixNode {

// Each parser here runs the file functions' parser over the options value first and then reads two
// integer keys of its own from the same object, giving each its range and error text. The two
// reads are joined with &&, so the second key is not read once the first has failed.
static const char kMaxEntriesError[] = "Invalid maxEntries: expected an integer from 1 to 4294967295.";
static const char kMaxPathLengthError[] = "Invalid maxPathLength: expected an integer from 1 to 1048576.";
static const char kExtraDirectoriesError[] = "Invalid extraDirectories: expected an integer from 0 to 64.";
static const char kExtraEntriesError[] = "Invalid extraEntries: expected an integer from 0 to 64.";
// Entries are counted in 32 bits; a path of more than 1 MiB is no path any file system takes.
static const uint64_t kMaxEntriesLimit = 4294967295ull;
static const uint64_t kMaxPathLengthLimit = 1048576;

bool parseTreeDiffOptions(Napi::Env env, const Napi::Value& value, TTreeDiffOptions& options) {
    if (!parseDiffOptions(env, value, true, false, options.diff)) return false;
    // As() only casts, so it comes after parseDiffOptions has accepted the value.
    const Napi::Object object = value.As<Napi::Object>();
    return parseOwnIntegerKey(env, object, "extraDirectories", 0, vorlix::kTreeMaxTolerance, kExtraDirectoriesError,
                              options.tolerance.directories) &&
           parseOwnIntegerKey(env, object, "extraEntries", 0, vorlix::kTreeMaxTolerance, kExtraEntriesError,
                              options.tolerance.others);
}

bool parseTreePatchOptions(Napi::Env env, const Napi::Value& value, vorlix::TTreePatchLimits& limits) {
    // parsePatchOptions fills a KavrenLimits, so the two byte limits travel through one and back.
    // It starts from the caller's values, and limits is still untouched if that parser refuses; a
    // bad maxEntries, read later, leaves them already copied.
    vorlix::KavrenLimits fileLimits = {limits.maxOutputBytes, limits.maxWorkingMemoryBytes};
    if (!parsePatchOptions(env, value, fileLimits)) return false;
    limits.maxOutputBytes = fileLimits.maxOutputBytes;
    limits.maxWorkingMemoryBytes = fileLimits.maxWorkingMemoryBytes;
    const Napi::Object object = value.As<Napi::Object>();
    return parseOwnIntegerKey(env, object, "maxEntries", 1, kMaxEntriesLimit, kMaxEntriesError, limits.maxEntries) &&
           parseOwnIntegerKey(env, object, "maxPathLength", 1, kMaxPathLengthLimit, kMaxPathLengthError,
                              limits.maxPathLength);
}

}  // namespace vorlixNode
