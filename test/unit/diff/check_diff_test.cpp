// Verification of fresh diffs: good diffs verify in every variant, and a diff that does not
// reproduce the new data fails with the comparing stream's and the patcher's lines on stderr.
#include <gtest/gtest.h>

#include "diff/check_diff.h"
#include "patch_test_support.h"

using namespace patch_test;

namespace {

const Bytes kOld = bytesOf("ABCDEFGH");
const Bytes kNew = bytesOf("ABCDxyEFGH");
// Triples of old position, new position and length: "ABCD" stays at 0 and "EFGH" moves from 4 to
// 6. The "xy" at new positions 4 and 5 is in no cover, so the diff itself must carry it.
const std::vector<kavren_TCover> kCovers = {{0, 0, 4}, {4, 6, 4}};

// Captured stderr is compared with these lines as a whole, so a change to the printed text of one
// of these checks has to be repeated here.
const char kSingleLine[] = "check patch_single_stream(&listener,&out_newData,oldData,diff,0,0,threadNum) error!\n";
const char kCompressedLine[] =
    "check patch_decompress_with_cache(&out_newData,oldData,compressed_diff,decompressPlugin, "
    "_cache.data()+kACacheBufSize,_cache.data_end()) error!\n";
const char kMemcmpLine[] = "check 0==memcmp(data,self->buf,readLen) error!\n";
const char kFinishLine[] = "check out_newData.isWriteFinish() error!\n";

// Takes the new data before the old, the reverse of makeSingleDiff and makeCompressedDiff; swapped
// arguments would still compile.
bool checkSingle(const Bytes& newData, const Bytes& oldData, const Bytes& diff, kavren_TDecompress* plugin = nullptr) {
    return check_single_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                        oldData.data() + oldData.size(), diff.data(), diff.data() + diff.size(), plugin,
                                        1);
}

bool checkCompressed(const Bytes& newData, const Bytes& oldData, const Bytes& diff,
                     kavren_TDecompress* plugin = nullptr) {
    return check_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                 oldData.data() + oldData.size(), diff.data(), diff.data() + diff.size(), plugin);
}

TEST(CheckDiff, GoodDiffsVerifyInEveryVariant) {
    const Bytes single = makeSingleDiff(kOld, kNew, kCovers);
    const Bytes compressed = makeCompressedDiff(kOld, kNew, kCovers);
    // Capturing starts before the first check because success must also be silent, which the last
    // line of the test asserts for all the variants together.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(checkSingle(kNew, kOld, single));
    // newIn serves three checks and the other inputs up to two, with nothing reset in between.
    MemInput newIn(kNew), oldIn(kOld), singleIn(single), compressedIn(compressed);
    EXPECT_TRUE(check_single_compressed_diff(&newIn.stream, &oldIn.stream, &singleIn.stream, nullptr, 1));
    // The mixed variant: new data and diff as streams, old data in memory.
    EXPECT_TRUE(check_single_compressed_diff(&newIn.stream, kOld.data(), kOld.data() + kOld.size(), &singleIn.stream,
                                             nullptr, 1));
    EXPECT_TRUE(checkCompressed(kNew, kOld, compressed));
    EXPECT_TRUE(check_compressed_diff(&newIn.stream, &oldIn.stream, &compressedIn.stream, nullptr));
    // data() of an empty vector may be null, so these two checks also cover empty ranges whose
    // ends are both null.
    const Bytes empty;
    EXPECT_TRUE(checkSingle(empty, empty, makeSingleDiff(empty, empty, {})));
    EXPECT_TRUE(checkCompressed(empty, empty, makeCompressedDiff(empty, empty, {})));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CheckDiff, PluginIsOfferedOnlyToADiffThatNamesACompressionType) {
    XorPlugin xorPlugin;
    SingleDiffOptions opt;
    opt.compress = XorPlugin::compress;
    opt.typeName = "xor";
    EXPECT_TRUE(checkSingle(kNew, kOld, makeSingleDiff(kOld, kNew, kCovers, opt), &xorPlugin.plugin));
    opt.typeName = "";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkSingle(kNew, kOld, makeSingleDiff(kOld, kNew, kCovers, opt), &xorPlugin.plugin));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kSingleLine);
    // Checked after both the accepted and the refused diff, so a failing patch must clean up as
    // well.
    EXPECT_EQ(XorPlugin::s_live, 0);
}

TEST(CheckDiff, WrongOutputIsReportedWithBothLines) {
    Bytes wrongNew = kNew;
    // The diff is good and the expected data is wrong: 'y' at index 5 becomes 'Y'. The length
    // stays 10, so only the comparison of contents can fail.
    wrongNew[5] = 'Y';
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkSingle(wrongNew, kOld, makeSingleDiff(kOld, kNew, kCovers)));
    // The order is part of the test: the comparing stream prints its line when it refuses the
    // write, and the patch call that fails because of it prints the second.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kMemcmpLine) + kSingleLine);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkCompressed(wrongNew, kOld, makeCompressedDiff(kOld, kNew, kCovers)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kMemcmpLine) + kCompressedLine);
}

TEST(CheckDiff, DiffOfOnlyAPrefixOfTheNewData) {
    Bytes longerNew = kNew;
    // The expected data is now 11 bytes long while the diff makes 10, and those 10 all match, so
    // no memcmp line may appear.
    longerNew.push_back('Z');
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkSingle(longerNew, kOld, makeSingleDiff(kOld, kNew, kCovers)));
    // The single-stream patch itself succeeds here, and only the isWriteFinish check after it
    // notices the missing byte.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kFinishLine);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkCompressed(longerNew, kOld, makeCompressedDiff(kOld, kNew, kCovers)));
    // In this format the patch call already fails, so its own line is printed and the finish
    // check's is not.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kCompressedLine);
}

TEST(CheckDiff, ComparingStreamRefusesWhatAPatcherMustNotDo) {
    const Bytes newData = randomBytes(2000, 1);
    MemInput newIn(newData);
    // A write of 1000 bytes needs at least four comparisons with this buffer.
    Bytes buf(300);  // smaller than the writes: compared piece by piece
    _TCheckOutNewDataStream out(&newIn.stream, buf.data(), buf.size());
    struct Case {
        const char* line;
        std::function<bool()> call;
    };
    kavren_byte back[10];
    // The cases share one stream and run in table order, each relying on the position the earlier
    // ones left. After the first, 1000 bytes are written: a write at 999 is refused, a read of 990
    // to 1000 works, and one of 995 to 1005 goes past the end. Refused calls must leave the
    // position at 1000 for the writes that follow.
    const Case cases[] = {
        {"", [&] { return out.write(&out, 0, newData.data(), newData.data() + 1000) != 0; }},
        {"check self->writedLen==writeToPos error!\n",
         [&] { return out.write(&out, 999, newData.data() + 999, newData.data() + 1001) != 0; }},
        {"", [&] { return out.read_writed(&out, 990, back, back + 10) != 0 && memcmp(back, &newData[990], 10) == 0; }},
        {"check readFromPos<=self->writedLen error!\n", [&] { return out.read_writed(&out, 1001, back, back) != 0; }},
        {"check (kavren_size_t)(out_data_end-out_data)<=(kavren_StreamPos_t)(self->writedLen-readFromPos) error!\n",
         [&] { return out.read_writed(&out, 995, back, back + 10) != 0; }},
        {"", [&] { return out.write(&out, 1000, newData.data() + 1000, newData.data() + 1000) != 0; }},
        {"",
         [&] {
             // Brings the total to 2000, the stream's size, so isWriteFinish must now be true; the
             // next case is then one byte too many.
             return out.write(&out, 1000, newData.data() + 1000, newData.data() + 2000) != 0 && out.isWriteFinish();
         }},
        {"check self->writedLen<=self->streamSize error!\n",
         [&] { return out.write(&out, 2000, newData.data(), newData.data() + 1) != 0; }},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // An empty line stands for a call that must succeed, so one field gives both the expected
        // answer and the expected output.
        EXPECT_EQ(c.call(), c.line[0] == '\0');
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
    // A fresh stream is needed because the first one is already full; it starts again at position
    // 0.
    _TCheckOutNewDataStream other(&newIn.stream, buf.data(), buf.size());
    Bytes changed(newData.begin(), newData.begin() + 700);
    // With at most 300 bytes compared at a time, the first two pieces reach no further than 600,
    // so the change at 650 is found only if the later pieces are compared too.
    changed[650] ^= 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(other.write(&other, 0, changed.data(), changed.data() + changed.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kMemcmpLine);
}

}  // namespace
