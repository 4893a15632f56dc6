// The compressed diff patcher: the example diffs, malformed and mismatched diffs, compressed
// sections through a plugin, and the cache plans of patch_decompress_with_cache.
#include <gtest/gtest.h>

#include "decompress_plugin_demo.h"
#include "patch/decompress_stream.h"
#include "patch/diff_info.h"
#include "patch_test_support.h"

using namespace patch_test;

namespace {

// The covers copy ABCD and EFGH; new positions 4 and 5, the bytes xy, lie in no cover and come
// from the new bytes section.
const Bytes kOld = bytesOf("ABCDEFGH");
const Bytes kNew = bytesOf("ABCDxyEFGH");
const std::vector<kavren_TCover> kCovers = {{0, 0, 4}, {4, 6, 4}};
// 8 MiB, the block size that the plan tests below derive their limits from.
const size_t kCheckBlock = 8388608;

// A compressed diff from raw header values and its four sections.
Bytes rawCompressedDiff(kavren_StreamPos_t newSize, kavren_StreamPos_t oldSize, kavren_StreamPos_t coverCount,
                        const std::vector<Bytes>& sections) {
    // Nothing is checked here, so a case can declare counts and sizes that contradict the
    // sections. The sections must come in the order covers, control, code, new bytes.
    Bytes d = bytesOf("MORDU13&");
    d.push_back(0);
    packUInt(d, newSize);
    packUInt(d, oldSize);
    packUInt(d, coverCount);
    for (const Bytes& s : sections) {
        // Each section's plain size is followed by a stored size of 0, meaning not compressed.
        packUInt(d, s.size());
        packUInt(d, 0);
    }
    for (const Bytes& s : sections) append(d, s);
    return d;
}

TEST(PatchCompressed, ExampleDiffsWithEveryEntry) {
    const Bytes twoCovers = makeCompressedDiff(kOld, kNew, kCovers);
    const Bytes noCovers = makeCompressedDiff(kOld, kNew, {});
    // Without covers all ten new bytes are literals, and the difference stream is still one run of
    // ten zeros, 0x09.
    EXPECT_EQ(noCovers, rawCompressedDiff(10, 8, 0, {{}, {0x09}, {}, kNew}));
    for (const Bytes* diff : {&twoCovers, &noCovers}) {
        // 1584 is 6 * 264, the smallest working area accepted; one byte less fails in
        // WorkingAreaBelow264BytesPerCacheFails.
        for (size_t cacheSize : {(size_t)0, (size_t)1584, kCheckBlock}) {
            Bytes out;
            EXPECT_TRUE(patchCompressed(kOld, *diff, out, nullptr, cacheSize)) << cacheSize;
            EXPECT_EQ(out, kNew);
        }
    }
}

// Patches diff into an output of the given capacity, with patch_decompress.
bool patchInto(const Bytes& oldData, const Bytes& diff, size_t capacity, kavren_TDecompress* plugin = nullptr,
               size_t* out_writes = nullptr) {
    // The output stream is wrapped in one that counts write calls, so a caller can tell whether a
    // failing patch had already written something.
    MemInput oldIn(oldData), diffIn(diff);
    MemOutput out(capacity);
    struct Counting {
        kavren_TStreamOutput stream;
        const kavren_TStreamOutput* dst;
        size_t writes = 0;
    } counting;
    // The copy keeps the stream's size and other fields; the handle and write function must be
    // replaced after it, or the copy would overwrite them.
    counting.stream = out.stream;
    counting.stream.streamHandle = &counting;
    // Forwarding goes through the original stream, because its write function expects its own
    // handle and not the counter's.
    counting.dst = &out.stream;
    counting.stream.write = [](const kavren_TStreamOutput* s, kavren_StreamPos_t pos, const kavren_byte* d,
                               const kavren_byte* e) -> kavren_BOOL {
        Counting* self = (Counting*)s->streamHandle;
        ++self->writes;
        return self->dst->write(self->dst, pos, d, e);
    };
    const bool isOk = patch_decompress(&counting.stream, &oldIn.stream, &diffIn.stream, plugin);
    // The count is reported for failed patches too.
    if (out_writes) *out_writes = counting.writes;
    return isOk;
}

TEST(PatchCompressed, MalformedAndMismatchedDiffsFail) {
    const Bytes diff = makeCompressedDiff(kOld, kNew, kCovers);
    // Valid covers that the cases below alter one value at a time: two covers of three bytes each,
    // as old delta, new gap and length.
    const Bytes coverBytes = {0x00, 0x00, 0x04, 0x00, 0x02, 0x04};
    struct Case {
        const char* name;
        Bytes diff;
        size_t capacity;
    };
    // An old delta of 01 moves the second cover to 5, and 5 + 4 = 9 passes the 8 old bytes. A new
    // gap of 03 puts it at 7, and 7 + 4 = 11 passes the 10 new bytes. In 0x81 the top bit is the
    // sign, so the first cover would start at -1. Declaring 3 covers asks for more than the 6
    // cover bytes give, and declaring 1 leaves 3 of them unread. A run of zeros needs no code
    // byte, so a code byte of 01 is left over.
    const Case cases[] = {
        {"output of capacity 11", diff, 11},
        {"output of capacity 9", diff, 9},
        {"old size mismatch", rawCompressedDiff(10, 9, 2, {coverBytes, {0x09}, {}, bytesOf("xy")}), 10},
        {"difference stream short of the new data",
         rawCompressedDiff(10, 8, 2, {coverBytes, {0x08}, {}, bytesOf("xy")}), 10},
        {"difference stream left over", rawCompressedDiff(10, 8, 2, {coverBytes, {0x09, 0x00}, {}, bytesOf("xy")}), 10},
        {"new bytes left over", rawCompressedDiff(10, 8, 2, {coverBytes, {0x09}, {}, bytesOf("xyz")}), 10},
        {"new bytes missing", rawCompressedDiff(10, 8, 2, {coverBytes, {0x09}, {}, bytesOf("x")}), 10},
        {"code bytes left over", rawCompressedDiff(10, 8, 2, {coverBytes, {0x09}, {0x01}, bytesOf("xy")}), 10},
        {"more covers declared", rawCompressedDiff(10, 8, 3, {coverBytes, {0x09}, {}, bytesOf("xy")}), 10},
        {"cover bytes left over", rawCompressedDiff(10, 8, 1, {coverBytes, {0x09}, {}, bytesOf("xy")}), 10},
        {"cover outside the old data",
         rawCompressedDiff(10, 8, 2, {{0x00, 0x00, 0x04, 0x01, 0x02, 0x04}, {0x09}, {}, bytesOf("xy")}), 10},
        {"cover past the new data",
         rawCompressedDiff(10, 8, 2, {{0x00, 0x00, 0x04, 0x00, 0x03, 0x04}, {0x09}, {}, bytesOf("xy")}), 10},
        {"backward old delta before 0",
         rawCompressedDiff(10, 8, 2, {{0x81, 0x00, 0x04, 0x00, 0x02, 0x04}, {0x09}, {}, bytesOf("xy")}), 10},
        {"a byte after the last section",
         [&] {
             Bytes d = diff;
             d.push_back(0);
             return d;
         }(),
         10},
        {"compressed diff magic only", bytesOf("MORDU13&"), 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(patchInto(kOld, c.diff, c.capacity));
        Bytes out;
        // patchCompressed takes no output capacity, so the cases about a wrong capacity can run
        // through patchInto alone.
        if (c.capacity == 10) {
            EXPECT_FALSE(patchCompressed(kOld, c.diff, out, nullptr, kCheckBlock));
        }
    }
    // Cut short anywhere, in the header or inside any section.
    for (size_t size = 0; size < diff.size(); ++size) {
        // The diff has 20 + 6 + 1 + 2 = 29 bytes, so the cuts keep 0 to 28 of them; from 20 on the
        // header is whole and the sections are what is short.
        const Bytes cut(diff.begin(), diff.begin() + size);
        EXPECT_FALSE(patchInto(kOld, cut, 10)) << size;
    }
}

TEST(PatchCompressed, CompressedSectionsNeedAPluginThatAcceptsTheType) {
    CompressedDiffOptions opt;
    opt.typeName = "xor";
    opt.compress = XorPlugin::compress;
    const Bytes diff = makeCompressedDiff(kOld, kNew, kCovers, opt);
    XorPlugin xorPlugin;
    Bytes out;
    ASSERT_TRUE(patchCompressed(kOld, diff, out, &xorPlugin.plugin));
    EXPECT_EQ(out, kNew);
    ASSERT_TRUE(patchCompressed(kOld, diff, out, &xorPlugin.plugin, kCheckBlock));
    EXPECT_EQ(out, kNew);
    // s_live counts open decompressor handles; both patches must have closed what they opened.
    EXPECT_EQ(XorPlugin::s_live, 0);

    size_t writes = 0;
    EXPECT_FALSE(patchInto(kOld, diff, 10, nullptr, &writes));
    XorPlugin refusing;
    // This plugin refuses every type name, "xor" included.
    refusing.plugin.canOpen = [](const char*) -> kavren_BOOL { return kavren_FALSE; };
    EXPECT_FALSE(patchInto(kOld, diff, 10, &refusing.plugin, &writes));
    // The type is refused before any output is written, so the target stays untouched.
    EXPECT_EQ(writes, 0u);
    EXPECT_FALSE(patchCompressed(kOld, diff, out, &refusing.plugin, kCheckBlock));

    // A diff cut inside its compressed sections fails and leaves no handle open.
    for (size_t size = diff.size() - 8; size < diff.size(); ++size) {
        // Sections opened before the missing bytes are noticed have to be closed on the failure
        // path as well.
        EXPECT_FALSE(patchInto(kOld, Bytes(diff.begin(), diff.begin() + size), 10, &xorPlugin.plugin));
        EXPECT_EQ(XorPlugin::s_live, 0) << size;
    }
}

TEST(PatchCompressed, WorkingAreaBelow264BytesPerCacheFails) {
    const Bytes diff = makeCompressedDiff(kOld, kNew, kCovers);
    Bytes out;
    // Six caches of 264 bytes need 1584 bytes: 1583 must fail and 1584 must work.
    EXPECT_FALSE(patchCompressed(kOld, diff, out, nullptr, 6 * 264 - 1));
    EXPECT_TRUE(patchCompressed(kOld, diff, out, nullptr, 6 * 264));
}

TEST(PatchCompressed, ReusedSectionStreamNeedsResetRange) {
    // XOR with 0x5A turns these bytes back into 1, 2, 3, 4. They act as two sections of two bytes
    // each.
    const Bytes section = {0x5A ^ 1, 0x5A ^ 2, 0x5A ^ 3, 0x5A ^ 4};
    MemInput in(section);
    XorPlugin xorPlugin;
    TDecompressInputStream stream;
    TDecompressInputStream_init(&stream);
    kavren_byte cache[264];
    TStreamCacheClip clip;
    kavren_StreamPos_t pos = 0;
    kavren_TPatchReason reason = kavren_kPatchOk;
    // The first call opens a handle on bytes 0 to 1 and moves pos behind them, to where the next
    // section starts.
    ASSERT_TRUE(
        getStreamClip(&clip, &stream, 2, 2, &in.stream, &pos, &xorPlugin.plugin, cache, sizeof(cache), &reason));
    EXPECT_EQ(pos, 2u);
    // The stream already holds an open handle, and without resetRange that handle cannot be
    // pointed at another section.
    EXPECT_FALSE(
        getStreamClip(&clip, &stream, 2, 2, &in.stream, &pos, &xorPlugin.plugin, cache, sizeof(cache), &reason));
    EXPECT_STREQ(kavren_patchReasonName(reason), "decompressor_open_failed");
    reason = kavren_kPatchOk;
    // The handle is overwritten in place with the new source range, so no second handle is opened
    // and s_live stays at one.
    xorPlugin.plugin.resetRange = [](kavren_decompressHandle h, kavren_StreamPos_t, const kavren_TStreamInput* src,
                                     kavren_StreamPos_t begin, kavren_StreamPos_t end) -> kavren_BOOL {
        *(XorPlugin::Handle*)h = XorPlugin::Handle{src, begin, end};
        return kavren_TRUE;
    };
    // pos is set again so that the clip covers the second section whatever the failed call did to
    // it.
    pos = 2;
    ASSERT_TRUE(
        getStreamClip(&clip, &stream, 2, 2, &in.stream, &pos, &xorPlugin.plugin, cache, sizeof(cache), &reason));
    kavren_byte out[2];
    ASSERT_TRUE(_TStreamCacheClip_readDataTo(&clip, out, out + 2));
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 4);
    // One close matches the single open, although the stream served two sections.
    EXPECT_TRUE(close_compressed_stream_as_uncompressed(&stream));
    EXPECT_EQ(XorPlugin::s_live, 0);
}

// ---- the cache plans of patch_decompress_with_cache with the verification's 8 MiB block

enum CachePlan { kWholeOld, kCoverArrayAndOldCache, kSectionCaches };

// Patches with generated old data of oldSize bytes and tells the plan from the old reads.
CachePlan observedPlan(kavren_StreamPos_t oldSize, const std::vector<kavren_TCover>& covers, size_t newSize,
                       size_t blockSize = kCheckBlock) {
    // The old data is generated from its size and need not be held in memory, which keeps cases of
    // more than 100 MiB cheap.
    const OldData old = OldData::generated(oldSize);
    Bytes newData = randomBytes(newSize, 21);
    // Adding i & 1 makes the differences alternate between 0 and 1, so the control and code
    // sections carry real content and not one long run of zeros.
    for (const kavren_TCover& c : covers)
        for (kavren_StreamPos_t i = 0; i < c.length; ++i) newData[c.newPos + i] = old.at(c.oldPos + i) + (i & 1);
    const Bytes diff = makeCompressedDiff(old, newData, covers);
    RecordingInput oldIn(nullptr, oldSize);
    MemInput diffIn(diff);
    MemOutput out(newSize);
    Bytes block(blockSize);
    EXPECT_TRUE(patch_decompress_with_cache(&out.stream, &oldIn.stream, &diffIn.stream, nullptr, block.data(),
                                            block.data() + block.size()));
    EXPECT_TRUE(out.bytes == newData);
    // This test must come first: a single read of the whole old data starts at 0 and would also
    // pass as aligned below.
    if (oldIn.reads.size() == 1 && oldIn.reads[0].length == oldSize) return kWholeOld;
    // The old-data cache reads at multiples of 4096, whereas section caches read where a cover
    // starts. The covers therefore need starts off that grid, which the + 1 in their old positions
    // provides.
    for (const RecordingInput::Read& r : oldIn.reads)
        if (r.pos % 4096 != 0) return kSectionCaches;
    return kCoverArrayAndOldCache;
}

std::vector<kavren_TCover> spreadCovers(kavren_StreamPos_t oldSize, size_t count, kavren_StreamPos_t length) {
    std::vector<kavren_TCover> covers;
    // Multiplying by 7 visits the slots out of order: with count 40, cover 1 lies in slot 7 and
    // cover 6 in slot 2. As 7 and 40 share no factor, each slot is used once. New positions
    // advance by length + 3, leaving three literal bytes after each cover.
    for (size_t i = 0; i < count; ++i)
        covers.push_back({(oldSize - length) / count * ((i * 7) % count) + 1 + i, i * (length + 3), length});
    return covers;
}

TEST(PatchCompressedPlan, VerificationBlockChoosesByOldSize) {
    struct Case {
        kavren_StreamPos_t oldSize;
        CachePlan plan;
    };
    const kavren_StreamPos_t MiB = 1048576;
    // The whole old data fits while it takes at most the block less 24576 bytes and one stream
    // struct; one byte more changes the plan. The last two cases straddle a step of oldSize / 16
    // rounded down: 7602176 against 7602177, where 7602176 is 8388608 - 786432.
    const Case cases[] = {
        {8363000, kWholeOld},
        {kCheckBlock - 24576 - sizeof(kavren_TStreamInput), kWholeOld},
        {kCheckBlock - 24576 - sizeof(kavren_TStreamInput) + 1, kCoverArrayAndOldCache},
        {64 * MiB, kCoverArrayAndOldCache},
        {(kCheckBlock - 786432) * 16 + 15, kCoverArrayAndOldCache},
        {(kCheckBlock - 786432) * 16 + 16, kSectionCaches},  // about 116 MiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oldSize);
        const std::vector<kavren_TCover> covers = spreadCovers(c.oldSize, 40, 5000);
        EXPECT_EQ(observedPlan(c.oldSize, covers, 40 * 5003), c.plan);
    }
}

TEST(PatchCompressedPlan, TooManyCoversForTheArrayKeepTheStreamingReader) {
    // 16-byte records: about 515000 fit below the streaming reader of an 8 MiB block.
    const kavren_StreamPos_t oldSize = 64 * 1048576;
    // At 16 bytes a record, 400000 covers take 6.4 million bytes and fit, while 530000 take 8.48
    // million, more than the whole 8388608-byte block.
    for (size_t count : {400000, 530000}) {
        SCOPED_TRACE(count);
        std::vector<kavren_TCover> covers;
        // Each cover copies one byte and leaves the next one literal, hence 2 * count new bytes.
        // Old positions run from 1 to oldSize - 1, so a one-byte cover stays inside the old data.
        for (size_t i = 0; i < count; ++i) covers.push_back({(i * 7919) % (oldSize - 1) + 1, 2 * i, 1});
        EXPECT_EQ(observedPlan(oldSize, covers, 2 * count), count == 400000 ? kCoverArrayAndOldCache : kSectionCaches);
    }
}

TEST(PatchCompressedPlan, FailedOldReadsFailThePatch) {
    const kavren_StreamPos_t oldSize = 64 * 1048576;
    const std::vector<kavren_TCover> covers = spreadCovers(oldSize, 40, 5000);
    const OldData old = OldData::generated(oldSize);
    Bytes newData = randomBytes(40 * 5003, 21);
    for (const kavren_TCover& c : covers)
        for (kavren_StreamPos_t i = 0; i < c.length; ++i) newData[c.newPos + i] = old.at(c.oldPos + i);
    const Bytes diff = makeCompressedDiff(old, newData, covers);
    // 0 fails the first old read; 1 and 10 let earlier reads succeed, so the error must also be
    // passed on once patching is under way. For 10 the patch has to make at least eleven old
    // reads.
    for (size_t failAt : {0, 1, 10}) {
        RecordingInput oldIn(nullptr, oldSize);
        oldIn.failAt = failAt;
        MemInput diffIn(diff);
        MemOutput out(newData.size());
        Bytes block(kCheckBlock);
        EXPECT_FALSE(patch_decompress_with_cache(&out.stream, &oldIn.stream, &diffIn.stream, nullptr, block.data(),
                                                 block.data() + block.size()))
            << failAt;
    }
}

}  // namespace

// ---- LZMA2-compressed sections

namespace {

TEST(PatchCompressedLzma2, CompressedSectionsPatchWithEveryPlan) {
    // 9 MiB of old data: patch_decompress_with_cache keeps the covers in memory and pre-loads old bytes.
    const Bytes oldData = randomBytes(9 << 20, 41);
    std::vector<kavren_TCover> covers;
    // The modulus keeps oldPos + 5000 within the old data. Covers start 5010 apart in the new
    // data, so ten bytes of 'q' stay between them.
    for (size_t i = 0; i < 80; ++i) covers.push_back({(i * 7919 * 97) % (oldData.size() - 5000), i * 5010, 5000});
    Bytes newData(80 * 5010, 'q');  // compressible literal bytes, so that every section is compressed
    // Every 77th byte differs by one, which gives the code section content; an empty section could
    // not count as compressed.
    for (const kavren_TCover& c : covers)
        for (size_t i = 0; i < c.length; ++i) newData[c.newPos + i] = oldData[c.oldPos + i] + (i % 77 == 0);
    CompressedDiffOptions opt;
    opt.typeName = "lzma2";
    opt.compress = lzma2Compress;
    const Bytes diff = makeCompressedDiff(oldData, newData, covers, opt);
    MemInput in(diff);
    kavren_compressedDiffInfo info;
    ASSERT_TRUE(getCompressedDiffInfo(&info, &in.stream));
    // All four sections must be compressed, or the runs below would not take each of them through
    // the decoder.
    EXPECT_EQ(info.compressedCount, 4);
    kavren_TDecompress* plugin = lzma2DecompressPlugin_forVerify();
    for (size_t cacheSize : {(size_t)0, (size_t)1584, kCheckBlock}) {
        Bytes out;
        EXPECT_TRUE(patchCompressed(oldData, diff, out, plugin, cacheSize)) << cacheSize;
        EXPECT_TRUE(out == newData);
    }
    // Cut inside the last compressed section, with the header's sizes kept: the decoder runs dry.
    kavren_TDiffZHead head;
    ASSERT_TRUE(read_diffz_head(&info, &head, &in.stream));
    Bytes cut = diff;
    cut.resize(cut.size() - 4);
    Bytes header = bytesOf("MORDU13&lzma2");
    header.push_back(0);
    // The header is rebuilt with the last stored size lowered by 4 to match the cut. With the old
    // value the diff would be shorter than its header declares, and it could fail on that before
    // the decoder runs out of input.
    for (kavren_StreamPos_t v : {info.newDataSize, info.oldDataSize, head.coverCount, head.coversSize,
                                 head.coversStoredSize, head.rleCtrlSize, head.rleCtrlStoredSize, head.rleCodeSize,
                                 head.rleCodeStoredSize, head.newDataDiffSize, head.newDataDiffStoredSize - 4})
        packUInt(header, v);
    Bytes starved = header;
    // The body is taken from headEndPos of the original, since the rebuilt header may differ in
    // length if the lowered size packs into fewer bytes.
    starved.insert(starved.end(), cut.begin() + head.headEndPos, cut.end());
    for (size_t cacheSize : {(size_t)0, kCheckBlock}) {
        Bytes out;
        EXPECT_FALSE(patchCompressed(oldData, starved, out, plugin, cacheSize));
    }
}

}  // namespace
