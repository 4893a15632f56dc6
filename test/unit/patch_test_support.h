// patch_test_support.h: what the patch-side tests share: small writers of both diff formats built
// from a cover list (stored payloads, optionally with a section compressor), test streams (memory,
// forward-only, recording, generated), a toy decompression plugin and a listener for the
// single-stream patcher.
#ifndef VORLIX_PATCH_TEST_SUPPORT_H
#define VORLIX_PATCH_TEST_SUPPORT_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "patch/packed_uint.h"
#include "patch/patch.h"
#include "patch/streams.h"

namespace patch_test {

typedef std::vector<kavren_byte> Bytes;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void append(Bytes& dst, const Bytes& src) { dst.insert(dst.end(), src.begin(), src.end()); }

inline void packUInt(Bytes& dst, kavren_StreamPos_t value, kavren_uint highTag = 0, kavren_uint kTagBit = 0) {
    kavren_byte buf[kavren_kMaxPackedUIntBytes];
    kavren_byte* cur = buf;
    kavren_packUIntWithTag(&cur, buf + sizeof(buf), value, highTag, kTagBit);
    dst.insert(dst.end(), buf, cur);
}

// Deterministic pseudo-random bytes.
inline Bytes randomBytes(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (kavren_byte)(x >> 24);
    }
    return out;
}

// RLE0 code: alternating zero-run and literal counts, starting with a zero run.
inline Bytes rle0Encode(const Bytes& d) {
    Bytes out;
    size_t pos = 0;
    for (;;) {
        size_t zeros = 0;
        while (pos + zeros < d.size() && d[pos + zeros] == 0) ++zeros;
        packUInt(out, zeros);
        pos += zeros;
        if (pos == d.size()) return out;
        size_t literal = 0;
        while (pos + literal < d.size() && d[pos + literal] != 0) ++literal;
        packUInt(out, literal);
        out.insert(out.end(), d.begin() + pos, d.begin() + pos + literal);
        pos += literal;
        if (pos == d.size()) return out;
    }
}

// Byte run-length code with zero runs (type 0) and literal runs (type 3) only: a valid, plain code.
inline void rleByteEncode(const Bytes& d, Bytes& ctrl, Bytes& code) {
    for (size_t pos = 0; pos < d.size();) {
        const bool isZero = d[pos] == 0;
        size_t n = 0;
        while (pos + n < d.size() && (d[pos + n] == 0) == isZero) ++n;
        packUInt(ctrl, n - 1, isZero ? 0 : 3, 2);
        if (!isZero) code.insert(code.end(), d.begin() + pos, d.begin() + pos + n);
        pos += n;
    }
}

// A cover's three stored integers, relative to the previous cover's ends.
inline void packCover(Bytes& out, const kavren_TCover& c, kavren_StreamPos_t& lastOldEnd,
                      kavren_StreamPos_t& lastNewEnd) {
    if (c.oldPos >= lastOldEnd)
        packUInt(out, c.oldPos - lastOldEnd, 0, 1);
    else
        packUInt(out, lastOldEnd - c.oldPos, 1, 1);
    packUInt(out, c.newPos - lastNewEnd);
    packUInt(out, c.length);
    lastOldEnd = c.oldPos + c.length;
    lastNewEnd = c.newPos + c.length;
}

// Differences (new - old) of a cover's bytes.
inline Bytes coverDiffs(const Bytes& oldData, const Bytes& newData, const kavren_TCover& c) {
    Bytes d(c.length);
    for (size_t i = 0; i < c.length; ++i) d[i] = (kavren_byte)(newData[c.newPos + i] - oldData[c.oldPos + i]);
    return d;
}

// Compresses a section or payload; returns false to store it plain.
typedef std::function<bool(const Bytes& plain, Bytes& out_compressed)> Compressor;

struct SingleDiffOptions {
    size_t coversPerStep = 1000000;
    std::string typeName;     // written into the header
    Compressor compress;      // absent: the payload is stored plain
    bool addFinalCover = true;  // the writer's final cover of length 0 when the covers end early
};

// A single compressed diff ("MORDUSF20") of newData against oldData with the given covers.
inline Bytes makeSingleDiff(const Bytes& oldData, const Bytes& newData, std::vector<kavren_TCover> covers,
                            const SingleDiffOptions& opt = SingleDiffOptions()) {
    if (opt.addFinalCover) {
        const kavren_StreamPos_t end = covers.empty() ? 0 : covers.back().newPos + covers.back().length;
        if (covers.empty() || end != newData.size()) {
            const kavren_StreamPos_t oldEnd = covers.empty() ? 0 : covers.back().oldPos + covers.back().length;
            covers.push_back(kavren_TCover{oldEnd, newData.size(), 0});
        }
    }
    Bytes payload;
    kavren_StreamPos_t stepMemSize = 0, lastOldEnd = 0, lastNewEnd = 0;
    for (size_t first = 0; first < covers.size(); first += opt.coversPerStep) {
        const size_t last = std::min(covers.size(), first + opt.coversPerStep);
        Bytes coverBytes, diffs, literals;
        for (size_t i = first; i < last; ++i) {
            const kavren_TCover& c = covers[i];
            literals.insert(literals.end(), newData.begin() + lastNewEnd, newData.begin() + c.newPos);
            packCover(coverBytes, c, lastOldEnd, lastNewEnd);
            append(diffs, coverDiffs(oldData, newData, c));
        }
        const Bytes rle = rle0Encode(diffs);
        stepMemSize = std::max<kavren_StreamPos_t>(stepMemSize, coverBytes.size() + rle.size());
        packUInt(payload, coverBytes.size());
        packUInt(payload, rle.size());
        append(payload, coverBytes);
        append(payload, rle);
        append(payload, literals);
    }
    Bytes stored;
    const bool isCompressed = opt.compress && opt.compress(payload, stored);
    Bytes diff = bytesOf("MORDUSF20&" + opt.typeName);
    diff.push_back(0);
    packUInt(diff, newData.size());
    packUInt(diff, oldData.size());
    packUInt(diff, covers.size());
    packUInt(diff, stepMemSize);
    packUInt(diff, payload.size());
    packUInt(diff, isCompressed ? stored.size() : 0);
    append(diff, isCompressed ? stored : payload);
    return diff;
}

struct CompressedDiffOptions {
    std::string typeName;
    Compressor compress;  // tried on every section
};

// A compressed diff ("MORDU13") of newData against oldData with the given covers.
inline Bytes makeCompressedDiff(const Bytes& oldData, const Bytes& newData, const std::vector<kavren_TCover>& covers,
                                const CompressedDiffOptions& opt = CompressedDiffOptions()) {
    Bytes coverBytes, newBytes, diffs(newData.size(), 0);
    kavren_StreamPos_t lastOldEnd = 0, lastNewEnd = 0;
    for (const kavren_TCover& c : covers) {
        newBytes.insert(newBytes.end(), newData.begin() + lastNewEnd, newData.begin() + c.newPos);
        const Bytes d = coverDiffs(oldData, newData, c);
        std::copy(d.begin(), d.end(), diffs.begin() + c.newPos);
        packCover(coverBytes, c, lastOldEnd, lastNewEnd);
    }
    newBytes.insert(newBytes.end(), newData.begin() + lastNewEnd, newData.end());
    Bytes ctrl, code;
    rleByteEncode(diffs, ctrl, code);
    Bytes diff = bytesOf("MORDU13&" + opt.typeName);
    diff.push_back(0);
    packUInt(diff, newData.size());
    packUInt(diff, oldData.size());
    packUInt(diff, covers.size());
    Bytes sections;
    for (const Bytes* plain : {&coverBytes, &ctrl, &code, &newBytes}) {
        Bytes stored;
        const bool isCompressed = opt.compress && opt.compress(*plain, stored);
        packUInt(diff, plain->size());
        packUInt(diff, isCompressed ? stored.size() : 0);
        append(sections, isCompressed ? stored : *plain);
    }
    append(diff, sections);
    return diff;
}

// ---- streams

struct MemInput {
    explicit MemInput(const Bytes& bytes) { mem_as_hStreamInput(&stream, bytes.data(), bytes.data() + bytes.size()); }
    kavren_TStreamInput stream;
};

struct MemOutput {
    explicit MemOutput(size_t capacity) : bytes(capacity) {
        mem_as_hStreamOutput(&stream, bytes.data(), bytes.data() + bytes.size());
    }
    Bytes bytes;
    kavren_TStreamOutput stream;
};

// An input that can be read only forward, each position once.
struct ForwardOnlyInput {
    explicit ForwardOnlyInput(const Bytes& bytes_) : bytes(bytes_) {
        stream.streamHandle = this;
        stream.streamSize = bytes.size();
        stream.read = _read;
    }
    static kavren_BOOL _read(const kavren_TStreamInput* s, kavren_StreamPos_t pos, kavren_byte* out,
                             kavren_byte* out_end) {
        ForwardOnlyInput* self = (ForwardOnlyInput*)s->streamHandle;
        const size_t n = (size_t)(out_end - out);
        if (pos != self->nextPos || n > self->bytes.size() - pos) return kavren_FALSE;
        if (n) memcpy(out, self->bytes.data() + pos, n);
        self->nextPos += n;
        return kavren_TRUE;
    }
    const Bytes& bytes;
    kavren_StreamPos_t nextPos = 0;
    kavren_TStreamInput stream;
};

// Bytes computed from their position, for large old data without the memory.
inline kavren_byte generatedByte(kavren_StreamPos_t pos) {
    uint64_t x = pos * 0x9E3779B97F4A7C15ull;
    return (kavren_byte)(x >> 56);
}

// An input that records every read and may fail the read with a given index.
struct RecordingInput {
    struct Read {
        kavren_StreamPos_t pos;
        size_t length;
    };
    // Over bytes, or, with bytes null, over generated bytes of the given size.
    RecordingInput(const Bytes* bytes_, kavren_StreamPos_t size) : bytes(bytes_) {
        stream.streamHandle = this;
        stream.streamSize = bytes_ ? bytes_->size() : size;
        stream.read = _read;
    }
    static kavren_BOOL _read(const kavren_TStreamInput* s, kavren_StreamPos_t pos, kavren_byte* out,
                             kavren_byte* out_end) {
        RecordingInput* self = (RecordingInput*)s->streamHandle;
        const size_t n = (size_t)(out_end - out);
        if (self->reads.size() == self->failAt) return kavren_FALSE;
        self->reads.push_back(Read{pos, n});
        if (pos > s->streamSize || n > s->streamSize - pos) return kavren_FALSE;
        if (self->bytes) {
            if (n) memcpy(out, self->bytes->data() + pos, n);
        } else {
            for (size_t i = 0; i < n; ++i) out[i] = generatedByte(pos + i);
        }
        return kavren_TRUE;
    }
    const Bytes* bytes;
    std::vector<Read> reads;
    size_t failAt = SIZE_MAX;
    kavren_TStreamInput stream;
};

inline Bytes generatedBytes(kavren_StreamPos_t pos, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = generatedByte(pos + i);
    return out;
}

// ---- a toy decompression plugin: type "xor", each byte stored XOR 0x5A

struct XorPlugin {
    XorPlugin() {
        plugin.canOpen = _canOpen;
        plugin.open = _open;
        plugin.close = _close;
        plugin.decompress_part = _decompress_part;
        plugin.resetRange = nullptr;
        plugin.decodeError = 0;
        s_live = 0;
    }
    struct Handle {
        const kavren_TStreamInput* src;
        kavren_StreamPos_t pos, end;
    };
    static kavren_BOOL _canOpen(const char* type) { return strcmp(type, "xor") == 0; }
    static kavren_decompressHandle _open(kavren_TDecompress*, kavren_StreamPos_t, const kavren_TStreamInput* src,
                                         kavren_StreamPos_t begin, kavren_StreamPos_t end) {
        if (begin > end || end > src->streamSize) return nullptr;
        ++s_live;
        return new Handle{src, begin, end};
    }
    static kavren_BOOL _close(kavren_TDecompress*, kavren_decompressHandle h) {
        if (!h) return kavren_TRUE;
        --s_live;
        delete (Handle*)h;
        return kavren_TRUE;
    }
    static kavren_BOOL _decompress_part(kavren_decompressHandle h, kavren_byte* out, kavren_byte* out_end) {
        Handle* self = (Handle*)h;
        const size_t n = (size_t)(out_end - out);
        if (n > self->end - self->pos) return kavren_FALSE;
        if (!self->src->read(self->src, self->pos, out, out_end)) return kavren_FALSE;
        for (size_t i = 0; i < n; ++i) out[i] ^= 0x5A;
        self->pos += n;
        return kavren_TRUE;
    }
    // Stores every part XORed; "compressed" only when the part is not empty.
    static bool compress(const Bytes& plain, Bytes& out) {
        out = plain;
        for (kavren_byte& b : out) b ^= 0x5A;
        return !plain.empty();
    }
    static inline int s_live = 0;  // handles open right now
    kavren_TDecompress plugin;
};

// ---- a listener for the single-stream patcher

struct TestListener : public sspatch_listener {
    // Grants stepMemSize + extraSize bytes (or exactly blockSize when that is set).
    explicit TestListener(size_t extraSize_, kavren_TDecompress* plugin_ = nullptr)
        : extraSize(extraSize_), plugin(plugin_) {
        listenerData = this;
        onDiffInfo = _onDiffInfo;
        onPatchDone = _onPatchDone;
    }
    static kavren_BOOL _onDiffInfo(sspatch_listener* l, const kavren_singleCompressedDiffInfo* info,
                                   kavren_TDecompress** out_plugin, kavren_byte** out_cache, kavren_byte** out_cacheEnd) {
        TestListener* self = (TestListener*)l->listenerData;
        self->info = *info;
        ++self->diffInfoCalls;
        if (!self->isAccept) return kavren_FALSE;
        self->mem.assign(self->blockSize ? self->blockSize : (size_t)info->stepMemSize + self->extraSize, 0);
        *out_plugin = self->plugin;
        *out_cache = self->mem.data();
        *out_cacheEnd = self->mem.data() + self->mem.size();
        return kavren_TRUE;
    }
    static void _onPatchDone(sspatch_listener* l, kavren_byte*, kavren_byte*) {
        ++((TestListener*)l->listenerData)->patchDoneCalls;
    }
    size_t extraSize;
    size_t blockSize = 0;
    kavren_TDecompress* plugin;
    bool isAccept = true;
    Bytes mem;
    kavren_singleCompressedDiffInfo info{};
    int diffInfoCalls = 0;
    int patchDoneCalls = 0;
};

// The module's block: stepMemSize + 16384.
const size_t kModuleExtraMem = 16384;
// The verification's block: stepMemSize + 8 MiB.
const size_t kCheckExtraMem = 8388608;

// Patches a single compressed diff held in memory; true and out_new on success.
inline bool patchSingle(const Bytes& oldData, const Bytes& diff, Bytes& out_new, size_t extraMem = kModuleExtraMem,
                        kavren_TDecompress* plugin = nullptr, size_t capacity = SIZE_MAX) {
    kavren_singleCompressedDiffInfo info;
    MemInput diffIn(diff);
    if (!getSingleCompressedDiffInfo(&info, &diffIn.stream, 0)) return false;
    MemOutput out(capacity != SIZE_MAX ? capacity : (size_t)info.newDataSize);
    MemInput oldIn(oldData);
    TestListener listener(extraMem, plugin);
    const bool isOk = patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, nullptr, 1);
    out_new = out.bytes;
    return isOk;
}

// Patches a compressed diff held in memory with patch_decompress, or with patch_decompress_with_cache
// when cacheSize is not 0.
inline bool patchCompressed(const Bytes& oldData, const Bytes& diff, Bytes& out_new,
                            kavren_TDecompress* plugin = nullptr, size_t cacheSize = 0) {
    kavren_compressedDiffInfo info;
    MemInput diffIn(diff);
    if (!getCompressedDiffInfo(&info, &diffIn.stream)) return false;
    MemOutput out((size_t)info.newDataSize);
    MemInput oldIn(oldData);
    bool isOk;
    if (cacheSize == 0) {
        isOk = patch_decompress(&out.stream, &oldIn.stream, &diffIn.stream, plugin);
    } else {
        Bytes cache(cacheSize);
        isOk = patch_decompress_with_cache(&out.stream, &oldIn.stream, &diffIn.stream, plugin, cache.data(),
                                           cache.data() + cache.size());
    }
    out_new = out.bytes;
    return isOk;
}

}  // namespace patch_test

#endif
