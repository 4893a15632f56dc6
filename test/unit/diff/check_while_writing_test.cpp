// Verification beside the writing: the diff the writer makes through it is verified when it is the
// one the verifier patched, and is left to the ordinary verification (finish false) whenever the
// final diff may differ from what the verifier read: a payload stored plain, bytes written again
// outside the header, a final header that says something else, a payload cut short (even by its end
// marker alone, which the decoder reads) or followed by more bytes, a byte changed; a writer that
// stops half-way leaves no thread behind.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "checksum/trailer_writer.h"
#include "compress_plugin_demo.h"
#include "decompress_plugin_demo.h"
#include "diff/check_diff.h"
#include "diff/check_while_writing.h"
#include "diff/diff.h"
#include "diff/private_diff/pack_uint.h"
#include "mem_buf.h"
#include "patch/patch.h"
#include "patch/streams.h"
#include "patch/uint_codec.h"

namespace {

typedef std::vector<kavren_byte> Bytes;

// Lines of text with a serial number: compressible, and the new lines mostly match old ones.
Bytes textLines(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += "line " + std::to_string(i) + " value " + std::to_string(rng() % 100000) + "\n";
    return Bytes(text.begin(), text.end());
}

struct Pair {
    Bytes oldData = textLines(20000, 1);
    Bytes newData;
    kavren_TStreamInput oldStream, newStream;
    Pair() {
        newData = oldData;
        std::mt19937 rng(2);
        for (size_t pos = 100; pos < newData.size(); pos += 1000 + rng() % 3000)
            newData[pos] = (kavren_byte)('a' + rng() % 26);
        reset();
    }
    void reset() {
        mem_as_hStreamInput(&oldStream, oldData.data(), oldData.data() + oldData.size());
        mem_as_hStreamInput(&newStream, newData.data(), newData.data() + newData.size());
    }
};

// Writes the diff of the pair through the checker's output into diff, then appends tail to it as
// the operations append a trailer; true when finish verified it.
bool writeAndFinish(Pair& pair, Bytes& diff, int threads, bool isChecksum = false, const Bytes& tail = {}) {
    Lzma2CompressPlugin plugin;
    Lzma2CompressPlugin_init(&plugin, kLzma2CompressLevel, kLzma2DictSize, threads);
    mordu_private::TVectorAsStreamOutput out(diff);
    TCheckWhileWriting checker(&out, &pair.newStream, &pair.oldStream, lzma2DecompressPlugin_forVerify(), isChecksum,
                               nullptr);
    create_single_compressed_diff(pair.newData.data(), pair.newData.data() + pair.newData.size(), pair.oldData.data(),
                                  pair.oldData.data() + pair.oldData.size(), checker.output(), &plugin.base, 262144, 3,
                                  false, 1);
    diff.insert(diff.end(), tail.begin(), tail.end());
    kavren_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diff.data(), diff.data() + diff.size());
    return checker.finish(&diffStream);
}

bool checkAfterwards(Pair& pair, const Bytes& diff) {
    kavren_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diff.data(), diff.data() + diff.size());
    return check_single_compressed_diff(&pair.newStream, &pair.oldStream, &diffStream,
                                        lzma2DecompressPlugin_forVerify(), 1);
}

kavren_singleCompressedDiffInfo headerOf(const Bytes& diff) {
    kavren_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, diff.data(), diff.data() + diff.size());
    kavren_singleCompressedDiffInfo info;
    EXPECT_TRUE(getSingleCompressedDiffInfo(&info, &diffStream, 0));
    return info;
}

// The writes a writer makes of diff: the header with the compressed size reserved at the width of
// the plain size, the payload in pieces, then the real size over the reserved one.
struct Writes {
    Bytes header;      // as first written
    size_t sizeField;  // offset of the compressed-size field
    Bytes sizeValue;   // the final field
    Bytes payload;
};

Writes writesOf(const Bytes& diff) {
    const kavren_singleCompressedDiffInfo info = headerOf(diff);
    Writes w;
    kavren_byte field[kavren_kMaxPackedUIntBytes];
    kavren_byte* end = field;
    EXPECT_TRUE(kavren_packUInt(&end, field + sizeof(field), info.uncompressedSize));
    w.sizeField = (size_t)info.diffDataPos - (size_t)(end - field);
    w.header.assign(diff.begin(), diff.begin() + (long)info.diffDataPos);
    w.sizeValue.assign(w.header.begin() + (long)w.sizeField, w.header.end());
    std::copy(field, end, w.header.begin() + (long)w.sizeField);
    w.payload.assign(diff.begin() + (long)info.diffDataPos, diff.end());
    return w;
}

void writeAt(const kavren_TStreamOutput* out, size_t pos, const Bytes& bytes) {
    ASSERT_TRUE(out->write(out, pos, bytes.data(), bytes.data() + bytes.size()));
}

// Replays w through a checker, with edit applied to the output just before the final size is
// written; returns finish's answer, and the final diff in out_diff.
bool replay(Pair& pair, const Writes& w, Bytes& out_diff,
            const std::function<void(const kavren_TStreamOutput*, size_t payloadPos)>& edit) {
    out_diff.clear();
    mordu_private::TVectorAsStreamOutput out(out_diff);
    TCheckWhileWriting checker(&out, &pair.newStream, &pair.oldStream, lzma2DecompressPlugin_forVerify(), false,
                               nullptr);
    const kavren_TStreamOutput* o = checker.output();
    writeAt(o, 0, w.header);
    for (size_t pos = 0; pos < w.payload.size(); pos += 1000) {
        const size_t n = std::min<size_t>(1000, w.payload.size() - pos);
        writeAt(o, w.header.size() + pos, Bytes(w.payload.begin() + (long)pos, w.payload.begin() + (long)(pos + n)));
    }
    edit(o, w.header.size());
    writeAt(o, w.sizeField, w.sizeValue);
    kavren_TStreamInput diffStream;
    mem_as_hStreamInput(&diffStream, out_diff.data(), out_diff.data() + out_diff.size());
    return checker.finish(&diffStream);
}

}  // namespace

TEST(CheckWhileWriting, TheWritersDiffIsVerifiedWhileWritten) {
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        Pair pair;
        Bytes diff;
        EXPECT_TRUE(writeAndFinish(pair, diff, threads));
        EXPECT_NE(headerOf(diff).compressedSize, 0u);
        EXPECT_TRUE(checkAfterwards(pair, diff));
    }
}

// A trailer is verified as the verification afterwards verifies it: it must be expected (the new
// data's digest is taken on the way), whole, and hold for both data.
TEST(CheckWhileWriting, ATrailerIsVerifiedWhenItHoldsForBothData) {
    Pair pair;
    kavren_byte trailer[kChecksumTrailerSize];
    make_checksum_trailer(&pair.newStream, &pair.oldStream, trailer);
    const Bytes good(trailer, trailer + kChecksumTrailerSize);
    Pair other;
    other.oldData[7] ^= 1;
    other.reset();
    make_checksum_trailer(&other.newStream, &other.oldStream, trailer);
    const Bytes ofOtherOld(trailer, trailer + kChecksumTrailerSize);
    const struct {
        const char* name;
        bool isChecksum;
        Bytes tail;
        bool isVerified;
        bool isGoodDiff;
    } cases[] = {
        {"a trailer that holds", true, good, true, true},
        {"a trailer not expected", false, good, false, true},
        {"a trailer of other old data", true, ofOtherOld, false, false},
        {"a trailer cut short", true, Bytes(good.begin(), good.end() - 1), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes diff;
        testing::internal::CaptureStderr();
        EXPECT_EQ(writeAndFinish(pair, diff, 1, c.isChecksum, c.tail), c.isVerified);
        EXPECT_EQ(checkAfterwards(pair, diff), c.isGoodDiff);
        testing::internal::GetCapturedStderr();
    }
}

TEST(CheckWhileWriting, APayloadStoredPlainIsLeftToTheVerificationAfterwards) {
    Pair pair;
    std::mt19937 rng(3);
    for (kavren_byte& b : pair.newData) b = (kavren_byte)rng();  // nothing matches, nothing compresses
    pair.reset();
    Bytes diff;
    EXPECT_FALSE(writeAndFinish(pair, diff, 1));
    EXPECT_EQ(headerOf(diff).compressedSize, 0u);
    EXPECT_TRUE(checkAfterwards(pair, diff));
}

TEST(CheckWhileWriting, AFinalDiffThatMayDifferFromWhatWasPatchedIsNotVerified) {
    Pair pair;
    Bytes diff;
    ASSERT_TRUE(writeAndFinish(pair, diff, 1));
    const Writes w = writesOf(diff);
    const Bytes byte = {0x55};
    // The cover count is the third number after the type name and its zero byte.
    size_t coverCountAt = 10 + strlen(headerOf(diff).compressType) + 1;
    for (int skipped = 0; skipped < 2;) skipped += (diff[coverCountAt++] & 0x80) == 0;
    typedef std::function<void(const kavren_TStreamOutput*, size_t)> Edit;
    const Edit none = [](const kavren_TStreamOutput*, size_t) {};
    const struct {
        const char* name;
        bool isVerified;
        bool isGoodDiff;  // what the verification afterwards finds
        Edit edit;
        std::function<void(Writes&)> change;
    } cases[] = {
        {"the writer's own writes", true, true, none, [](Writes&) {}},
        {"a payload byte written again", false, false,
         [&](const kavren_TStreamOutput* o, size_t payloadPos) { writeAt(o, payloadPos + 10, byte); }, [](Writes&) {}},
        {"a byte after the payload", false, true,  // no part of the diff
         [&](const kavren_TStreamOutput* o, size_t payloadPos) { writeAt(o, payloadPos + w.payload.size(), byte); },
         [](Writes&) {}},
        {"a trailer's magic after the payload", false, false,  // not a whole trailer
         [&](const kavren_TStreamOutput* o, size_t payloadPos) {
             writeAt(o, payloadPos + w.payload.size(), Bytes{'V', 'L', 'X', 'C', 'K', 'S', 'U', 'M'});
         },
         [](Writes&) {}},
        {"another cover count in the final header", false, false,
         [&](const kavren_TStreamOutput* o, size_t) {
             writeAt(o, coverCountAt, Bytes{(kavren_byte)(diff[coverCountAt] ^ 1)});
         },
         [](Writes&) {}},
        // the decoder takes in the end marker, which the final diff lacks (though it patches without it)
        {"the end marker cut off", false, true, none, [](Writes& c) { c.payload.pop_back(); }},
        {"a payload cut short", false, false, none, [](Writes& c) { c.payload.resize(c.payload.size() - 3); }},
        {"a payload byte changed", false, false, none, [](Writes& c) { c.payload[c.payload.size() / 2] ^= 0x40; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Writes changed = w;
        c.change(changed);
        // the final size field says how much payload was written
        mordu_private::packUInt_fixSize(changed.sizeValue.data(), changed.sizeValue.data() + changed.sizeValue.size(),
                                        changed.payload.size());
        Bytes finalDiff;
        testing::internal::CaptureStderr();
        EXPECT_EQ(replay(pair, changed, finalDiff, c.edit), c.isVerified);
        EXPECT_EQ(checkAfterwards(pair, finalDiff), c.isGoodDiff);
        testing::internal::GetCapturedStderr();
    }
}

TEST(CheckWhileWriting, AWriterThatStopsHalfWayLeavesNoThreadBehind) {
    Pair pair;
    Bytes diff;
    ASSERT_TRUE(writeAndFinish(pair, diff, 1));
    const Writes w = writesOf(diff);
    Bytes out_diff;
    mordu_private::TVectorAsStreamOutput out(out_diff);
    {
        TCheckWhileWriting checker(&out, &pair.newStream, &pair.oldStream, lzma2DecompressPlugin_forVerify(), false,
                                   nullptr);
        writeAt(checker.output(), 0, w.header);
        writeAt(checker.output(), w.header.size(), Bytes(w.payload.begin(), w.payload.begin() + 100));
    }  // the verifier waits for more bytes; the destructor stops and joins it
    SUCCEED();
}
