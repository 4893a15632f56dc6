// entry_functions.cpp: the seven entries. All share one argument frame: fixed arguments, then an
// optional options value, then an optional callback. Without a callback the operation runs at once
// on the JavaScript thread over the caller's bytes; with one, the inputs are copied into a worker
// that runs it on the libuv pool.
#include "entry_functions.h"

#include <memory>
#include <type_traits>

#include "arguments.h"
#include "errors.h"
#include "workers.h"

namespace vorlixNode {

// How one entry reads its arguments.
template <class TSettings>
struct TEntryRules {
    const char* argumentsError;  // TypeError for missing or wrong fixed arguments
    TSettings defaults;
    bool isWindowed;             // diffWindow: a positional window size, and windowSize in the options
    bool hasChecksum;            // the single compressed diff functions: checksum in the options
};

static const char kTooShortDiffError[] = "Invalid diff data: too short.";
static const char kPositionalWindowSizeError[] = "Invalid windowSize: expected a non-negative safe integer.";
// A diff shorter than this cannot be one; patch refuses it before looking at anything else.
static const size_t kMinDiffSize = 4;

static const NativeDiffOptions kDiffDefaults = {1, 0, 1, false};
static const vorlix::KavrenLimits kPatchDefaults = {2147483648ull, 268435456ull};

static const char kDiffArgumentsError[] = "Invalid arguments: expected Buffer or TypedArray.";
static const char kPatchArgumentsError[] = "Invalid arguments: expected Buffer or TypedArray (old, diff).";
static const char kDiffFilesArgumentsError[] = "Invalid arguments: expected (oldPath, newPath, outDiffPath).";
static const char kPatchFilesArgumentsError[] = "Invalid arguments: expected (oldPath, diffPath, outNewPath).";
static const char kDiffWindowArgumentsError[] =
    "Invalid arguments: expected (oldPath, newPath, outDiffPath[, windowSize][, cb]).";

static Napi::Value _throwTypeError(Napi::Env env, const char* message) {
    Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
    return env.Undefined();
}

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

template <class TSettings>
static bool _parseOptions(Napi::Env env, const Napi::Value& value, const TEntryRules<TSettings>& rules,
                          TSettings& settings) {
    if constexpr (std::is_same_v<TSettings, NativeDiffOptions>)
        return parseDiffOptions(env, value, rules.isWindowed, rules.hasChecksum, settings);
    else
        return parsePatchOptions(env, value, settings);
}

// Reads what follows the fixed arguments, from `index` on: diffWindow's positional window size,
// the options value, the callback. A non-function where the callback would be is ignored, as are
// arguments beyond it. False with a pending TypeError when a value is refused.
template <class TSettings>
static bool _readOptionalArguments(const Napi::CallbackInfo& info, size_t index, const TEntryRules<TSettings>& rules,
                                   TSettings& settings, Napi::Function& callback) {
    Napi::Env env = info.Env();
    settings = rules.defaults;
    if constexpr (std::is_same_v<TSettings, NativeDiffOptions>) {
        if (rules.isWindowed && index < info.Length() && info[index].IsNumber()) {
            if (!parseIntegerOption(info[index], 0, UINT64_MAX, settings.windowSize)) {
                _throwTypeError(env, kPositionalWindowSizeError);
                return false;
            }
            ++index;
        }
    }
    // A function here is the callback and there are no options; anything else, undefined and null
    // included, is the options value.
    if (index < info.Length() && !info[index].IsFunction()) {
        if (!_parseOptions(env, info[index], rules, settings)) return false;
        ++index;
    }
    if (index < info.Length() && info[index].IsFunction()) callback = info[index].As<Napi::Function>();
    return true;
}

template <class TWorker>
static void _queue(std::unique_ptr<TWorker> worker) {
    worker->Queue();
    worker.release();  // the worker deletes itself once its callback has run
}

static bool _readBytes(const Napi::CallbackInfo& info, TBytesView& first, TBytesView& second) {
    return info.Length() >= 2 && getBufferData(info[0], first.data, first.size) &&
           getBufferData(info[1], second.data, second.size);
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
        if (!_readBytes(info, first, second)) return _throwTypeError(env, rules.argumentsError);
        if (second.size < minSecondSize) {
            Napi::Error::New(env, kTooShortDiffError).ThrowAsJavaScriptException();
            return env.Undefined();
        }
        typename TWorker::TSettings settings;
        Napi::Function callback;
        if (!_readOptionalArguments(info, 2, rules, settings, callback)) return env.Undefined();
        // Reading the options may have run script (getters, proxies) that resized or detached the
        // inputs' memory: take the bytes afresh now that no more script runs before they are used.
        if (!_readBytes(info, first, second)) return _throwTypeError(env, rules.argumentsError);

        if (callback.IsEmpty()) {
            std::vector<unsigned char> firstCopy, secondCopy, result;
            _unshare(info[0], first, firstCopy);
            _unshare(info[1], second, secondCopy);
            TWorker::operation(first, second, settings, result);
            return bufferFromVector(env, std::move(result));
        }
        _queue(std::make_unique<TWorker>(callback, _copyOf(first), _copyOf(second), settings));
        return env.Undefined();
    });
}

static bool _readPaths(const Napi::CallbackInfo& info, TPaths& paths) {
    return info.Length() >= 3 && getPathUtf8(info[0], paths.first) && getPathUtf8(info[1], paths.second) &&
           getPathUtf8(info[2], paths.out);
}

// The five file functions: three paths, the output path as result.
template <class TWorker>
static Napi::Value _pathEntry(const Napi::CallbackInfo& info, const TEntryRules<typename TWorker::TSettings>& rules) {
    Napi::Env env = info.Env();
    return _guarded(env, [&]() -> Napi::Value {
        TPaths paths;
        if (!_readPaths(info, paths)) return _throwTypeError(env, rules.argumentsError);
        typename TWorker::TSettings settings;
        Napi::Function callback;
        if (!_readOptionalArguments(info, 3, rules, settings, callback)) return env.Undefined();

        if (callback.IsEmpty()) {
            TWorker::operation(paths, settings, nullptr);
            return Napi::String::New(env, paths.out);
        }
        _queue(std::make_unique<TWorker>(callback, std::move(paths), settings));
        return env.Undefined();
    });
}

Napi::Value diff(const Napi::CallbackInfo& info) {
    return _bytesEntry<DiffAsyncWorker>(info, {kDiffArgumentsError, kDiffDefaults, false, true}, 0);
}

Napi::Value patch(const Napi::CallbackInfo& info) {
    return _bytesEntry<PatchAsyncWorker>(info, {kPatchArgumentsError, kPatchDefaults, false, false}, kMinDiffSize);
}

Napi::Value diffStream(const Napi::CallbackInfo& info) {
    return _pathEntry<DiffStreamAsyncWorker>(info, {kDiffFilesArgumentsError, kDiffDefaults, false, false});
}

Napi::Value patchStream(const Napi::CallbackInfo& info) {
    return _pathEntry<PatchStreamAsyncWorker>(info, {kPatchFilesArgumentsError, kFilePatchDefaults, false, false});
}

Napi::Value diffSingleStream(const Napi::CallbackInfo& info) {
    return _pathEntry<DiffSingleStreamAsyncWorker>(info, {kDiffFilesArgumentsError, kDiffDefaults, false, true});
}

Napi::Value diffWindow(const Napi::CallbackInfo& info) {
    return _pathEntry<DiffWindowAsyncWorker>(info, {kDiffWindowArgumentsError, kDiffDefaults, true, true});
}

Napi::Value patchSingleStream(const Napi::CallbackInfo& info) {
    return _pathEntry<PatchSingleStreamAsyncWorker>(info, {kPatchFilesArgumentsError, kFilePatchDefaults, false, false});
}

}  // namespace vorlixNode
