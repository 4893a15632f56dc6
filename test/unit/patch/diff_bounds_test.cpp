// The bounds on what a diff can declare and read for its output: at the bound a diff passes, one
// past it is refused with its reason, and the most expensive diffs a conforming writer can make
// still patch.
#include <gtest/gtest.h>

#include "patch/diff_bounds.h"
#include "patch_test_support.h"

using namespace patch_test;

namespace {

kavren_singleCompressedDiffInfo singleInfo(kavren_StreamPos_t newSize, kavren_StreamPos_t oldSize,
                                           kavren_StreamPos_t coverCount, kavren_StreamPos_t payloadSize) {
    kavren_singleCompressedDiffInfo info{};
    info.newDataSize = newSize;
    info.oldDataSize = oldSize;
    info.coverCount = coverCount;
    info.stepMemSize = 4096;
    info.uncompressedSize = payloadSize;
    return info;
}

std::string boundsReason(const kavren_singleCompressedDiffInfo& info) {
    kavren_TPatchReason reason = kavren_kPatchOk;
    checkSingleCompressedDiffBounds(&info, &reason);
    return kavren_patchReasonName(reason);
}

TEST(DiffBounds, SingleDiffHeaderAtAndPastTheBounds) {
    const kavren_StreamPos_t n = 100000, old = 5000000;
    // Per cover: two step sizes of at most 4096 (2 bytes each), the old delta (4 bytes with its sign
    // bit), the new delta and the length (3 bytes each), and the code's closing count.
    const kavren_singleCompressedDiffInfo probe = singleInfo(n, old, n + 1, 0);
    EXPECT_EQ(kavren_singleDiff_bytesPerCover(probe), 2u * 2 + 4 + 2 * 3 + 1);
    const kavren_StreamPos_t bound = 3 * n + (n + 1) * kavren_singleDiff_bytesPerCover(probe) + 65536;
    EXPECT_EQ(boundsReason(singleInfo(n, old, n + 1, bound)), "ok");
    EXPECT_EQ(boundsReason(singleInfo(n, old, n + 1, bound + 1)), "payload_exceeds_output");
    EXPECT_EQ(boundsReason(singleInfo(n, old, n + 2, 10)), "cover_count_exceeds_output");
    // Sizes near 2^64 saturate instead of wrapping.
    EXPECT_EQ(boundsReason(singleInfo(~0ull, ~0ull, ~0ull, ~0ull)), "ok");
    EXPECT_EQ(boundsReason(singleInfo(0, 0, 1, 65536 + 3 + 3 + 1)), "ok");
}

// A single compressed diff whose steps each hold one cover of one byte and whose RLE0 code spends
// three bytes on every covered byte (a zero count of 0, a literal count of 1, the byte): all legal,
// and as large a payload per new byte as any conforming writer can make.
Bytes costliestSingleDiff(const Bytes& oldData, const Bytes& newData, size_t emptySteps) {
    Bytes payload, coverBytes;
    for (size_t i = 0; i < emptySteps; ++i) append(payload, Bytes{0x00, 0x00});
    kavren_StreamPos_t lastOldEnd = 0, lastNewEnd = 0;
    for (size_t i = 0; i < newData.size(); ++i) {
        Bytes cover;
        packCover(cover, {(i * 7919) % oldData.size(), i, 1}, lastOldEnd, lastNewEnd);
        const Bytes rle = {0x00, 0x01, (kavren_byte)(newData[i] - oldData[lastOldEnd - 1])};
        packUInt(payload, cover.size());
        packUInt(payload, rle.size());
        append(payload, cover);
        append(payload, rle);
    }
    Bytes diff = bytesOf("MORDUSF20&");
    diff.push_back(0);
    for (kavren_StreamPos_t v :
         {(kavren_StreamPos_t)newData.size(), (kavren_StreamPos_t)oldData.size(), (kavren_StreamPos_t)newData.size(),
          (kavren_StreamPos_t)16, (kavren_StreamPos_t)payload.size(), (kavren_StreamPos_t)0})
        packUInt(diff, v);
    append(diff, payload);
    return diff;
}

kavren_TPatchReason patchSingle(const Bytes& oldData, const Bytes& diff, Bytes* out_new, size_t newSize) {
    MemInput oldIn(oldData), diffIn(diff);
    MemOutput out(newSize);
    TestListener listener(16384);
    kavren_TPatchReason reason = kavren_kPatchOk;
    patch_single_stream(&listener, &out.stream, &oldIn.stream, &diffIn.stream, 0, nullptr, 1, &reason);
    *out_new = out.bytes;
    return reason;
}

TEST(DiffBounds, TheCostliestConformingSingleDiffsPatch) {
    const Bytes oldData = randomBytes(300000, 1);
    const Bytes newData = randomBytes(20000, 2);
    Bytes patched;
    for (size_t emptySteps : {(size_t)0, (size_t)1000}) {  // a few steps without covers are legal too
        SCOPED_TRACE(emptySteps);
        EXPECT_EQ(patchSingle(oldData, costliestSingleDiff(oldData, newData, emptySteps), &patched, newData.size()),
                  kavren_kPatchOk);
        EXPECT_TRUE(patched == newData);
    }
}

TEST(DiffBounds, APayloadOutgrowingItsOutputIsRefusedWhilePatching) {
    // Declared as the header allows (many covers), but the payload only ever brings empty steps.
    const kavren_StreamPos_t n = 1000000;
    Bytes payload(200000, 0x00);
    Bytes diff = bytesOf("MORDUSF20&");
    diff.push_back(0);
    for (kavren_StreamPos_t v : {n, (kavren_StreamPos_t)0, n + 1, (kavren_StreamPos_t)4,
                                 (kavren_StreamPos_t)payload.size(), (kavren_StreamPos_t)0})
        packUInt(diff, v);
    append(diff, payload);
    Bytes patched;
    EXPECT_STREQ(kavren_patchReasonName(patchSingle({}, diff, &patched, n)), "payload_outgrows_output");
}

// The reason patch_decompress gives for a compressed diff with these declared sizes; the sections
// are filler, so a diff within the bounds fails later, for another reason.
std::string compressedReason(kavren_StreamPos_t n, kavren_StreamPos_t coverCount, kavren_StreamPos_t coversSize,
                             kavren_StreamPos_t ctrlSize, kavren_StreamPos_t codeSize,
                             kavren_StreamPos_t newBytesSize) {
    Bytes diff = bytesOf("MORDU13&");
    diff.push_back(0);
    for (kavren_StreamPos_t v : {n, (kavren_StreamPos_t)0, coverCount}) packUInt(diff, v);
    for (kavren_StreamPos_t size : {coversSize, ctrlSize, codeSize, newBytesSize}) {
        packUInt(diff, size);
        packUInt(diff, 0);
    }
    diff.resize(diff.size() + coversSize + ctrlSize + codeSize + newBytesSize, 0x00);
    MemInput oldIn(Bytes{}), diffIn(diff);
    MemOutput out(n);
    kavren_TPatchReason reason = kavren_kPatchOk;
    patch_decompress(&out.stream, &oldIn.stream, &diffIn.stream, nullptr, &reason);
    return kavren_patchReasonName(reason);
}

TEST(DiffBounds, CompressedDiffSectionsAtAndPastTheBounds) {
    const kavren_StreamPos_t n = 1000, c = 10;
    const kavren_StreamPos_t coversBound = c * (1 + 2 * 2);  // old size 0: a one-byte old delta
    EXPECT_NE(compressedReason(n, c, coversBound, n, n, n), "payload_exceeds_output");
    EXPECT_EQ(compressedReason(n, c, coversBound + 1, n, n, n), "payload_exceeds_output");
    EXPECT_EQ(compressedReason(n, c, coversBound, n + 1, n, n), "payload_exceeds_output");
    EXPECT_EQ(compressedReason(n, c, coversBound, n, n + 1, n), "payload_exceeds_output");
    EXPECT_EQ(compressedReason(n, c, coversBound, n, n, n + 1), "payload_exceeds_output");
    EXPECT_EQ(compressedReason(n, n + 2, 0, 0, 0, 0), "cover_count_exceeds_output");
}

TEST(DiffBounds, ACompressedDiffMayCloseWithOneZeroLengthCoverOnly) {
    const Bytes oldData = randomBytes(100, 3);
    Bytes newData(oldData.begin(), oldData.begin() + 40);
    for (const bool isClosing : {true, false}) {
        const std::vector<kavren_TCover> covers = isClosing ? std::vector<kavren_TCover>{{0, 0, 40}, {40, 40, 0}}
                                                            : std::vector<kavren_TCover>{{0, 0, 0}, {0, 0, 40}};
        const Bytes diff = makeCompressedDiff(oldData, newData, covers);
        MemInput oldIn(oldData), diffIn(diff);
        MemOutput out(newData.size());
        kavren_TPatchReason reason = kavren_kPatchOk;
        EXPECT_EQ(patch_decompress(&out.stream, &oldIn.stream, &diffIn.stream, nullptr, &reason), isClosing);
        EXPECT_STREQ(kavren_patchReasonName(reason), isClosing ? "ok" : "empty_cover_not_last");
    }
}

}  // namespace
