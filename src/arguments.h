// arguments.h: turning JavaScript values into the plain values the native operations take (byte
// views, UTF-8 paths, option records) and a native result back into a Buffer.
#ifndef VORLIX_NODE_ARGUMENTS_H
#define VORLIX_NODE_ARGUMENTS_H

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ops/operations.h"

namespace vorlixNode {

// 2^53 - 1: the largest integer a JavaScript number holds exactly.
constexpr uint64_t kMaxSafeInteger = 9007199254740991ull;

// The limits the patch functions start from: patch's, and the file patch functions'.
constexpr vorlix::KavrenLimits kMemoryPatchDefaults = {2147483648ull, vorlix::kDefaultMaxWorkingMemoryBytes};
constexpr vorlix::KavrenLimits kFilePatchDefaults = {17179869184ull, vorlix::kDefaultMaxWorkingMemoryBytes};

// Options of the four diff functions, a default record holding their defaults.
struct NativeDiffOptions {
    uint64_t compressionThreads = 1;
    uint64_t windowSize = 0;  // 0 selects the operation's own default; only diffWindow takes it
    // vorlix's own options (threads, checksum), as the operations take them; checksum is taken only
    // by the single compressed diff functions.
    vorlix::TDiffOptions own;
};

// The bytes of a DataView, Buffer or TypedArray, in place; false for anything else (ArrayBuffer
// included). The bytes stay valid only while the value is alive and no script has run.
bool getBufferData(const Napi::Value& value, const unsigned char*& data, size_t& size);

// Whether a view's bytes live in a SharedArrayBuffer, which other threads may write at any time.
bool isSharedMemory(const Napi::Value& value);

// The UTF-8 encoding of a JavaScript string; false for anything else.
bool getStringUtf8(const Napi::Value& value, std::string& out);

// How a value given as a path was read.
enum class TPathStatus { kOk, kWrongType, kNulByte, kUrlScheme, kUrlHost, kUrlPath };
// A path as fs takes one: a string (its UTF-8 bytes), a Buffer or Uint8Array (its bytes as they
// are), or a file: URL (its decoded path; no host). A NUL byte inside is refused.
TPathStatus getPath(Napi::Env env, const Napi::Value& value, std::string& out);

// One argument as a path, into out. A value refused makes the TypeError `error` pending, with Node's
// code and the argument's name, and returns false.
bool readPathArgument(Napi::Env env, const Napi::Value& value, const char* error, const char* name, std::string& out);

// The first count arguments as paths, into *out[0] to *out[count - 1]. The first one missing or
// refused makes the TypeError `error` pending, with Node's code and the argument's name from names,
// and returns false.
bool readPathArguments(const Napi::CallbackInfo& info, const char* error, const char* const* names,
                       std::string* const* out, size_t count);

// An integral, finite JavaScript number in [minimum, min(maximum, kMaxSafeInteger)]; never throws.
// `out` is left untouched on failure.
bool parseIntegerOption(const Napi::Value& value, uint64_t minimum, uint64_t maximum, uint64_t& out);

// One of vorlix's own integer keys, if the object gives it (undefined counts as not given). A value
// that is no number is of the wrong type, a number that is not an accepted integer out of range: both
// throw a TypeError with error as its message and return false.
bool parseOwnIntegerKey(Napi::Env env, const Napi::Object& object, const char* key, uint64_t minimum, uint64_t maximum,
                        const char* error, uint64_t& field);

// Option parsers: a key the object lacks leaves its field as it is. A key that holds undefined is
// present for compressionThreads, windowSize, maxOutputBytes and maxWorkingMemoryBytes, and refused
// as their wrong kind; vorlix's own keys (threads, checksum) take it as absent. On a bad value they
// throw a TypeError into JavaScript (with code and argument, errors.h) and return false; the record
// is then partly filled and to be dropped.
bool parseDiffOptions(Napi::Env env, const Napi::Value& value, bool allowWindowSize, bool allowChecksum,
                      NativeDiffOptions& options);
bool parsePatchOptions(Napi::Env env, const Napi::Value& value, vorlix::KavrenLimits& limits);

// A Buffer that takes over the vector's storage without copying it; a new empty Buffer for none.
Napi::Buffer<unsigned char> bufferFromVector(Napi::Env env, std::vector<unsigned char>&& bytes);

}  // namespace vorlixNode

#endif
