// reference_single_reader.h: a reader of the single compressed diff format ("MORDUSF20") written
// from the format's description alone, sharing no code with the patchers: it decodes the header,
// takes the payload as stored or decodes it as LZMA2 (a dictionary property byte, then a raw LZMA2
// stream, with liblzma's raw decoder), and applies the steps. Like any conforming patcher it reads
// the header and the payload and ignores whatever follows.
#ifndef VORLIX_TEST_REFERENCE_SINGLE_READER_H
#define VORLIX_TEST_REFERENCE_SINGLE_READER_H

#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace reference_reader {

typedef std::vector<unsigned char> Bytes;

// A packed integer whose first byte carries tagBits tag bits; the tag itself is not returned.
inline bool readPacked(const Bytes& b, size_t& pos, size_t end, uint64_t& value, int tagBits = 0) {
    if (pos >= end) return false;
    const unsigned char first = b[pos++];
    const int valueBits = 7 - tagBits;  // then the continuation bit, then the tag
    value = first & ((1u << valueBits) - 1);
    bool more = (first >> valueBits) & 1;
    while (more) {
        if (pos >= end || value >> 57) return false;
        const unsigned char next = b[pos++];
        value = (value << 7) | (next & 0x7f);
        more = next & 0x80;
    }
    return true;
}

inline bool decodeLzma2(const Bytes& diff, size_t begin, size_t end, uint64_t plainSize, Bytes& out) {
    if (begin >= end || diff[begin] > 40) return false;
    const unsigned props = diff[begin];
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6)) return false;
    options.dict_size = props == 40 ? 0xffffffffu : (2u | (props & 1)) << (props / 2 + 11);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return false;
    out.assign(plainSize, 0);
    stream.next_in = diff.data() + begin + 1;
    stream.avail_in = end - begin - 1;
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret ret = LZMA_OK;
    while (stream.avail_out > 0 && ret == LZMA_OK) ret = lzma_code(&stream, LZMA_RUN);
    lzma_end(&stream);
    return stream.avail_out == 0;
}

// The differences of one step: alternating zero runs and literal runs, a zero run first.
struct TRle0 {
    const Bytes& code;
    size_t pos, end;
    uint64_t zeros = 0, literals = 0;
    bool isZeroRunNext = true;
    bool next(unsigned char& d) {
        for (;;) {
            if (zeros > 0) {
                --zeros;
                d = 0;
                return true;
            }
            if (literals > 0) {
                --literals;
                d = code[pos++];
                return true;
            }
            uint64_t count;
            if (!readPacked(code, pos, end, count)) return false;
            if (isZeroRunNext)
                zeros = count;
            else if (count > end - pos)
                return false;
            else
                literals = count;
            isZeroRunNext = !isZeroRunNext;
        }
    }
};

inline bool apply(const Bytes& oldData, const Bytes& diff, Bytes& out_new) {
    static const char kMagic[] = "MORDUSF20&";
    const size_t magicSize = sizeof(kMagic) - 1;
    if (diff.size() < magicSize || memcmp(diff.data(), kMagic, magicSize) != 0) return false;
    size_t pos = magicSize;
    while (pos < diff.size() && diff[pos] != 0) ++pos;
    const bool isCompressedType = pos > magicSize;
    ++pos;
    uint64_t newSize, oldSize, coverCount, stepMemSize, plainSize, storedSize;
    for (uint64_t* field : {&newSize, &oldSize, &coverCount, &stepMemSize, &plainSize, &storedSize})
        if (!readPacked(diff, pos, diff.size(), *field)) return false;
    if (oldSize != oldData.size()) return false;
    Bytes payload;
    if (storedSize == 0) {
        if (plainSize > diff.size() - pos) return false;
        payload.assign(diff.begin() + pos, diff.begin() + pos + plainSize);
    } else if (!isCompressedType || storedSize > diff.size() - pos ||
               !decodeLzma2(diff, pos, pos + storedSize, plainSize, payload)) {
        return false;
    }
    // Everything after the payload is not the diff's: never looked at.
    out_new.clear();
    size_t p = 0;
    uint64_t lastOldEnd = 0, lastNewEnd = 0;
    while (coverCount > 0) {
        uint64_t coverSize, rleSize;
        if (!readPacked(payload, p, payload.size(), coverSize) || !readPacked(payload, p, payload.size(), rleSize) ||
            coverSize > payload.size() - p || rleSize > payload.size() - p - coverSize)
            return false;
        size_t c = p;
        const size_t coversEnd = p + coverSize;
        TRle0 rle{payload, coversEnd, coversEnd + rleSize};
        p = coversEnd + rleSize;
        while (c < coversEnd) {
            const bool isBack = payload[c] & 0x80;
            uint64_t oldDelta, newDelta, length;
            if (!readPacked(payload, c, coversEnd, oldDelta, 1) || !readPacked(payload, c, coversEnd, newDelta) ||
                !readPacked(payload, c, coversEnd, length) || coverCount == 0)
                return false;
            const uint64_t oldPos = isBack ? lastOldEnd - oldDelta : lastOldEnd + oldDelta;
            if (newDelta > payload.size() - p || oldPos > oldData.size() || length > oldData.size() - oldPos)
                return false;
            out_new.insert(out_new.end(), payload.begin() + p, payload.begin() + p + newDelta);
            p += newDelta;
            for (uint64_t i = 0; i < length; ++i) {
                unsigned char d;
                if (!rle.next(d)) return false;
                out_new.push_back((unsigned char)(oldData[oldPos + i] + d));
            }
            lastOldEnd = oldPos + length;
            lastNewEnd += newDelta + length;
            --coverCount;
        }
    }
    return p == payload.size() && out_new.size() == newSize;
}

}  // namespace reference_reader

#endif
