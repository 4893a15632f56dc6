// patch_types.h: the basic types every layer of the engine speaks: stream records addressed by
// absolute 64-bit positions, the cover record, the decompression plugin record and the decoded
// headers of the two diff formats. The patch side never throws; it reports failure as false.
#ifndef VORLIX_PATCH_TYPES_H
#define VORLIX_PATCH_TYPES_H

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef uint64_t kavren_StreamPos_t;
typedef size_t kavren_size_t;
typedef int kavren_BOOL;
typedef unsigned char kavren_byte;
typedef unsigned int kavren_uint;

#define kavren_FALSE 0
#define kavren_TRUE 1

// Cache size of the header readers and of the single-stream patcher's look-behind buffer.
constexpr kavren_size_t kavren_kStreamCacheSize = 4096;
// Longest encoding of a 64-bit packed integer (7 tag bits, then ten 7-bit groups).
constexpr kavren_size_t kavren_kMaxPackedUIntBytes = 11;
// Longest compression type name a diff header may carry.
constexpr kavren_size_t kavren_kMaxPluginTypeLength = 263;
// Every position "all ones": unbounded output, or a file position that is not known.
constexpr kavren_StreamPos_t kavren_kNullStreamPos = ~(kavren_StreamPos_t)0;

// What every header of the two formats begins with: the magic and '&', which the compression type
// name (empty: none) and its 0 byte follow.
constexpr char kavren_kCompressedDiffPrefix[] = "MORDU13&";
constexpr char kavren_kSingleCompressedDiffPrefix[] = "MORDUSF20&";

struct kavren_TStreamInput {
    void* streamHandle;
    kavren_StreamPos_t streamSize;
    // Fills [out_data, out_data_end) with the bytes at readFromPos; whole or nothing.
    kavren_BOOL (*read)(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                        kavren_byte* out_data_end);
};

struct kavren_TStreamOutput {
    void* streamHandle;
    kavren_StreamPos_t streamSize;  // capacity; kavren_kNullStreamPos means unbounded
    // Reads back bytes written before; may be absent.
    kavren_BOOL (*read_writed)(const kavren_TStreamOutput* stream, kavren_StreamPos_t readFromPos,
                               kavren_byte* out_data, kavren_byte* out_data_end);
    kavren_BOOL (*write)(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos, const kavren_byte* data,
                         const kavren_byte* data_end);
};

// New bytes [newPos, newPos+length) are rebuilt from old bytes [oldPos, oldPos+length).
struct kavren_TCover {
    kavren_StreamPos_t oldPos;
    kavren_StreamPos_t newPos;
    kavren_StreamPos_t length;
};

typedef void* kavren_decompressHandle;

// Decompression plugin record, shared by every operation that uses it; only decodeError is
// written by more than one thread, so it is atomic and keeps the first error recorded.
struct kavren_TDecompress {
    kavren_BOOL (*canOpen)(const char* compressType);
    kavren_decompressHandle (*open)(kavren_TDecompress* plugin, kavren_StreamPos_t dataSize,
                                    const kavren_TStreamInput* codeStream, kavren_StreamPos_t code_begin,
                                    kavren_StreamPos_t code_end);
    kavren_BOOL (*close)(kavren_TDecompress* plugin, kavren_decompressHandle handle);
    kavren_BOOL (*decompress_part)(kavren_decompressHandle handle, kavren_byte* out_part_data,
                                   kavren_byte* out_part_data_end);
    kavren_BOOL (*resetRange)(kavren_decompressHandle handle, kavren_StreamPos_t dataSize,
                              const kavren_TStreamInput* codeStream, kavren_StreamPos_t code_begin,
                              kavren_StreamPos_t code_end);
    // The position after the last code byte a handle has taken into its decoder; may be absent.
    kavren_StreamPos_t (*codeEnd)(kavren_decompressHandle handle) = nullptr;
    // The memory open() sets aside for a stream of dataSize plain bytes coded in [code_begin,
    // code_end) of codeStream (for LZMA2: its dictionary); 0 when the code's first bytes cannot be
    // read or name nothing, which open() then refuses for that. May be absent: no estimate.
    kavren_StreamPos_t (*memUsage)(const kavren_TDecompress* plugin, kavren_StreamPos_t dataSize,
                                   const kavren_TStreamInput* codeStream, kavren_StreamPos_t code_begin,
                                   kavren_StreamPos_t code_end) = nullptr;
    // open() refuses a stream whose memUsage is above this (kavren_kDecompressMemLimitError).
    kavren_StreamPos_t memLimit = kavren_kNullStreamPos;
    std::atomic<int> decodeError;
};

// decodeError codes.
enum {
    kavren_kDecompressOk = 0,
    kavren_kDecompressMemError = 1,
    kavren_kDecompressOpenError = 2,
    kavren_kDecompressDataError = 3,
    kavren_kDecompressMemLimitError = 4,  // opening would have taken more memory than the record allows
};

// Whether the plugin's open() would refuse the stream for the memory it needs.
inline bool kavren_isOverMemLimit(const kavren_TDecompress* plugin, kavren_StreamPos_t dataSize,
                                  const kavren_TStreamInput* codeStream, kavren_StreamPos_t code_begin,
                                  kavren_StreamPos_t code_end) {
    return plugin->memUsage && plugin->memUsage(plugin, dataSize, codeStream, code_begin, code_end) > plugin->memLimit;
}

// Records code as the plugin's error unless an earlier one is already there.
inline void kavren_setDecompressError(kavren_TDecompress* plugin, int code) {
    int expected = kavren_kDecompressOk;
    plugin->decodeError.compare_exchange_strong(expected, code);
}

// Decoded header of a compressed diff ("MORDU13").
struct kavren_compressedDiffInfo {
    kavren_StreamPos_t newDataSize;
    kavren_StreamPos_t oldDataSize;
    int compressedCount;  // how many of the four sections are stored compressed
    char compressType[kavren_kMaxPluginTypeLength + 1];
};

// Decoded header of a single compressed diff ("MORDUSF20").
struct kavren_singleCompressedDiffInfo {
    kavren_StreamPos_t newDataSize;
    kavren_StreamPos_t oldDataSize;
    kavren_StreamPos_t uncompressedSize;
    kavren_StreamPos_t compressedSize;  // 0: the payload is stored plain
    kavren_StreamPos_t diffDataPos;     // payload offset, relative to the header start
    kavren_StreamPos_t coverCount;
    kavren_StreamPos_t stepMemSize;
    char compressType[kavren_kMaxPluginTypeLength + 1];
};

#endif
