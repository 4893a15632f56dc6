// Test-side readers of the two diff formats: they decode what the writers produced so that tests
// can check the layout field by field and rebuild the new data on their own.
#ifndef VORLIX_DIFF_TEST_READERS_H
#define VORLIX_DIFF_TEST_READERS_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "patch/uint_codec.h"

namespace diff_test {

using Bytes = std::vector<kavren_byte>;

// A read position in bytes owned by someone else, which must stay unchanged while it is used.
// Reads that don't fit are recorded as test failures, and decoding goes on.
struct Cursor {
    const kavren_byte* pos;
    const kavren_byte* end;
    explicit Cursor(const Bytes& bytes) : pos(bytes.data()), end(bytes.data() + bytes.size()) {}
    Cursor(const kavren_byte* begin, const kavren_byte* end_) : pos(begin), end(end_) {}

    // The top kTagBit bits of the first byte belong to a tag and are left out of the value. A
    // caller that needs the tag must look at it first, because this moves past it.
    kavren_StreamPos_t uint(kavren_uint kTagBit = 0) {
        kavren_StreamPos_t value = 0;
        EXPECT_TRUE(kavren_unpackUIntWithTag(&pos, end, &value, kTagBit)) << "packed integer";
        return value;
    }
    Bytes bytes(kavren_StreamPos_t n) {
        EXPECT_LE(n, (kavren_StreamPos_t)(end - pos)) << "bytes past the end";
        // The check above doesn't stop the test, so the count is cut to what is left and the
        // caller may get fewer bytes than it asked for.
        if (n > (kavren_StreamPos_t)(end - pos)) n = (kavren_StreamPos_t)(end - pos);
        Bytes out(pos, pos + n);
        pos += n;
        return out;
    }
    // Returns the text before endTag and moves past the tag. When the tag is missing, the cursor
    // stays where it was.
    std::string until(char endTag) {
        const kavren_byte* tag = (const kavren_byte*)memchr(pos, endTag, (size_t)(end - pos));
        EXPECT_TRUE(tag != nullptr) << "missing terminator";
        if (!tag) return std::string();
        std::string s((const char*)pos, (size_t)(tag - pos));
        pos = tag + 1;
        return s;
    }
    bool atEnd() const { return pos == end; }
};

// Decodes a cover code relative to the previous cover's ends, and advances them.
inline kavren_TCover readCover(Cursor& c, kavren_StreamPos_t& lastOldEnd, kavren_StreamPos_t& lastNewEnd) {
    // The direction is the top bit of the first byte and must be read before uint(1) skips it.
    // Positions are unsigned, so a step back needs this flag: from old end 4, a backward delta of
    // 3 gives old position 1.
    const bool isBackwards = c.pos < c.end && (*c.pos >> 7) != 0;
    const kavren_StreamPos_t oldDelta = c.uint(1);
    kavren_TCover cover;
    cover.oldPos = isBackwards ? lastOldEnd - oldDelta : lastOldEnd + oldDelta;
    // The new position has no sign bit, so covers come in ascending order. After {0, 0, 4}, the
    // values 0, 2, 4 decode to {4, 6, 4}.
    cover.newPos = lastNewEnd + c.uint();
    cover.length = c.uint();
    lastOldEnd = cover.oldPos + cover.length;
    lastNewEnd = cover.newPos + cover.length;
    return cover;
}

// RLE0: calls onZeros(n) and onLiteral(bytes) in order.
template <class TZeros, class TLiteral>
void decodeRle0(const Bytes& code, TZeros&& onZeros, TLiteral&& onLiteral) {
    Cursor c(code);
    // Zero counts and literals alternate, and a zero count comes first, so code that begins with a
    // literal needs a count of 0. The values 3, 2 and then two bytes give onZeros(3) and one
    // literal of two bytes.
    for (bool isZeroCount = true; !c.atEnd(); isZeroCount = !isZeroCount) {
        const kavren_StreamPos_t n = c.uint();
        if (isZeroCount)
            onZeros(n);
        else
            onLiteral(c.bytes(n));
    }
}

inline Bytes expandRle0(const Bytes& code) {
    Bytes out;
    decodeRle0(
        code, [&](kavren_StreamPos_t n) { out.insert(out.end(), (size_t)n, 0); },
        [&](const Bytes& literal) { out.insert(out.end(), literal.begin(), literal.end()); });
    return out;
}

// ---- single compressed diff ----

struct SingleHeader {
    std::string magic, compressType;
    kavren_StreamPos_t newDataSize = 0, oldDataSize = 0, coverCount = 0, stepMemSize = 0;
    kavren_StreamPos_t uncompressedSize = 0, compressedSize = 0;
    Bytes compressedSizeField;  // as written, to see its width
    size_t diffDataPos = 0;
};

inline SingleHeader readSingleHeader(const Bytes& diff) {
    SingleHeader h;
    Cursor c(diff);
    h.magic = c.until('&');
    h.compressType = c.until('\0');
    h.newDataSize = c.uint();
    h.oldDataSize = c.uint();
    h.coverCount = c.uint();
    h.stepMemSize = c.uint();
    h.uncompressedSize = c.uint();
    // Remembers where the field starts, since the decoded value alone doesn't tell how many bytes
    // it took.
    const kavren_byte* field = c.pos;
    h.compressedSize = c.uint();
    h.compressedSizeField.assign(field, c.pos);
    h.diffDataPos = (size_t)(c.pos - diff.data());
    return h;
}

struct Step {
    Bytes coverCode;
    std::vector<kavren_TCover> covers;  // absolute
    Bytes rle0;
    Bytes newBytes;  // the uncovered bytes before each cover, concatenated
};

// Walks a plain payload until coverCount covers are read; the payload must end there.
inline std::vector<Step> readSteps(const Bytes& payload, kavren_StreamPos_t coverCount) {
    std::vector<Step> steps;
    Cursor c(payload);
    // These ends carry over from step to step: a step's first cover is relative to the last cover
    // of the step before.
    kavren_StreamPos_t lastOldEnd = 0, lastNewEnd = 0, covers = 0;
    while (covers < coverCount && !c.atEnd()) {
        Step step;
        const kavren_StreamPos_t coverCodeSize = c.uint();
        const kavren_StreamPos_t rleSize = c.uint();
        step.coverCode = c.bytes(coverCodeSize);
        step.rle0 = c.bytes(rleSize);
        Cursor coverCursor(step.coverCode);
        // The payload doesn't store this size. It is the sum of the distances between covers: new
        // ranges 0 to 4 and 6 to 10 give 0 + 2 = 2.
        kavren_StreamPos_t gapSize = 0;
        while (!coverCursor.atEnd()) {
            // Saved first, because readCover moves lastNewEnd to the end of the cover it reads.
            const kavren_StreamPos_t newEnd = lastNewEnd;
            step.covers.push_back(readCover(coverCursor, lastOldEnd, lastNewEnd));
            gapSize += step.covers.back().newPos - newEnd;
        }
        step.newBytes = c.bytes(gapSize);
        covers += step.covers.size();
        steps.push_back(step);
    }
    // Also catches a last step that holds more covers than the header announced.
    EXPECT_EQ(covers, coverCount);
    EXPECT_TRUE(c.atEnd()) << "bytes after the last step";
    return steps;
}

// The result ends with the last cover, so new bytes at the very end need a closing cover, which
// may have length 0 and then adds only its gap.
inline Bytes applySteps(const Bytes& oldData, const std::vector<Step>& steps) {
    Bytes out;
    for (const Step& step : steps) {
        const Bytes diff = expandRle0(step.rle0);
        size_t diffPos = 0, gapPos = 0;
        for (const kavren_TCover& cover : step.covers) {
            // The output so far ends where the previous cover ended, so the difference is the
            // uncovered stretch before this one.
            const size_t gap = (size_t)cover.newPos - out.size();
            out.insert(out.end(), step.newBytes.begin() + gapPos, step.newBytes.begin() + gapPos + gap);
            gapPos += gap;
            for (kavren_StreamPos_t i = 0; i < cover.length; ++i)
                out.push_back((kavren_byte)(oldData.at(cover.oldPos + i) + diff.at(diffPos++)));
        }
        // Leftover difference or new bytes mean that the step's parts disagree with its cover
        // lengths.
        EXPECT_EQ(diffPos, diff.size());
        EXPECT_EQ(gapPos, step.newBytes.size());
    }
    return out;
}

// ---- compressed diff ----

struct CompressedDiff {
    std::string magic, compressType;
    kavren_StreamPos_t newDataSize = 0, oldDataSize = 0, coverCount = 0;
    kavren_StreamPos_t plainSize[4] = {}, storedSize[4] = {};
    Bytes storedSizeField[4];
    Bytes section[4];  // as stored: covers, run-length control, run-length code, new bytes
};

inline CompressedDiff readCompressedDiff(const Bytes& diff) {
    CompressedDiff d;
    Cursor c(diff);
    d.magic = c.until('&');
    d.compressType = c.until('\0');
    d.newDataSize = c.uint();
    d.oldDataSize = c.uint();
    d.coverCount = c.uint();
    for (int i = 0; i < 4; ++i) {
        d.plainSize[i] = c.uint();
        const kavren_byte* field = c.pos;
        d.storedSize[i] = c.uint();
        d.storedSizeField[i].assign(field, c.pos);
    }
    // A stored size of 0 marks a plain section, whose length is then the plain size: sizes 100 and
    // 0 take 100 bytes, while 100 and 40 take 40 that are still compressed.
    for (int i = 0; i < 4; ++i) d.section[i] = c.bytes(d.storedSize[i] ? d.storedSize[i] : d.plainSize[i]);
    EXPECT_TRUE(c.atEnd()) << "bytes after the last section";
    return d;
}

inline Bytes decodeByteRle(const Bytes& ctrl, const Bytes& code) {
    Bytes out;
    Cursor c(ctrl), v(code);
    while (!c.atEnd()) {
        // The type is in the top two bits and is read before uint(2) moves on. Counts are stored
        // less one, so type 1 with a stored 2 gives three bytes of 0xFF.
        const int type = *c.pos >> 6;
        const kavren_StreamPos_t count = c.uint(2) + 1;
        if (type == 3) {
            const Bytes literal = v.bytes(count);
            out.insert(out.end(), literal.begin(), literal.end());
        } else {
            // Only type 2 takes its repeated byte from the code section; types 0 and 1 use none of
            // it.
            const kavren_byte value = type == 0 ? 0x00 : type == 1 ? 0xFF : v.bytes(1).at(0);
            out.insert(out.end(), (size_t)count, value);
        }
    }
    EXPECT_TRUE(v.atEnd());
    return out;
}

// Rebuilds the new data of a compressed diff whose sections are all stored plain.
inline Bytes applyCompressedDiff(const Bytes& oldData, const CompressedDiff& d) {
    const Bytes diff = decodeByteRle(d.section[1], d.section[2]);
    // The differences span the whole new data, gaps included, so they are looked up by new
    // position below and not by a running index as in applySteps.
    EXPECT_EQ(diff.size(), d.newDataSize);
    Bytes out;
    Cursor covers(d.section[0]), newBytes(d.section[3]);
    kavren_StreamPos_t lastOldEnd = 0, lastNewEnd = 0;
    for (kavren_StreamPos_t n = 0; n < d.coverCount; ++n) {
        const kavren_TCover cover = readCover(covers, lastOldEnd, lastNewEnd);
        const Bytes gap = newBytes.bytes(cover.newPos - out.size());
        out.insert(out.end(), gap.begin(), gap.end());
        for (kavren_StreamPos_t i = 0; i < cover.length; ++i)
            out.push_back((kavren_byte)(oldData.at(cover.oldPos + i) + diff.at(cover.newPos + i)));
    }
    EXPECT_TRUE(covers.atEnd());
    // New bytes after the last cover need no closing cover in this format. With no covers at all,
    // this is the whole new data.
    const Bytes tail = newBytes.bytes(d.newDataSize - out.size());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace diff_test

#endif
