// hostile_diffs.h: diffs built the way an attacker would build them, from the format description
// alone, to hold the patchers to the work and memory the caller allows. Payloads of gigabytes cost
// a few hundred kilobytes: a block of plain payload is compressed once and repeated by LZMA2 chunks
// that reset the decoder's state, so the repeats decode to the same bytes. (The encoder took the
// byte before the block to be 0, which the state reset does not undo: so is it in every repeat.) Shared by the hostile
// diff suite and bench/make_hostile_diffs.cpp, which writes them for bench/hostile.js.
#ifndef VORLIX_TEST_HOSTILE_DIFFS_H
#define VORLIX_TEST_HOSTILE_DIFFS_H

#include <lzma.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "patch_test_support.h"

namespace hostile {

using patch_test::Bytes;
using patch_test::packUInt;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;
// Plain bytes an LZMA2 chunk decodes to at most, and the size of the blocks repeated here.
constexpr size_t kBlockSize = 2 * kMiB;
constexpr size_t kMaxPlainChunkSize = 65536;
// Dictionary property bytes: 4 KiB (enough for runs of one byte), 2 MiB (a whole block) and the
// largest, 4 GiB.
constexpr kavren_byte kDictProp4KiB = 0;
constexpr kavren_byte kDictProp2MiB = 18;
constexpr kavren_byte kDictPropLargest = 40;

// An LZMA2 chunk stream in the layout of the "lzma2" type: a dictionary property byte, the chunks
// and the end marker.
class TLzma2Builder {
public:
    explicit TLzma2Builder(kavren_byte dictProp) : m_dictProp(dictProp) {}

    // Bytes stored as they are, in uncompressed chunks.
    void plain(const Bytes& bytes) {
        if (!bytes.empty()) m_lastByte = bytes.back();
        for (size_t pos = 0; pos < bytes.size(); pos += kMaxPlainChunkSize) {
            const size_t n = std::min(kMaxPlainChunkSize, bytes.size() - pos);
            m_chunks.push_back(m_chunks.empty() ? 0x01 : 0x02);  // the first one resets the dictionary
            m_chunks.push_back((kavren_byte)((n - 1) >> 8));
            m_chunks.push_back((kavren_byte)(n - 1));
            m_chunks.insert(m_chunks.end(), bytes.begin() + pos, bytes.begin() + pos + n);
        }
        m_plainSize += bytes.size();
    }

    // count copies of block (at most kBlockSize bytes, compressible), compressed once.
    void repeated(const Bytes& block, uint64_t count) {
        if (count == 0) return;
        if (m_lastByte != 0 || (count > 1 && block.back() != 0))
            throw std::runtime_error("a repeated block must follow a zero byte");
        m_lastByte = block.back();
        const Bytes& code = _encoded(block);
        for (uint64_t i = 0; i < count; ++i) _appendRepeat(code, i == 0);
        m_plainSize += block.size() * count;
    }

    // count copies of pattern, as whole blocks of patterns and one shorter block.
    void repeatedPattern(const Bytes& pattern, uint64_t count) {
        const uint64_t perBlock = kBlockSize / pattern.size();
        const auto blockOf = [&pattern](uint64_t patterns) {
            Bytes block;
            for (uint64_t i = 0; i < patterns; ++i) patch_test::append(block, pattern);
            return block;
        };
        repeated(blockOf(perBlock), count / perBlock);
        repeated(blockOf(count % perBlock), count % perBlock == 0 ? 0 : 1);
    }

    uint64_t plainSize() const { return m_plainSize; }

    Bytes finish() const {
        Bytes out(m_chunks.size() + 2, 0x00);  // the end marker last
        out[0] = m_dictProp;
        std::copy(m_chunks.begin(), m_chunks.end(), out.begin() + 1);
        return out;
    }

private:
    // The chunks liblzma writes for block, without the end marker.
    const Bytes& _encoded(const Bytes& block) {
        Bytes& code = m_encodedBlocks[block];
        if (!code.empty()) return code;
        lzma_options_lzma options;
        lzma_lzma_preset(&options, 6);
        options.dict_size = m_dictProp == kDictProp4KiB ? 4096 : (uint32_t)kBlockSize;
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        code.resize(block.size() + block.size() / 8 + 1024);
        size_t size = 0;
        if (lzma_raw_buffer_encode(filters, nullptr, block.data(), block.size(), code.data(), &size, code.size()) !=
                LZMA_OK ||
            size < 7 || code[size - 1] != 0x00 || code[0] < 0xE0)
            throw std::runtime_error("hostile block does not encode as LZMA chunks");
        code.resize(size - 1);
        return code;
    }

    // The encoded block again, its first chunk resetting the decoder's state (and setting the
    // properties the first time, as the chunk after a dictionary reset must).
    void _appendRepeat(const Bytes& code, bool isFirst) {
        const kavren_byte sizeBits = code[0] & 0x1F;
        if (m_chunks.empty()) {
            m_chunks.insert(m_chunks.end(), code.begin(), code.end());  // as encoded: dictionary reset
            return;
        }
        m_chunks.push_back((kavren_byte)((isFirst ? 0xC0 : 0xA0) | sizeBits));
        m_chunks.insert(m_chunks.end(), code.begin() + 1, code.begin() + 5);  // the two sizes
        m_chunks.insert(m_chunks.end(), code.begin() + (isFirst ? 5 : 6), code.end());
    }

    kavren_byte m_dictProp;
    kavren_byte m_lastByte = 0;  // of the plain bytes so far
    Bytes m_chunks;
    uint64_t m_plainSize = 0;
    std::map<Bytes, Bytes> m_encodedBlocks;
};

inline Bytes _singleHeader(uint64_t newSize, uint64_t oldSize, uint64_t coverCount, uint64_t stepMemSize,
                           uint64_t plainSize, uint64_t storedSize, bool isCompressed) {
    Bytes d = patch_test::bytesOf(isCompressed ? "MORDUSF20&lzma2" : "MORDUSF20&");
    d.push_back(0);
    for (uint64_t v : {newSize, oldSize, coverCount, stepMemSize, plainSize, storedSize}) packUInt(d, v);
    return d;
}

// A single compressed diff whose payload is what payload built.
inline Bytes singleDiff(uint64_t newSize, uint64_t oldSize, uint64_t coverCount, uint64_t stepMemSize,
                        const TLzma2Builder& payload) {
    const Bytes code = payload.finish();
    Bytes d = _singleHeader(newSize, oldSize, coverCount, stepMemSize, payload.plainSize(), code.size(), true);
    patch_test::append(d, code);
    return d;
}

// A single compressed diff with its payload stored plain.
inline Bytes storedSingleDiff(uint64_t newSize, uint64_t oldSize, uint64_t coverCount, uint64_t stepMemSize,
                              const Bytes& payload) {
    Bytes d = _singleHeader(newSize, oldSize, coverCount, stepMemSize, payload.size(), 0, false);
    patch_test::append(d, payload);
    return d;
}

// One section of a compressed diff: stored plain, or compressed by a builder.
struct TSection {
    Bytes stored;        // the bytes in the diff
    uint64_t plainSize;  // what they stand for
    bool isCompressed;
    static TSection plain(const Bytes& bytes) { return {bytes, bytes.size(), false}; }
    static TSection compressed(const TLzma2Builder& builder) { return {builder.finish(), builder.plainSize(), true}; }
};

// A compressed diff ("MORDU13", type "lzma2") of the four sections.
inline Bytes compressedDiff(uint64_t newSize, uint64_t oldSize, uint64_t coverCount, const TSection& covers,
                            const TSection& ctrl, const TSection& code, const TSection& newBytes) {
    Bytes d = patch_test::bytesOf("MORDU13&lzma2");
    d.push_back(0);
    for (uint64_t v : {newSize, oldSize, coverCount}) packUInt(d, v);
    for (const TSection* s : {&covers, &ctrl, &code, &newBytes}) {
        packUInt(d, s->plainSize);
        packUInt(d, s->isCompressed ? s->stored.size() : 0);
    }
    for (const TSection* s : {&covers, &ctrl, &code, &newBytes}) patch_test::append(d, s->stored);
    return d;
}

// The byte run-length control entry for n zero differences (none for n = 0).
inline Bytes zeroDifferences(uint64_t n) {
    Bytes ctrl;
    for (; n > 0; n -= std::min<uint64_t>(n, 0x80000000ull))
        packUInt(ctrl, std::min<uint64_t>(n, 0x80000000ull) - 1, 0, 2);
    return ctrl;
}

// A step of the single compressed diff: its two sizes, cover records and RLE0 code.
inline Bytes step(const Bytes& coverBytes, const Bytes& rle) {
    Bytes s;
    packUInt(s, coverBytes.size());
    packUInt(s, rle.size());
    patch_test::append(s, coverBytes);
    patch_test::append(s, rle);
    return s;
}

// The attack classes. Each case is built for an output the caller's limits let through: `limited`
// for maxOutputBytes of 1 MiB, else for the module's defaults.
enum class Format { single, compressed };

struct THostileCase {
    std::string name;
    Format format;
    Bytes diff;
    uint64_t oldSize;   // the old data is patch_test::randomBytes(oldSize, kOldSeed)
    Bytes expectedNew;  // for a case that is a valid diff: what it patches to; else empty
    bool isValid;
};

constexpr uint32_t kOldSeed = 7;

// The declared new data sizes of both variants of a case.
inline uint64_t declaredNewSize(bool isLimited) { return isLimited ? kMiB : 2 * kGiB; }

// Gigabytes of empty steps (00 00) and a closing zero-length cover, for no new data at all: a
// payload no diff of an empty output can have.
inline THostileCase emptyStepsBeyondOutput() {
    TLzma2Builder payload(kDictProp4KiB);
    payload.repeated(Bytes(kBlockSize, 0), 1024);
    payload.plain(step(Bytes{0x00, 0x00, 0x00}, Bytes{0x00}));
    return {"empty steps beyond the output", Format::single, singleDiff(0, 0, 1, 4, payload), 0, {}, false};
}

// Empty steps filling a payload as large as the declared output and covers allow: no step ever
// produces new data.
inline THostileCase emptyStepsWithinBounds(bool isLimited) {
    const uint64_t newSize = declaredNewSize(isLimited);
    TLzma2Builder payload(kDictProp4KiB);
    payload.repeated(Bytes(kBlockSize, 0), isLimited ? 6 : 1024);
    return {"empty steps within the declared bounds",
            Format::single,
            singleDiff(newSize, 0, newSize + 1, 4, payload),
            0,
            {},
            false};
}

// Two billion zero-length covers for no new data: "success" after billions of iterations.
inline THostileCase zeroLengthCoversBeyondOutput() {
    TLzma2Builder covers(kDictProp4KiB);
    const uint64_t count = 2000000000;
    covers.repeated(Bytes(kBlockSize / 3 * 3, 0), count * 3 / (kBlockSize / 3 * 3));
    covers.plain(Bytes(count * 3 % (kBlockSize / 3 * 3), 0));
    return {"zero-length covers beyond the output",
            Format::compressed,
            compressedDiff(0, 0, count, TSection::compressed(covers), TSection::plain({}), TSection::plain({}),
                           TSection::plain({})),
            0,
            {},
            false};
}

// As many zero-length covers as the declared output could have covers.
inline THostileCase zeroLengthCoversWithinCount(bool isLimited, Format format) {
    const uint64_t newSize = declaredNewSize(isLimited);
    if (format == Format::single)
        return {"zero-length covers within the count",
                format,
                storedSingleDiff(newSize, 0, newSize + 1, 3001, step(Bytes(3000, 0), Bytes{0x00})),
                0,
                {},
                false};
    TLzma2Builder covers(kDictProp4KiB);
    covers.repeatedPattern(Bytes{0x00, 0x00, 0x00}, newSize + 1);
    return {"zero-length covers within the count",
            format,
            compressedDiff(newSize, 0, newSize + 1, TSection::compressed(covers),
                           TSection::plain(zeroDifferences(newSize)), TSection::plain({}), TSection::plain({})),
            0,
            {},
            false};
}

// A payload decoded with the largest dictionary the property byte can ask for: the dictionary is
// as large as the declared payload, which fills it while it decodes.
inline THostileCase largestDictionary(bool isLimited, Format format) {
    const uint64_t newSize = isLimited ? kMiB : (format == Format::single ? 2 * kGiB : 1536 * kMiB);
    TLzma2Builder payload(kDictPropLargest);
    if (format == Format::single) {
        payload.repeated(Bytes(kBlockSize, 0), isLimited ? 6 : 768);  // empty steps
        return {"largest dictionary", format, singleDiff(newSize, 0, newSize + 1, 4, payload), 0, {}, false};
    }
    const uint64_t block = std::min<uint64_t>(kBlockSize, newSize);
    payload.repeated(Bytes(block, 0), newSize / block);  // the new bytes: zeros, a valid diff
    // Within limits of 1 MiB the dictionary is no larger than the 1 MiB it decodes, and the diff
    // patches; with the defaults it would be 1.5 GiB.
    return {"largest dictionary",
            format,
            compressedDiff(newSize, 0, 0, TSection::plain({}), TSection::plain(zeroDifferences(newSize)),
                           TSection::plain({}), TSection::compressed(payload)),
            0,
            isLimited ? Bytes(newSize, 0) : Bytes{},
            isLimited};
}

// A few bytes of diff declaring a large output, and a payload that ends at once.
inline THostileCase tinyDiffLargeOutput(bool isLimited, Format format) {
    const uint64_t newSize = declaredNewSize(isLimited);
    if (format == Format::single) {
        Bytes cover{0x00};  // the closing cover at the end of the new data, all of it literal
        packUInt(cover, newSize);
        cover.push_back(0x00);
        return {"tiny diff, large output",
                format,
                storedSingleDiff(newSize, 0, 1, cover.size() + 1, step(cover, Bytes{0x00})),
                0,
                {},
                false};
    }
    return {"tiny diff, large output",
            format,
            compressedDiff(newSize, 0, 0, TSection::plain({}), TSection::plain(zeroDifferences(newSize)),
                           TSection::plain({}), TSection::plain({})),
            0,
            {},
            false};
}

// About ten million one-byte covers alternating between two old positions 8 MiB apart: a valid diff
// of as many bytes, small as a diff, that reads old data at scattered positions.
inline THostileCase seekStorm(Format format) {
    const uint64_t oldSize = 16 * kMiB, a = kMiB + 5, b = a + 8 * kMiB;
    // Steps of an even number of covers whose RLE0 code (one zero count) ends with a zero byte.
    const uint64_t perStep = 160 * 128, count = perStep * 488;
    const Bytes old = patch_test::randomBytes(oldSize, kOldSeed);
    Bytes expected(count);
    for (uint64_t i = 0; i < count; ++i) expected[i] = old[i % 2 == 0 ? a : b];
    // The first cover, at a, is relative to 0; after it a cover at b after one at a always encodes
    // as toB, and one at a after one at b as toA. Each record ends with its length 1, after a new
    // delta of 0.
    kavren_StreamPos_t lastOld = 0, lastNew = 0;
    Bytes first, toB, toA;
    patch_test::packCover(first, {a, 0, 1}, lastOld, lastNew);
    patch_test::packCover(toB, {b, 1, 1}, lastOld, lastNew);
    patch_test::packCover(toA, {a, 2, 1}, lastOld, lastNew);
    if (format == Format::compressed) {
        // first, then toB toA ... toB, cut so that the repeated unit ends with a zero byte.
        const Bytes toBHead(toB.begin(), toB.end() - 1), toBTail(toB.end() - 1, toB.end());
        Bytes unit = toBTail;
        patch_test::append(unit, toA);
        patch_test::append(unit, toBHead);
        TLzma2Builder covers(kDictProp2MiB);
        Bytes head = first;
        patch_test::append(head, toBHead);
        covers.plain(head);
        covers.repeatedPattern(unit, (count - 2) / 2);
        covers.plain(toBTail);
        return {"seek storm",
                format,
                compressedDiff(count, oldSize, count, TSection::compressed(covers),
                               TSection::plain(zeroDifferences(count)), TSection::plain({}), TSection::plain({})),
                oldSize,
                expected,
                true};
    }
    // The first step holds the first cover, pairs (toB, toA) and a last toB; every later one pairs
    // (toA, toB).
    Bytes firstCovers = first, laterCovers;
    for (uint64_t i = 0; i < (perStep - 2) / 2; ++i) {
        patch_test::append(firstCovers, toB);
        patch_test::append(firstCovers, toA);
    }
    patch_test::append(firstCovers, toB);
    for (uint64_t i = 0; i < perStep / 2; ++i) {
        patch_test::append(laterCovers, toA);
        patch_test::append(laterCovers, toB);
    }
    Bytes rle;
    packUInt(rle, perStep);  // all differences are zero
    TLzma2Builder payload(kDictProp2MiB);
    payload.repeated(step(firstCovers, rle), 1);
    payload.repeatedPattern(step(laterCovers, rle), count / perStep - 1);
    const uint64_t stepMemSize = std::max(firstCovers.size(), laterCovers.size()) + rle.size();
    return {"seek storm", format, singleDiff(count, oldSize, count, stepMemSize, payload), oldSize, expected, true};
}

}  // namespace hostile

#endif
