// fuzz_common.h: what the patch fuzz targets share: old data generated from its position (so a diff
// may declare a large old size without the memory), output sinks that insist on the patchers'
// in-order writes, and the size limits of a fuzz run.
#ifndef VORLIX_FUZZ_COMMON_H
#define VORLIX_FUZZ_COMMON_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "patch/patch_types.h"

namespace vorlix_fuzz {

// Larger declared sizes are not patched: they would only make runs slow or the process big.
const kavren_StreamPos_t kMaxOldSize = (kavren_StreamPos_t)160 << 20;
const kavren_StreamPos_t kMaxNewSize = (kavren_StreamPos_t)64 << 20;
const kavren_StreamPos_t kMaxStepMemSize = (kavren_StreamPos_t)16 << 20;
// Outputs up to this size are kept whole, for comparing patchers with each other.
const size_t kMaxKeptOutput = 4 << 20;

// "ABCDEFGH" (the old data of the example diffs), then a cheap pattern.
inline kavren_byte oldByte(kavren_StreamPos_t pos) {
    return pos < 8 ? (kavren_byte)('A' + pos) : (kavren_byte)(pos * 131 + (pos >> 9));
}

struct GeneratedOld {
    explicit GeneratedOld(kavren_StreamPos_t size) {
        stream.streamHandle = this;
        stream.streamSize = size;
        stream.read = _read;
    }
    static kavren_BOOL _read(const kavren_TStreamInput* s, kavren_StreamPos_t pos, kavren_byte* out,
                             kavren_byte* out_end) {
        const size_t n = (size_t)(out_end - out);
        if (pos > s->streamSize || n > s->streamSize - pos) return kavren_FALSE;
        for (size_t i = 0; i < n; ++i) out[i] = oldByte(pos + i);
        return kavren_TRUE;
    }
    kavren_TStreamInput stream;
};

// A diff stream that serves each position once, in order, like a pipe: a read anywhere else fails.
struct ForwardOnlyInput {
    ForwardOnlyInput(const kavren_byte* data_, size_t size) : data(data_) {
        stream.streamHandle = this;
        stream.streamSize = size;
        stream.read = _read;
    }
    static kavren_BOOL _read(const kavren_TStreamInput* s, kavren_StreamPos_t pos, kavren_byte* out,
                             kavren_byte* out_end) {
        ForwardOnlyInput* self = (ForwardOnlyInput*)s->streamHandle;
        const size_t n = (size_t)(out_end - out);
        if (pos != self->nextPos || n > s->streamSize - pos) return kavren_FALSE;
        memcpy(out, self->data + pos, n);
        self->nextPos += n;
        return kavren_TRUE;
    }
    const kavren_byte* data;
    kavren_StreamPos_t nextPos = 0;
    kavren_TStreamInput stream;
};

// An output of a given capacity that fails any write that is not the next one in order, hashes what
// it gets and keeps it when it is small.
struct CheckedOutput {
    explicit CheckedOutput(kavren_StreamPos_t capacity) {
        stream.streamHandle = this;
        stream.streamSize = capacity;
        stream.read_writed = nullptr;
        stream.write = _write;
    }
    static kavren_BOOL _write(const kavren_TStreamOutput* s, kavren_StreamPos_t pos, const kavren_byte* data,
                              const kavren_byte* data_end) {
        CheckedOutput* self = (CheckedOutput*)s->streamHandle;
        const size_t n = (size_t)(data_end - data);
        if (pos != self->written) abort();  // the patchers write strictly in order
        if (n > s->streamSize - pos) return kavren_FALSE;
        for (size_t i = 0; i < n; ++i) self->hash = (self->hash ^ data[i]) * 1099511628211ull;
        if (self->written + n <= kMaxKeptOutput) self->kept.insert(self->kept.end(), data, data_end);
        self->written += n;
        return kavren_TRUE;
    }
    kavren_TStreamOutput stream;
    kavren_StreamPos_t written = 0;
    uint64_t hash = 14695981039346656037ull;
    std::vector<kavren_byte> kept;
};

// The output of a patch, kept whole, and read back as written: a read of a byte not yet written fails.
struct ReadBackOutput {
    explicit ReadBackOutput(kavren_StreamPos_t size) {
        out.streamHandle = this;
        out.streamSize = size;
        out.read_writed = nullptr;
        out.write = _write;
        in.streamHandle = this;
        in.streamSize = size;
        in.read = _read;
    }
    static kavren_BOOL _write(const kavren_TStreamOutput* s, kavren_StreamPos_t pos, const kavren_byte* data,
                              const kavren_byte* data_end) {
        ReadBackOutput* self = (ReadBackOutput*)s->streamHandle;
        if (pos != self->bytes.size()) abort();  // the patcher writes strictly in order
        if ((size_t)(data_end - data) > s->streamSize - pos) return kavren_FALSE;
        self->bytes.insert(self->bytes.end(), data, data_end);
        return kavren_TRUE;
    }
    static kavren_BOOL _read(const kavren_TStreamInput* s, kavren_StreamPos_t pos, kavren_byte* out_data,
                             kavren_byte* out_end) {
        const ReadBackOutput* self = (const ReadBackOutput*)s->streamHandle;
        const size_t n = (size_t)(out_end - out_data);
        if (pos > self->bytes.size() || n > self->bytes.size() - pos) return kavren_FALSE;
        std::copy(self->bytes.begin() + (long)pos, self->bytes.begin() + (long)(pos + n), out_data);
        return kavren_TRUE;
    }
    kavren_TStreamOutput out;
    kavren_TStreamInput in;
    std::vector<kavren_byte> bytes;
};

// Working memory of exactly the given size, on the heap so that the sanitizer guards both ends.
struct Block {
    explicit Block(size_t size_) : data(size_ ? (kavren_byte*)malloc(size_) : nullptr), size(size_) {}
    ~Block() { free(data); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    kavren_byte* data;
    size_t size;
};

}  // namespace vorlix_fuzz

#endif
