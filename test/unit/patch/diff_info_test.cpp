// Header readers of both formats: the example headers decode to their fields, and every rule a
// header must follow is enforced.
#include <gtest/gtest.h>

#include "patch/diff_info.h"
#include "patch_test_support.h"

using namespace patch_test;

namespace {

// The compressed diff of ABCDEFGH to ABCDxyEFGH with covers (0,0,4) and (4,6,4), no compressor.
Bytes exampleCompressedDiff() {
    // The magic takes 8 bytes, the empty type name one 0 byte, and the eleven sizes one byte each,
    // so the sections start at 8 + 1 + 11 = 20, the expected headEndPos.
    Bytes d = bytesOf("MORDU13&");
    // After the type's 0 byte come new size 10, old size 8 and cover count 2, then a plain size
    // and a stored size for each section: 6/0, 1/0, 0/0 and 2/0. A stored size of 0 marks a
    // section that is not compressed.
    append(d, {0x00, 0x0A, 0x08, 0x02, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00});
    // Positions are relative to the end of the previous cover: for (4,6,4) the old delta is 4 - 4
    // = 0 and the new gap is 6 - 4 = 2, which gives 00 02 04.
    append(d, {0x00, 0x00, 0x04, 0x00, 0x02, 0x04});  // covers
    // The run length is stored minus one, so 9 stands for ten.
    append(d, {0x09});                                // control: ten zero bytes
    append(d, bytesOf("xy"));                         // new bytes
    return d;
}

TEST(PatchDiffInfo, CompressedDiffExampleHeader) {
    const Bytes diff = exampleCompressedDiff();
    MemInput in(diff);
    kavren_compressedDiffInfo info;
    kavren_TDiffZHead head;
    ASSERT_TRUE(read_diffz_head(&info, &head, &in.stream));
    EXPECT_EQ(info.newDataSize, 10u);
    EXPECT_EQ(info.oldDataSize, 8u);
    EXPECT_EQ(info.compressedCount, 0);
    EXPECT_STREQ(info.compressType, "");
    EXPECT_EQ(head.coverCount, 2u);
    EXPECT_EQ(head.coversSize, 6u);
    EXPECT_EQ(head.rleCtrlSize, 1u);
    EXPECT_EQ(head.rleCodeSize, 0u);
    EXPECT_EQ(head.newDataDiffSize, 2u);
    EXPECT_EQ(head.headEndPos, 20u);
    // The test writer produces the same bytes.
    EXPECT_EQ(makeCompressedDiff(bytesOf("ABCDEFGH"), bytesOf("ABCDxyEFGH"), {{0, 0, 4}, {4, 6, 4}}), diff);
}

TEST(PatchDiffInfo, CompressedDiffCountsCompressedSections) {
    CompressedDiffOptions opt;
    opt.typeName = "xor";
    // Only the covers section is 6 bytes long (the others are 1, 0 and 2), so the callback
    // declines the rest and exactly one section counts as compressed.
    opt.compress = [](const Bytes& plain, Bytes& out) { return plain.size() == 6 && XorPlugin::compress(plain, out); };
    const Bytes diff = makeCompressedDiff(bytesOf("ABCDEFGH"), bytesOf("ABCDxyEFGH"), {{0, 0, 4}, {4, 6, 4}}, opt);
    MemInput in(diff);
    kavren_compressedDiffInfo info;
    ASSERT_TRUE(getCompressedDiffInfo(&info, &in.stream));
    EXPECT_EQ(info.compressedCount, 1);
    EXPECT_STREQ(info.compressType, "xor");
}

TEST(PatchDiffInfo, CompressedDiffMalformedHeadersFail) {
    Bytes noTerminator = bytesOf("MORDU13&lzma2");
    Bytes truncatedSizes = exampleCompressedDiff();
    // Magic, type terminator and ten of the eleven sizes remain: 19 bytes of a 20-byte header.
    truncatedSizes.resize(8 + 1 + 10);  // the last stored size is missing
    // The terminator and eleven zero sizes follow the long name, so the header is complete and the
    // length of the name is what has to be rejected.
    Bytes longType = bytesOf("MORDU13&" + std::string(264, 'a'));
    longType.push_back(0);
    append(longType, Bytes(11, 0));
    const Bytes cases[] = {
        bytesOf("MORDU13"),
        bytesOf("MORDU12&"),
        bytesOf("MORDUSF20&"),
        bytesOf("MORDU13" + std::string(300, 'x')),
        noTerminator,
        truncatedSizes,
        longType,
    };
    for (const Bytes& diff : cases) {
        MemInput in(diff);
        kavren_compressedDiffInfo info;
        EXPECT_FALSE(getCompressedDiffInfo(&info, &in.stream)) << std::string(diff.begin(), diff.end());
    }
}

// The single compressed diff of ABCDEFGH to ABCDxyEFGH with covers (0,0,4) and (4,6,4), one step.
Bytes exampleSingleDiff() {
    // The magic is 10 bytes; the type's 0 byte and six one-byte numbers follow, so the body starts
    // at 10 + 1 + 6 = 17.
    Bytes d = bytesOf("MORDUSF20&");
    // The body is 2 + 6 + 1 + 2 = 11 bytes, the uncompressedSize 0B: the step's two sizes (6 and
    // 1), the covers, one control byte and the new bytes. stepMemSize 7 is the sum of the covers
    // and the control byte.
    append(d, {0x00, 0x0A, 0x08, 0x02, 0x07, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x00, 0x04, 0x00, 0x02, 0x04, 0x08, 0x78,
               0x79});
    return d;
}

TEST(PatchDiffInfo, SingleDiffExampleHeader) {
    const Bytes diff = exampleSingleDiff();
    MemInput in(diff);
    kavren_singleCompressedDiffInfo info;
    ASSERT_TRUE(getSingleCompressedDiffInfo(&info, &in.stream, 0));
    EXPECT_EQ(info.newDataSize, 10u);
    EXPECT_EQ(info.oldDataSize, 8u);
    EXPECT_EQ(info.coverCount, 2u);
    EXPECT_EQ(info.stepMemSize, 7u);
    EXPECT_EQ(info.uncompressedSize, 11u);
    EXPECT_EQ(info.compressedSize, 0u);
    EXPECT_EQ(info.diffDataPos, 17u);
    EXPECT_STREQ(info.compressType, "");
    EXPECT_EQ(makeSingleDiff(bytesOf("ABCDEFGH"), bytesOf("ABCDxyEFGH"), {{0, 0, 4}, {4, 6, 4}}), diff);
}

TEST(PatchDiffInfo, SingleDiffHeaderAtAnOffset) {
    Bytes stream = bytesOf("prefix");
    append(stream, exampleSingleDiff());
    MemInput in(stream);
    kavren_singleCompressedDiffInfo info;
    // diffDataPos counts from the start of the diff, not of the stream: it stays 17 although the
    // body lies at 6 + 17 = 23.
    ASSERT_TRUE(getSingleCompressedDiffInfo(&info, &in.stream, 6));
    EXPECT_EQ(info.diffDataPos, 17u);
    // A start position beyond the end of the stream has to be refused rather than read.
    EXPECT_FALSE(getSingleCompressedDiffInfo(&info, &in.stream, stream.size() + 1));
}

// A header with the given sizes and a fixed-width compressed size field.
Bytes singleHeader(kavren_StreamPos_t newSize, kavren_StreamPos_t stepMemSize, kavren_StreamPos_t uncompressedSize,
                   const Bytes& compressedSizeField, const std::string& magic = "MORDUSF20") {
    // Old size 0 and cover count 1 are fixed. The compressed size is appended as raw bytes, which
    // lets a case leave it out or encode it in an unusual way.
    Bytes d = bytesOf(magic + "&lzma2");
    d.push_back(0);
    packUInt(d, newSize);
    packUInt(d, 0);
    packUInt(d, 1);
    packUInt(d, stepMemSize);
    packUInt(d, uncompressedSize);
    append(d, compressedSizeField);
    return d;
}

TEST(PatchDiffInfo, SingleDiffSizeRules) {
    const kavren_StreamPos_t k4M = 4194304;
    struct Case {
        const char* name;
        Bytes header;
        bool isValid;
    };
    // stepMemSize may exceed neither newDataSize + 4 MiB nor uncompressedSize + 4 MiB. The third
    // case stays under the first limit (1000 + 4 MiB) and breaks just the second. With sizes near
    // 2^64 those sums would wrap around, yet the header must be accepted. The overlong number
    // carries 1 + 10 * 7 = 71 bits, more than a 64-bit position holds.
    const Case cases[] = {
        {"stepMemSize at newDataSize + 4 MiB", singleHeader(10, 10 + k4M, 100, {0x00}), true},
        {"stepMemSize one above newDataSize + 4 MiB", singleHeader(10, 10 + k4M + 1, 100, {0x00}), false},
        {"stepMemSize one above uncompressedSize + 4 MiB", singleHeader(1000, 100 + k4M + 1, 100, {0x00}), false},
        {"stepMemSize with sizes near 2^64",
         singleHeader(kavren_kNullStreamPos, kavren_kNullStreamPos, kavren_kNullStreamPos, {0x00}), true},
        {"compressedSize above uncompressedSize", singleHeader(10, 0, 99, {0x64}), false},
        {"compressedSize written 80 80 64 reads as 100", singleHeader(10, 0, 100, {0x80, 0x80, 0x64}), true},
        {"magic lacking its last byte", singleHeader(10, 0, 0, {0x00}, "MORDUSF2"), false},
        {"magic with one byte more", singleHeader(10, 0, 0, {0x00}, "MORDUSF200"), false},
        {"magic with a 0 byte inside", singleHeader(10, 0, 0, {0x00}, std::string("MORDUSF20\0x", 11)), false},
        {"compressed size missing", singleHeader(10, 0, 0, {}), false},
        {"overlong compressed size",
         singleHeader(10, 0, 0, {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemInput in(c.header);
        kavren_singleCompressedDiffInfo info;
        EXPECT_EQ(getSingleCompressedDiffInfo(&info, &in.stream, 0), c.isValid ? kavren_TRUE : kavren_FALSE);
        // Among the valid cases only 80 80 64 ends in 0x64: two leading groups of zero bits, then
        // 0x64 = 100.
        if (c.isValid && c.header.back() == 0x64) {
            EXPECT_EQ(info.compressedSize, 100u);
        }
    }
}

TEST(PatchDiffInfo, SingleDiffWithoutSeparatorInFirst264Bytes) {
    // Without a '&' there is no end of the magic to find, and the search must give up instead of
    // running on through the stream.
    const Bytes diff = bytesOf(std::string(300, 'M'));
    MemInput in(diff);
    kavren_singleCompressedDiffInfo info;
    EXPECT_FALSE(getSingleCompressedDiffInfo(&info, &in.stream, 0));
    const Bytes empty;
    MemInput none(empty);
    EXPECT_FALSE(getSingleCompressedDiffInfo(&info, &none.stream, 0));
}

}  // namespace
