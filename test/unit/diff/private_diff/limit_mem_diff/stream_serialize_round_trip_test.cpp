// Round trips through the patchers: every diff the writers produce, with and without LZMA2, in both
// formats, patches back to the new data, and the header readers agree with what was written.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compress_plugin_demo.h"
#include "decompress_plugin_demo.h"
#include "diff/private_diff/limit_mem_diff/stream_serialize.h"
#include "patch/patch.h"
#include "patch/streams.h"

using mordu_private::inputCovers;
using Bytes = std::vector<kavren_byte>;
using Covers = std::vector<kavren_TCover>;

namespace {

// The base record gets bare begin and end pointers, so the vector must stay alive and keep its
// size for as long as the stream is read. Passing a temporary would leave it dangling.
struct MemIn : kavren_TStreamInput {
    explicit MemIn(const Bytes& bytes) { mem_as_hStreamInput(this, bytes.data(), bytes.data() + bytes.size()); }
};

// Working memory for the single-stream patcher, sized from the header it reads.
struct StepMemory {
    sspatch_listener listener;
    Bytes memory;
    StepMemory() {
        // The callback is a captureless lambda, so it can reach this object only through
        // listenerData. The stored pointer is the object's own address, which means a StepMemory
        // must not be copied or moved once constructed.
        listener.listenerData = this;
        listener.onPatchDone = nullptr;
        listener.onDiffInfo = [](sspatch_listener* l, const kavren_singleCompressedDiffInfo* info,
                                 kavren_TDecompress** out_plugin, kavren_byte** out_begin, kavren_byte** out_end) {
            StepMemory* self = (StepMemory*)l->listenerData;
            *out_plugin = info->compressType[0] ? lzma2DecompressPlugin_forVerify() : nullptr;
            // The buffer can't be sized before patching starts, because the step size is known
            // only from the diff's header. It belongs to this object, so the pointers handed out
            // stay valid until patch_single_stream returns.
            self->memory.resize((size_t)info->stepMemSize + 12288);
            *out_begin = self->memory.data();
            *out_end = self->memory.data() + self->memory.size();
            return kavren_TRUE;
        };
    }
};

// The output buffer has exactly newSize bytes. A failed patch is recorded by the EXPECT and the
// buffer is still returned, so the caller's comparison then reports the wrong bytes as well.
Bytes patchSingle(const Bytes& oldData, const Bytes& diff, kavren_StreamPos_t newSize) {
    MemIn oldIn(oldData), diffIn(diff);
    Bytes out((size_t)newSize);
    kavren_TStreamOutput outStream;
    mem_as_hStreamOutput(&outStream, out.data(), out.data() + out.size());
    StepMemory memory;
    EXPECT_TRUE(patch_single_stream(&memory.listener, &outStream, &oldIn, &diffIn, 0, nullptr, 1));
    return out;
}

// The LZMA2 decompressor is passed for plain diffs too, unlike in StepMemory, where the header's
// type name decides.
Bytes patchCompressed(const Bytes& oldData, const Bytes& diff, kavren_StreamPos_t newSize) {
    MemIn oldIn(oldData), diffIn(diff);
    Bytes out((size_t)newSize);
    kavren_TStreamOutput outStream;
    mem_as_hStreamOutput(&outStream, out.data(), out.data() + out.size());
    EXPECT_TRUE(patch_decompress(&outStream, &oldIn, &diffIn, lzma2DecompressPlugin_forVerify()));
    return out;
}

// A linear congruential generator on wrapping unsigned arithmetic, so one seed gives the same
// bytes on each run. Bits 16 to 23 are taken because the low bits of such a generator repeat after
// short periods. Seed 1 starts with 0xC6.
Bytes noise(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = (kavren_byte)(seed >> 16);
    }
    return b;
}

struct Case {
    const char* name;
    Bytes oldData, newData;
    Covers covers;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    const char* o = "ABCDEFGH";
    const char* n = "ABCDxyEFGH";
    all.push_back({"two covers", Bytes(o, o + 8), Bytes(n, n + 10), {{0, 0, 4}, {4, 6, 4}}});
    // The cover stops at new byte 4, so the six bytes "xyEFGH" lie after the last cover and must
    // still reach the patched output.
    all.push_back({"closing cover", Bytes(o, o + 8), Bytes(n, n + 10), {{0, 0, 4}}});
    all.push_back({"no covers", Bytes(o, o + 8), Bytes(n, n + 10), {}});
    all.push_back({"empty", {}, {}, {}});
    // text-like data with edits, long and split covers, and an incompressible tail
    Case text{"edited text", {}, {}, {}};
    // 7 and 1000 share no factor, so the numbers run through all of 0 to 999 and the text repeats
    // after 1000 lines, three times in total.
    for (int i = 0; i < 3000; ++i) {
        const std::string line = "line " + std::to_string(i * 7 % 1000) + " of the old text\n";
        text.oldData.insert(text.oldData.end(), line.begin(), line.end());
    }
    // Each round covers 9000 old bytes and skips the next 500. The cover is recorded before its
    // bytes are appended, while newData.size() is still its start.
    for (size_t pos = 0; pos + 9000 <= text.oldData.size(); pos += 9500) {
        const std::string inserted = "inserted " + std::to_string(pos) + "\n";
        text.newData.insert(text.newData.end(), inserted.begin(), inserted.end());
        text.covers.push_back({pos, text.newData.size(), 9000});
        text.newData.insert(text.newData.end(), text.oldData.begin() + pos, text.oldData.begin() + pos + 9000);
        // Changes each third byte counting back from the cover's end, 3000 of 9000. XOR with a
        // nonzero value can't leave a byte as it was, and the lowest index touched is the cover's
        // own byte 2.
        for (size_t k = 0; k < 9000; k += 3) text.newData[text.newData.size() - 1 - k] ^= 0x21;
    }
    const Bytes tail = noise(5000, 1);
    text.newData.insert(text.newData.end(), tail.begin(), tail.end());
    all.push_back(text);
    return all;
}

TEST(DiffRoundTrip, SingleCompressedDiffsPatchBack) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        for (bool isLzma2 : {false, true}) {
            Lzma2CompressPlugin lzma2;
            const mordu_TCompress* plugin =
                isLzma2 ? Lzma2CompressPlugin_init(&lzma2, kLzma2CompressLevel, kLzma2DictSize, 1) : nullptr;
            MemIn oldIn(c.oldData), newIn(c.newData);
            Bytes diff;
            mordu_private::TVectorAsStreamOutput out(diff);
            // 4096 is the smallest step memory the writer accepts, so the long text goes through
            // many steps while the tiny cases fit in one.
            serialize_single_compressed_diff(&newIn, &oldIn, inputCovers(c.covers), &out, plugin, 4096, true);
            MemIn diffIn(diff);
            kavren_singleCompressedDiffInfo info;
            ASSERT_TRUE(getSingleCompressedDiffInfo(&info, &diffIn, 0));
            EXPECT_EQ(info.newDataSize, c.newData.size());
            EXPECT_EQ(info.oldDataSize, c.oldData.size());
            // The type name records which plugin was given, not whether it helped: the tiny cases
            // keep "lzma2" in the header even where the body is stored plain.
            EXPECT_STREQ(info.compressType, isLzma2 ? "lzma2" : "");
            EXPECT_EQ(patchSingle(c.oldData, diff, c.newData.size()), c.newData);
        }
    }
}

TEST(DiffRoundTrip, CompressedDiffsPatchBack) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        for (bool isLzma2 : {false, true}) {
            Lzma2CompressPlugin lzma2;
            const mordu_TCompress* plugin =
                isLzma2 ? Lzma2CompressPlugin_init(&lzma2, kLzma2CompressLevel, kLzma2DictSize, 1) : nullptr;
            MemIn oldIn(c.oldData), newIn(c.newData);
            Bytes diff;
            mordu_private::TVectorAsStreamOutput out(diff);
            // This format has no steps, so there is no step memory to pass and patching back needs
            // no listener.
            serialize_compressed_diff(&newIn, &oldIn, inputCovers(c.covers), &out, plugin, true);
            MemIn diffIn(diff);
            kavren_compressedDiffInfo info;
            ASSERT_TRUE(getCompressedDiffInfo(&info, &diffIn));
            EXPECT_EQ(info.newDataSize, c.newData.size());
            EXPECT_EQ(info.oldDataSize, c.oldData.size());
            EXPECT_EQ(patchCompressed(c.oldData, diff, c.newData.size()), c.newData);
        }
    }
}

}  // namespace
