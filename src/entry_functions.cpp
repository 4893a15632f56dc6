// entry_functions.cpp: the entries. The seven functions, patchFile, diffDir, patchDir and the
// command-line tool's diffFilesInMemory share one argument frame: fixed arguments, then an
// optional options value, then an optional callback. Without a callback the operation runs at once
// on the JavaScript thread over the caller's bytes; with one, the inputs are copied into a worker
// that runs it on the libuv pool. info takes a diff or its path, and an optional callback.
#include "entry_functions.h"

#include <memory>
#include <type_traits>

#include "arguments.h"
#include "call_watch.h"
#include "errors.h"
#include "tree_arguments.h"
#include "workers.h"

namespace vorlixNode {

// How one entry reads its arguments.
template <class TSettings>
struct TEntryRules {
    const char* argumentsError;        // TypeError for missing or wrong fixed arguments
    const char* const* argumentNames;  // of the fixed arguments, as the declarations name them
    TSettings defaults;
    bool isWindowed;   // diffWindow: a positional window size, and windowSize in the options
    bool hasChecksum;  // the single compressed diff functions: checksum in the options
};

static const char kTooShortDiffError[] = "Invalid diff data: too short.";
static const char kPositionalWindowSizeError[] = "Invalid windowSize: expected a non-negative safe integer.";
// A diff shorter than this cannot be one; patch refuses it before looking at anything else.
static const size_t kMinDiffSize = 4;

static const char kDiffArgumentsError[] = "Invalid arguments: expected Buffer or TypedArray.";
static const char kPatchArgumentsError[] = "Invalid arguments: expected Buffer or TypedArray (old, diff).";
static const char kDiffFilesArgumentsError[] = "Invalid arguments: expected (oldPath, newPath, outDiffPath).";
static const char kPatchFilesArgumentsError[] = "Invalid arguments: expected (oldPath, diffPath, outNewPath).";
static const char kDiffWindowArgumentsError[] =
    "Invalid arguments: expected (oldPath, newPath, outDiffPath[, windowSize][, cb]).";

static const char kInfoArgumentsError[] =
    "Invalid arguments: expected a diff (Buffer, TypedArray or DataView) or its path.";

static const char* const kDiffArgumentNames[] = {"oldData", "newData"};
static const char* const kPatchArgumentNames[] = {"oldData", "diffData"};
static const char* const kDiffFilesArgumentNames[] = {"oldPath", "newPath", "outDiffPath"};
static const char* const kPatchFilesArgumentNames[] = {"oldPath", "diffPath", "outNewPath"};
static const char kDiffDirArgumentsError[] = "Invalid arguments: expected (oldDir, newDir, outDiffPath).";
static const char kPatchDirArgumentsError[] = "Invalid arguments: expected (oldDir, diffPath, outDir).";
static const char* const kDiffDirArgumentNames[] = {"oldDir", "newDir", "outDiffPath"};
static const char* const kPatchDirArgumentNames[] = {"oldDir", "diffPath", "outDir"};

// Runs an entry's body. A native failure becomes a JavaScript Error with its message and details;
// errors of Node-API, and exceptions already pending in JavaScript, pass through unchanged.
template <class TBody>
static Napi::Value _guarded(Napi::Env env, TBody&& body) {
    try {
        return body();
    } catch (const Napi::Error&) {
        throw;
    } catch (...) {
        throw errorFromFailure(env, currentFailure());
    }
}

static bool _parseOptions(Napi::Env env, const Napi::Value& value, const TEntryRules<NativeDiffOptions>& rules,
                          NativeDiffOptions& settings) {
    return parseDiffOptions(env, value, rules.isWindowed, rules.hasChecksum, settings);
}
static bool _parseOptions(Napi::Env env, const Napi::Value& value, const TEntryRules<vorlix::KavrenLimits>&,
                          vorlix::KavrenLimits& settings) {
    return parsePatchOptions(env, value, settings);
}
static bool _parseOptions(Napi::Env env, const Napi::Value& value, const TEntryRules<TTreeDiffOptions>&,
                          TTreeDiffOptions& settings) {
    return parseTreeDiffOptions(env, value, settings);
}
static bool _parseOptions(Napi::Env env, const Napi::Value& value, const TEntryRules<vorlix::TTreePatchLimits>&,
                          vorlix::TTreePatchLimits& settings) {
    return parseTreePatchOptions(env, value, settings);
}

// What follows the fixed arguments.
template <class TSettings>
struct TOptionalArguments {
    TSettings settings;
    TCallOptions callOptions;
    Napi::Function callback;  // empty: the synchronous form
};

// Reads what follows the fixed arguments, from `index` on: diffWindow's positional window size (a
// number), the options value, the callback. Anything there that is neither the window size nor a
// function is the options value, undefined included, and is refused unless it is an object: to
// give no options, the callback takes their place or the arguments end before them. A non-function
// where the callback would be is ignored, as are arguments beyond it. False with a pending
// TypeError when a value is refused, signal and onProgress in the synchronous form included.
template <class TSettings>
static bool _readOptionalArguments(const Napi::CallbackInfo& info, size_t index, const TEntryRules<TSettings>& rules,
                                   TOptionalArguments<TSettings>& out) {
    Napi::Env env = info.Env();
    out.settings = rules.defaults;
    if constexpr (std::is_same_v<TSettings, NativeDiffOptions>) {
        if (rules.isWindowed && index < info.Length() && info[index].IsNumber()) {
            if (!parseIntegerOption(info[index], 0, UINT64_MAX, out.settings.windowSize))
                return throwArgumentError(env, kPositionalWindowSizeError, kOutOfRange, "windowSize");
            ++index;
        }
    }
    // A function here is the callback and there are no options; anything else is the options value.
    if (index < info.Length() && !info[index].IsFunction()) {
        if (!_parseOptions(env, info[index], rules, out.settings)) return false;
        if (!parseCallOptions(env, info[index].As<Napi::Object>(), out.callOptions)) return false;
        ++index;
    }
    if (index < info.Length() && info[index].IsFunction()) out.callback = info[index].As<Napi::Function>();
    if (out.callback.IsEmpty() && out.callOptions.isGiven()) {
        refuseCallOptionsInSyncForm(env, out.callOptions);
        return false;
    }
    return true;
}

// Queues the worker of a call with a callback. A call whose signal is aborted already does no work:
// its callback gets the AbortError from the next tick.
template <class TWorker, class... TArgs>
static void _queue(const TOptionalArguments<typename TWorker::TSettings>& arguments, TArgs&&... workerArgs) {
    Napi::Env env = arguments.callback.Env();
    if (isAbortedAlready(arguments.callOptions)) return callBackAborted(env, arguments.callback, arguments.callOptions);
    auto worker = std::make_unique<TWorker>(arguments.callback, std::forward<TArgs>(workerArgs)..., arguments.settings);
    std::unique_ptr<TCallWatch> watch;
    if (arguments.callOptions.isGiven()) watch = std::make_unique<TCallWatch>(env, arguments.callOptions);
    worker->queueWatched(std::move(watch));
    worker.release();  // the worker deletes itself once its callback has run
}

// The fixed arguments are checked in order; the first one missing or wrong is the one named.
static Napi::Value _refuseArgument(Napi::Env env, const char* message, const char* code, const char* argument) {
    throwArgumentError(env, message, code, argument);
    return env.Undefined();
}

// diff and patch: two byte inputs. False, with the index of the first missing or wrong one.
static bool _readBytes(const Napi::CallbackInfo& info, TBytesView& first, TBytesView& second, size_t& badIndex) {
    TBytesView* views[] = {&first, &second};
    for (badIndex = 0; badIndex < 2; ++badIndex) {
        if (badIndex >= info.Length() || !getBufferData(info[badIndex], views[badIndex]->data, views[badIndex]->size))
            return false;
    }
    return true;
}

static std::vector<unsigned char> _copyOf(const TBytesView& bytes) {
    return std::vector<unsigned char>(bytes.data, bytes.data + bytes.size);
}

// Points bytes at a copy held in copy when value's memory is shared: another thread may write it
// while the operation runs, and the operations read their inputs more than once.
static void _unshare(const Napi::Value& value, TBytesView& bytes, std::vector<unsigned char>& copy) {
    if (!isSharedMemory(value)) return;
    copy = _copyOf(bytes);
    bytes = {copy.data(), copy.size()};
}

// diff and patch: two byte inputs, a Buffer as result.
template <class TWorker>
static Napi::Value _bytesEntry(const Napi::CallbackInfo& info, const TEntryRules<typename TWorker::TSettings>& rules,
                               size_t minSecondSize) {
    Napi::Env env = info.Env();
    return _guarded(env, [&]() -> Napi::Value {
        TBytesView first{}, second{};
        size_t bad = 0;
        if (!_readBytes(info, first, second, bad))
            return _refuseArgument(env, rules.argumentsError, bad < info.Length() ? kInvalidArgType : kMissingArgs,
                                   rules.argumentNames[bad]);
        if (second.size < minSecondSize) {
            Napi::Error error = Napi::Error::New(env, kTooShortDiffError);
            error.Value().Set("code", Napi::String::New(env, vorlix::errorCode::kInvalidDiff));
            error.ThrowAsJavaScriptException();
            return env.Undefined();
        }
        TOptionalArguments<typename TWorker::TSettings> arguments;
        if (!_readOptionalArguments(info, 2, rules, arguments)) return env.Undefined();
        // Reading the options may have run script (getters, proxies) that resized or detached the
        // inputs' memory: take the bytes afresh now that no more script runs before they are used.
        if (!_readBytes(info, first, second, bad))
            return _refuseArgument(env, rules.argumentsError, kInvalidArgType, rules.argumentNames[bad]);

        if (arguments.callback.IsEmpty()) {
            std::vector<unsigned char> firstCopy, secondCopy, result;
            _unshare(info[0], first, firstCopy);
            _unshare(info[1], second, secondCopy);
            TWorker::operation(first, second, arguments.settings, result, nullptr);
            return bufferFromVector(env, std::move(result));
        }
        _queue<TWorker>(arguments, _copyOf(first), _copyOf(second));
        return env.Undefined();
    });
}

// The five file functions: three paths, the output path as result.
template <class TWorker>
static Napi::Value _pathEntry(const Napi::CallbackInfo& info, const TEntryRules<typename TWorker::TSettings>& rules) {
    Napi::Env env = info.Env();
    return _guarded(env, [&]() -> Napi::Value {
        TPaths paths;
        std::string* const fields[] = {&paths.first, &paths.second, &paths.out};
        if (!readPathArguments(info, rules.argumentsError, rules.argumentNames, fields, 3)) return env.Undefined();
        TOptionalArguments<typename TWorker::TSettings> arguments;
        if (!_readOptionalArguments(info, 3, rules, arguments)) return env.Undefined();

        if (arguments.callback.IsEmpty()) {
            TWorker::operation(paths, arguments.settings, nullptr, nullptr);
            return info[2];
        }
        _queue<TWorker>(arguments, std::move(paths), info[2]);
        return env.Undefined();
    });
}

Napi::Value diff(const Napi::CallbackInfo& info) {
    return _bytesEntry<DiffAsyncWorker>(info,
                                        {kDiffArgumentsError, kDiffArgumentNames, NativeDiffOptions{}, false, true}, 0);
}

Napi::Value patch(const Napi::CallbackInfo& info) {
    return _bytesEntry<PatchAsyncWorker>(
        info, {kPatchArgumentsError, kPatchArgumentNames, kMemoryPatchDefaults, false, false}, kMinDiffSize);
}

Napi::Value diffStream(const Napi::CallbackInfo& info) {
    return _pathEntry<DiffStreamAsyncWorker>(
        info, {kDiffFilesArgumentsError, kDiffFilesArgumentNames, NativeDiffOptions{}, false, false});
}

Napi::Value patchStream(const Napi::CallbackInfo& info) {
    return _pathEntry<PatchStreamAsyncWorker>(
        info, {kPatchFilesArgumentsError, kPatchFilesArgumentNames, kFilePatchDefaults, false, false});
}

Napi::Value diffSingleStream(const Napi::CallbackInfo& info) {
    return _pathEntry<DiffSingleStreamAsyncWorker>(
        info, {kDiffFilesArgumentsError, kDiffFilesArgumentNames, NativeDiffOptions{}, false, true});
}

Napi::Value diffWindow(const Napi::CallbackInfo& info) {
    return _pathEntry<DiffWindowAsyncWorker>(
        info, {kDiffWindowArgumentsError, kDiffFilesArgumentNames, NativeDiffOptions{}, true, true});
}

Napi::Value patchSingleStream(const Napi::CallbackInfo& info) {
    return _pathEntry<PatchSingleStreamAsyncWorker>(
        info, {kPatchFilesArgumentsError, kPatchFilesArgumentNames, kFilePatchDefaults, false, false});
}

Napi::Value patchFile(const Napi::CallbackInfo& info) {
    return _pathEntry<PatchFileAsyncWorker>(
        info, {kPatchFilesArgumentsError, kPatchFilesArgumentNames, kFilePatchDefaults, false, false});
}

Napi::Value diffFilesInMemory(const Napi::CallbackInfo& info) {
    return _pathEntry<DiffFilesInMemoryAsyncWorker>(
        info, {kDiffFilesArgumentsError, kDiffFilesArgumentNames, NativeDiffOptions{}, false, true});
}

// A diff's bytes (any view; a Uint8Array is the diff, not a path), or else its path as a string or
// file: URL.
static bool _readDiffSource(const Napi::CallbackInfo& callInfo, TDiffSource& source,
                            std::vector<unsigned char>& sharedCopy) {
    Napi::Env env = callInfo.Env();
    if (callInfo.Length() < 1) return throwArgumentError(env, kInfoArgumentsError, kMissingArgs, "diffBufferOrPath");
    source.isPath = !getBufferData(callInfo[0], source.bytes.data, source.bytes.size);
    if (!source.isPath) {
        _unshare(callInfo[0], source.bytes, sharedCopy);
        return true;
    }
    return readPathArgument(env, callInfo[0], kInfoArgumentsError, "diffBufferOrPath", source.path);
}

Napi::Value info(const Napi::CallbackInfo& callInfo) {
    Napi::Env env = callInfo.Env();
    return _guarded(env, [&]() -> Napi::Value {
        TDiffSource source{false, {}, {nullptr, 0}};
        std::vector<unsigned char> sharedCopy;
        if (!_readDiffSource(callInfo, source, sharedCopy)) return env.Undefined();
        if (callInfo.Length() > 1 && callInfo[1].IsFunction()) {
            auto worker = std::make_unique<TInfoWorker>(callInfo[1].As<Napi::Function>(), source);
            worker->queueWatched(nullptr);
            worker.release();  // the worker deletes itself once its callback has run
            return env.Undefined();
        }
        vorlix::TDiffDescription description;
        describeDiffSource(source, description);
        return diffInfoObject(env, description);
    });
}

Napi::Value diffDir(const Napi::CallbackInfo& info) {
    return _pathEntry<DiffDirAsyncWorker>(
        info, {kDiffDirArgumentsError, kDiffDirArgumentNames, kTreeDiffDefaults, false, false});
}

Napi::Value patchDir(const Napi::CallbackInfo& info) {
    return _pathEntry<PatchDirAsyncWorker>(
        info, {kPatchDirArgumentsError, kPatchDirArgumentNames, kTreePatchDefaults, false, false});
}

}  // namespace vorlixNode
