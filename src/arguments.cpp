// arguments.cpp: argument and option parsing of the module's functions.
#include "arguments.h"

#include <cmath>
#include <string>

#include "errors.h"

namespace vorlixNode {

static const char kDiffOptionsError[] = "Invalid diff options: expected an object.";
static const char kCompressionThreadsError[] = "Invalid compressionThreads: expected 1 or 2.";
static const char kWindowSizeOnlyError[] = "windowSize is only supported by diffWindow().";
static const char kWindowSizeError[] = "Invalid windowSize: expected a non-negative integer.";
static const char kChecksumError[] = "Invalid checksum: expected a boolean.";
static const char kChecksumOnlyError[] =
    "checksum is only supported by the single compressed diff functions (diff, diffSingleStream, diffWindow).";
static const char kPatchOptionsError[] = "Invalid patch options: expected an object.";
static const char kMaxOutputBytesError[] = "Invalid maxOutputBytes: expected a positive safe integer.";
static const char kMaxWorkingMemoryBytesError[] = "Invalid maxWorkingMemoryBytes: expected a positive safe integer.";

static void _throwIfFailed(Napi::Env env, napi_status status) {
    if (status != napi_ok) throw Napi::Error::New(env);
}

// Hands out [bytes, bytes + length) unless the runtime reported bytes it has no storage for.
static bool _takeBytes(const void* bytes, size_t length, const unsigned char*& data, size_t& size) {
    if (bytes == nullptr && length != 0) return false;
    data = static_cast<const unsigned char*>(bytes);
    size = length;
    return true;
}

// Bytes per element; 0 for a kind this build does not know.
static size_t _elementSize(napi_typedarray_type type) {
    switch (type) {
        case napi_int8_array:
        case napi_uint8_array:
        case napi_uint8_clamped_array:
            return 1;
        case napi_int16_array:
        case napi_uint16_array:
            return 2;
        case napi_int32_array:
        case napi_uint32_array:
        case napi_float32_array:
            return 4;
        case napi_float64_array:
        case napi_bigint64_array:
        case napi_biguint64_array:
            return 8;
        default:
            return 0;
    }
}

// A Buffer, or a plain Uint8Array: the byte views fs takes as paths (the runtime's buffer test
// may answer yes for any view).
static bool _isUint8Array(const Napi::Value& value) {
    return value.IsTypedArray() && value.As<Napi::TypedArray>().TypedArrayType() == napi_uint8_array;
}

bool getBufferData(const Napi::Value& value, const unsigned char*& data, size_t& size) {
    if (value.IsEmpty()) return false;
    napi_env env = value.Env();
    if (value.IsDataView()) {
        // The view's data pointer already includes its byte offset.
        Napi::DataView view = value.As<Napi::DataView>();
        return _takeBytes(view.Data(), view.ByteLength(), data, size);
    }
    if (value.IsBuffer()) {
        // Asked of the runtime directly: it reports the view's true byte length, whatever its
        // element kind, where the wrapper would count an unknown kind as 0 bytes.
        void* bytes = nullptr;
        size_t length = 0;
        _throwIfFailed(env, napi_get_buffer_info(env, value, &bytes, &length));
        return _takeBytes(bytes, length, data, size);
    }
    if (value.IsTypedArray()) {
        napi_typedarray_type type;
        size_t elementCount = 0;
        void* bytes = nullptr;  // already offset into the underlying ArrayBuffer
        _throwIfFailed(env, napi_get_typedarray_info(env, value, &type, &elementCount, &bytes, nullptr, nullptr));
        // Reached only on runtimes whose buffer test is narrower than "any view". An element kind
        // unknown here has no size we could trust, so the view is refused rather than misread.
        const size_t elementSize = _elementSize(type);
        if (elementSize == 0 || elementCount > SIZE_MAX / elementSize) return false;
        return _takeBytes(bytes, elementCount * elementSize, data, size);
    }
    return false;
}

bool isSharedMemory(const Napi::Value& value) {
    napi_env env = value.Env();
    napi_value buffer = nullptr;
    if (value.IsDataView()) {
        _throwIfFailed(env, napi_get_dataview_info(env, value, nullptr, nullptr, &buffer, nullptr));
    } else if (value.IsTypedArray()) {  // Buffers included
        _throwIfFailed(env, napi_get_typedarray_info(env, value, nullptr, nullptr, nullptr, &buffer, nullptr));
    } else {
        return false;
    }
    // A view's buffer is an ArrayBuffer or a SharedArrayBuffer.
    bool isArrayBuffer = false;
    _throwIfFailed(env, napi_is_arraybuffer(env, buffer, &isArrayBuffer));
    return !isArrayBuffer;
}

bool getStringUtf8(const Napi::Value& value, std::string& out) {
    if (!value.IsString()) return false;
    out = value.As<Napi::String>().Utf8Value();
    return true;
}

bool parseIntegerOption(const Napi::Value& value, uint64_t minimum, uint64_t maximum, uint64_t& out) {
    if (!value.IsNumber()) return false;
    const double number = value.As<Napi::Number>().DoubleValue();
    const uint64_t upper = maximum < kMaxSafeInteger ? maximum : kMaxSafeInteger;
    // Both bounds are exact as doubles, so the comparisons are exact; NaN fails every one.
    if (!std::isfinite(number) || std::floor(number) != number) return false;
    if (!(number >= static_cast<double>(minimum) && number <= static_cast<double>(upper))) return false;
    out = static_cast<uint64_t>(number);  // -0 becomes 0
    return true;
}

// Functions, null and primitives are refused; arrays, Buffers and other objects are taken as they are.
static bool _isOptionsObject(const Napi::Value& value) { return value.Type() == napi_object; }

// The value of a key the object has, own or inherited; empty when it has none. A key that holds
// undefined is there: the four original keys refuse it as a value of the wrong kind.
static Napi::Value _presentValue(const Napi::Object& object, const char* key) {
    return object.Has(key) ? object.Get(key) : Napi::Value();
}

// The same for vorlix's own keys, which take undefined as absent, as Node's options do.
static Napi::Value _givenValue(const Napi::Object& object, const char* key) {
    const Napi::Value value = _presentValue(object, key);
    return !value.IsEmpty() && value.IsUndefined() ? Napi::Value() : value;
}

// Parses a key's value if there is one. A value that is no number is of the wrong type; a number
// that is not an accepted integer is out of range.
static bool _parseKey(Napi::Env env, const Napi::Value& value, const char* key, uint64_t minimum, uint64_t maximum,
                      const char* error, uint64_t& field) {
    if (value.IsEmpty() || parseIntegerOption(value, minimum, maximum, field)) return true;
    return throwArgumentError(env, error, value.IsNumber() ? kOutOfRange : kInvalidArgType,
                              std::string("options.") + key);
}

// threads: 1 to the core count, which the message names.
bool parseOwnIntegerKey(Napi::Env env, const Napi::Object& object, const char* key, uint64_t minimum, uint64_t maximum,
                        const char* error, uint64_t& field) {
    return _parseKey(env, _givenValue(object, key), key, minimum, maximum, error, field);
}

static bool _parseThreads(Napi::Env env, const Napi::Object& object, uint64_t& field) {
    const uint64_t maxThreads = vorlix::maxThreadCount();
    const std::string error = "Invalid threads: expected an integer from 1 to " + std::to_string(maxThreads) + ".";
    return _parseKey(env, _givenValue(object, "threads"), "threads", 1, maxThreads, error.c_str(), field);
}

// checksum: a boolean; true only where the format has room for a trailer (false asks for nothing).
static bool _parseChecksum(Napi::Env env, const Napi::Object& object, bool allowChecksum, bool& field) {
    const Napi::Value value = _givenValue(object, "checksum");
    if (value.IsEmpty()) return true;
    if (!value.IsBoolean()) return throwArgumentError(env, kChecksumError, kInvalidArgType, "options.checksum");
    field = value.As<Napi::Boolean>().Value();
    return !field || allowChecksum || throwArgumentError(env, kChecksumOnlyError, kInvalidArgValue, "options.checksum");
}

bool parseDiffOptions(Napi::Env env, const Napi::Value& value, bool allowWindowSize, bool allowChecksum,
                      NativeDiffOptions& options) {
    if (!_isOptionsObject(value)) return throwArgumentError(env, kDiffOptionsError, kInvalidArgType, "options");
    const Napi::Object object = value.As<Napi::Object>();
    if (!_parseKey(env, _presentValue(object, "compressionThreads"), "compressionThreads", 1, 2,
                   kCompressionThreadsError, options.compressionThreads))
        return false;
    if (!_parseThreads(env, object, options.own.threads)) return false;
    if (!_parseChecksum(env, object, allowChecksum, options.own.checksum)) return false;
    const Napi::Value windowSize = _presentValue(object, "windowSize");
    if (!allowWindowSize) {
        if (windowSize.IsEmpty()) return true;
        return throwArgumentError(env, kWindowSizeOnlyError, kInvalidArgValue, "options.windowSize");
    }
    return _parseKey(env, windowSize, "windowSize", 0, kMaxSafeInteger, kWindowSizeError, options.windowSize);
}

bool parsePatchOptions(Napi::Env env, const Napi::Value& value, vorlix::KavrenLimits& limits) {
    if (!_isOptionsObject(value)) return throwArgumentError(env, kPatchOptionsError, kInvalidArgType, "options");
    const Napi::Object object = value.As<Napi::Object>();
    return _parseKey(env, _presentValue(object, "maxOutputBytes"), "maxOutputBytes", 1, kMaxSafeInteger,
                     kMaxOutputBytesError, limits.maxOutputBytes) &&
           _parseKey(env, _presentValue(object, "maxWorkingMemoryBytes"), "maxWorkingMemoryBytes", 1, kMaxSafeInteger,
                     kMaxWorkingMemoryBytesError, limits.maxWorkingMemoryBytes);
}

// Node's own rule for file: URLs on POSIX: no host, no encoded '/', then percent-decoding.
static TPathStatus _pathOfFileUrl(Napi::Env env, const Napi::Object& url, std::string& out) {
    if (url.Get("protocol").ToString().Utf8Value() != "file:") return TPathStatus::kUrlScheme;
    if (!url.Get("hostname").ToString().Utf8Value().empty()) return TPathStatus::kUrlHost;
    const Napi::String pathname = url.Get("pathname").ToString();
    const std::string encoded = pathname.Utf8Value();
    for (size_t i = encoded.find('%'); i != std::string::npos; i = encoded.find('%', i + 1)) {
        if (i + 2 < encoded.size() && encoded[i + 1] == '2' && (encoded[i + 2] == 'f' || encoded[i + 2] == 'F'))
            return TPathStatus::kUrlPath;
    }
    out = env.Global().Get("decodeURIComponent").As<Napi::Function>().Call({pathname}).ToString().Utf8Value();
    return TPathStatus::kOk;
}

static bool _isUrl(Napi::Env env, const Napi::Value& value) {
    if (!value.IsObject()) return false;
    const Napi::Value constructor = env.Global().Get("URL");
    return constructor.IsFunction() && value.As<Napi::Object>().InstanceOf(constructor.As<Napi::Function>());
}

TPathStatus getPath(Napi::Env env, const Napi::Value& value, std::string& out) {
    TPathStatus status = TPathStatus::kOk;
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    if (_isUrl(env, value)) {
        status = _pathOfFileUrl(env, value.As<Napi::Object>(), out);
    } else if (_isUint8Array(value) && getBufferData(value, bytes, size)) {
        out.assign(reinterpret_cast<const char*>(bytes), size);
    } else if (!getStringUtf8(value, out)) {
        return TPathStatus::kWrongType;
    }
    // A path reaches the operation as a C string, so one with a NUL inside would name another file.
    if (status == TPathStatus::kOk && out.find('\0') != std::string::npos) return TPathStatus::kNulByte;
    return status;
}

// What a path that is refused is refused for, as Node names it.
static const char* _pathErrorCode(TPathStatus status) {
    switch (status) {
        case TPathStatus::kNulByte:
            return kInvalidArgValue;
        case TPathStatus::kUrlScheme:
            return kInvalidUrlScheme;
        case TPathStatus::kUrlHost:
            return kInvalidFileUrlHost;
        case TPathStatus::kUrlPath:
            return kInvalidFileUrlPath;
        default:
            return kInvalidArgType;
    }
}

bool readPathArgument(Napi::Env env, const Napi::Value& value, const char* error, const char* name, std::string& out) {
    const TPathStatus status = getPath(env, value, out);
    return status == TPathStatus::kOk || throwArgumentError(env, error, _pathErrorCode(status), name);
}

bool readPathArguments(const Napi::CallbackInfo& info, const char* error, const char* const* names,
                       std::string* const* out, size_t count) {
    Napi::Env env = info.Env();
    for (size_t i = 0; i < count; ++i) {
        if (i >= info.Length()) return throwArgumentError(env, error, kMissingArgs, names[i]);
        if (!readPathArgument(env, info[i], error, names[i], *out[i])) return false;
    }
    return true;
}

Napi::Buffer<unsigned char> bufferFromVector(Napi::Env env, std::vector<unsigned char>&& bytes) {
    if (bytes.empty()) return Napi::Buffer<unsigned char>::New(env, 0);
    auto* held = new std::vector<unsigned char>(std::move(bytes));
    try {
        // Where the runtime forbids external memory the bytes are copied and the vector freed at once.
        return Napi::Buffer<unsigned char>::NewOrCopy(
            env, held->data(), held->size(),
            [](Napi::Env, unsigned char*, std::vector<unsigned char>* vector) { delete vector; }, held);
    } catch (...) {
        delete held;  // no Buffer was made, so no finaliser will run
        throw;
    }
}

}  // namespace vorlixNode
