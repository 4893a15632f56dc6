// File streams: reads, writes, limits, the seekable-output rule, read-back, error reporting; and
// the path utilities.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "file_for_patch.h"
#include "temp_dir.h"

namespace {

// Builds the exact text expected on stderr for errno value e. Tests compare a whole capture with
// it, so an extra or repeated line fails them too; two expected errors are joined in the order
// they occur.
std::string errorLine(int e) {
    return "call import system api error! errno: " + std::to_string(e) + ", errmsg: " + strerror(e) + ".\n";
}

// The i / 251 term breaks the 256-byte period that i * 13 alone would have: byte 0 is 0, while
// byte 256 is 3328 + 1, which is 1 modulo 256. A transfer displaced by 256 bytes therefore shows
// up as a mismatch.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = (char)(i * 13 + i / 251);
    return s;
}

// Clears out to length zero bytes before the call, so nothing from an earlier read can pass for a
// fresh result. A length of 0 passes an empty range, and the stream's own result is returned
// unchanged.
kavren_BOOL readAt(const kavren_TStreamInput* s, kavren_StreamPos_t pos, std::string& out, size_t length) {
    out.assign(length, '\0');
    kavren_byte* p = (kavren_byte*)&out[0];
    return s->read(s, pos, p, p + length);
}
kavren_BOOL writeAt(const kavren_TStreamOutput* s, kavren_StreamPos_t pos, const std::string& data) {
    const kavren_byte* p = (const kavren_byte*)data.data();
    return s->write(s, pos, p, p + data.size());
}
// Goes through the output's read_writed callback, which also moves the output's position; a
// non-seekable output takes no further write after it.
kavren_BOOL readBack(const kavren_TStreamOutput* s, kavren_StreamPos_t pos, std::string& out, size_t length) {
    out.assign(length, '\0');
    kavren_byte* p = (kavren_byte*)&out[0];
    return s->read_writed(s, pos, p, p + length);
}

// Both records are initialised before each test, so TearDown can close them whether the test
// opened them, closed them itself or stopped early at a failed ASSERT. The files are closed before
// dir is destroyed.
class FileStreams : public testing::Test {
protected:
    void SetUp() override {
        kavren_TFileStreamInput_init(&in);
        kavren_TFileStreamOutput_init(&out);
    }
    void TearDown() override {
        kavren_TFileStreamInput_close(&in);
        kavren_TFileStreamOutput_close(&out);
    }
    TempDir dir;
    kavren_TFileStreamInput in;
    kavren_TFileStreamOutput out;
};

TEST_F(FileStreams, InputReadsAnyRangeAndHonoursTheOffset) {
    const std::string content = pattern(1000);
    writeFile(dir.file("a"), content);
    ASSERT_TRUE(kavren_TFileStreamInput_open(&in, dir.file("a").c_str()));
    EXPECT_EQ(in.base.streamSize, 1000u);
    std::string got;
    // Starts with the last 100 bytes, ending exactly at the stream's size, and then goes back to
    // 3, so both reads need a seek.
    ASSERT_TRUE(readAt(&in.base, 900, got, 100));
    EXPECT_EQ(got, content.substr(900));
    ASSERT_TRUE(readAt(&in.base, 3, got, 10));
    EXPECT_EQ(got, content.substr(3, 10));

    // Position 0 of the stream now means byte 200 of the file, and the size shrinks to 1000 - 200
    // = 800.
    ASSERT_TRUE(kavren_TFileStreamInput_setOffset(&in, 200));
    EXPECT_EQ(in.base.streamSize, 800u);
    ASSERT_TRUE(readAt(&in.base, 0, got, 800));
    EXPECT_EQ(got, content.substr(200));
    testing::internal::CaptureStderr();
    // 1 + 800 is one byte past the stream's end. The offset of 801 below would still lie inside
    // the 1000-byte file, so its refusal shows that the limit is the current 800-byte size. Both
    // failures are EFBIG and share one printed line.
    EXPECT_FALSE(readAt(&in.base, 1, got, 800));
    EXPECT_FALSE(kavren_TFileStreamInput_setOffset(&in, 801));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), errorLine(EFBIG));
    EXPECT_EQ(in.base.streamSize, 800u);

    EXPECT_TRUE(kavren_TFileStreamInput_close(&in));
    EXPECT_EQ(in.m_file, nullptr);
    // Closing a closed record succeeds, which TearDown relies on.
    EXPECT_TRUE(kavren_TFileStreamInput_close(&in));
}

TEST_F(FileStreams, ErrorsArePrintedOncePerDistinctErrorAndTheFirstIsKept) {
    writeFile(dir.file("a"), "0123456789");
    ASSERT_TRUE(kavren_TFileStreamInput_open(&in, dir.file("a").c_str()));
    std::string got;
    testing::internal::CaptureStderr();
    // An empty read succeeds even at 11, past the end of a 10-byte file, and must print nothing.
    EXPECT_TRUE(readAt(&in.base, 11, got, 0));
    EXPECT_FALSE(readAt(&in.base, 10, got, 1));
    // errno is saved at once, since the calls that follow may change it.
    const int readErrno = errno;
    EXPECT_FALSE(readAt(&in.base, 10, got, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), errorLine(EFBIG));
    EXPECT_EQ(in.m_errorCode, EFBIG);
    EXPECT_EQ(readErrno, EFBIG);

    ASSERT_TRUE(kavren_TFileStreamOutput_open(&out, dir.file("b").c_str(), 4));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeAt(&out.base, 0, "12345"));  // EFBIG
    // The refused write moved nothing, so the output still expects position 0 and 1 is out of
    // order.
    EXPECT_FALSE(writeAt(&out.base, 1, "1"));      // ERANGE: a different error is printed too
    // The same error as the first one, which the record still holds, so no third line is expected.
    EXPECT_FALSE(writeAt(&out.base, 0, "12345"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), errorLine(EFBIG) + errorLine(ERANGE));
    EXPECT_EQ(out.m_errorCode, EFBIG);
}

TEST_F(FileStreams, AdjacentReadsDoNotSeek) {
    const std::string content = pattern(100);
    writeFile(dir.file("a"), content);
    ASSERT_TRUE(kavren_TFileStreamInput_open(&in, dir.file("a").c_str()));
    std::string got;
    ASSERT_TRUE(readAt(&in.base, 40, got, 10));
    // Move the file position behind the stream's back: only a read that seeks would notice.
    ASSERT_EQ(fseeko(in.m_file, 0, SEEK_SET), 0);
    // The previous read ended at 50, so the record believes it is already there. Getting file
    // bytes 0 to 9 instead of 50 to 59 proves that no seek took place.
    ASSERT_TRUE(readAt(&in.base, 50, got, 10));
    EXPECT_EQ(got, content.substr(0, 10));
    ASSERT_TRUE(readAt(&in.base, 70, got, 10));  // not adjacent: seeks
    EXPECT_EQ(got, content.substr(70, 10));
    EXPECT_EQ(in.m_curPos, 80u);
}

TEST_F(FileStreams, OpenFailuresLeaveTheRecordClosed) {
    struct Case {
        const char* name;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"missing file", dir.file("missing"), ENOENT},
        {"directory", dir.path(), EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh records for each case, so the error codes checked below come from this case alone.
        kavren_TFileStreamInput input;
        kavren_TFileStreamInput_init(&input);
        kavren_TFileStreamOutput output;
        kavren_TFileStreamOutput_init(&output);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(kavren_TFileStreamInput_open(&input, c.path.c_str()));
        // Uses reopen because it needs an existing file; open would create the missing one.
        EXPECT_FALSE(kavren_TFileStreamOutput_reopen(&output, c.path.c_str(), kavren_kNullStreamPos));
        // The same error appears twice because repeats are suppressed per record, and two records
        // failed here.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), errorLine(c.error) + errorLine(c.error));
        EXPECT_EQ(input.m_file, nullptr);
        EXPECT_EQ(input.m_errorCode, c.error);
        EXPECT_EQ(output.m_file, nullptr);
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kavren_TFileStreamOutput_open(&out, dir.file("no/such/dir").c_str(), kavren_kNullStreamPos));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), errorLine(ENOENT));
    EXPECT_EQ(out.m_file, nullptr);
}

TEST_F(FileStreams, OutputWithoutSeekingTakesOnlyContiguousWrites) {
    ASSERT_TRUE(kavren_TFileStreamOutput_open(&out, dir.file("o").c_str(), kavren_kNullStreamPos));
    EXPECT_EQ(out.base.streamSize, kavren_kNullStreamPos);
    EXPECT_TRUE(writeAt(&out.base, 0, "abc"));
    EXPECT_TRUE(writeAt(&out.base, 3, "def"));
    // An empty write at the current end is accepted and leaves the length at 6.
    EXPECT_TRUE(writeAt(&out.base, 6, ""));
    testing::internal::CaptureStderr();
    // With 6 bytes written, 0 lies behind the end and 7 would leave a gap; both give ERANGE,
    // printed once.
    EXPECT_FALSE(writeAt(&out.base, 0, "x"));
    EXPECT_FALSE(writeAt(&out.base, 7, "x"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), errorLine(ERANGE));

    std::string got;
    ASSERT_TRUE(readBack(&out.base, 1, got, 4));
    EXPECT_EQ(got, "bcde");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeAt(&out.base, 6, "g"));  // after a read-back even the end is "elsewhere"
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.m_writtenLength, 6u);
    ASSERT_TRUE(kavren_TFileStreamOutput_close(&out));
    EXPECT_EQ(readFile(dir.file("o")), "abcdef");
}

TEST_F(FileStreams, SeekableOutputRewritesAndReadsBack) {
    ASSERT_TRUE(kavren_TFileStreamOutput_open(&out, dir.file("o").c_str(), kavren_kNullStreamPos));
    // With this flag, writes may go back over earlier bytes and may continue after a read-back,
    // both of which the non-seekable output refuses.
    out.isSeekableOutput = kavren_TRUE;
    std::string content = pattern(100);
    ASSERT_TRUE(writeAt(&out.base, 0, content));
    ASSERT_TRUE(writeAt(&out.base, 0, "HEAD"));
    content.replace(0, 4, "HEAD");
    // The length is the furthest end written, so overwriting the first 4 bytes leaves it at 100.
    EXPECT_EQ(out.m_writtenLength, 100u);

    std::string got;
    ASSERT_TRUE(readBack(&out.base, 0, got, 100));  // still buffered: the read-back flushes first
    EXPECT_EQ(got, content);
    ASSERT_TRUE(writeAt(&out.base, 100, "TAIL"));
    ASSERT_TRUE(writeAt(&out.base, 50, "MID"));
    content.replace(50, 3, "MID");
    content += "TAIL";
    // The range 48 to 55 takes in two old bytes, the three of the rewrite and three more old ones,
    // so damage on either side of the rewrite would show.
    ASSERT_TRUE(readBack(&out.base, 48, got, 8));
    EXPECT_EQ(got, content.substr(48, 8));
    EXPECT_EQ(out.m_writtenLength, 104u);
    ASSERT_TRUE(kavren_TFileStreamOutput_close(&out));
    EXPECT_EQ(readFile(dir.file("o")), content);
}

TEST_F(FileStreams, LengthLimitOfOpenAndReopen) {
    ASSERT_TRUE(kavren_TFileStreamOutput_open(&out, dir.file("o").c_str(), 10));
    testing::internal::CaptureStderr();
    // A write that would cross the limit is refused whole: 11 bytes do not fit in 10 and none are
    // kept, so the next write can still start at 0.
    EXPECT_FALSE(writeAt(&out.base, 0, std::string(11, 'x')));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), errorLine(EFBIG));
    EXPECT_TRUE(writeAt(&out.base, 0, std::string(10, 'x')));
    EXPECT_FALSE(writeAt(&out.base, 10, "y"));
    ASSERT_TRUE(kavren_TFileStreamOutput_close(&out));

    writeFile(dir.file("twenty"), std::string(20, 'z'));
    testing::internal::CaptureStderr();
    // The limit also applies to what the file already holds: 20 bytes exceed 10, so reopen fails
    // and leaves the record closed and ready for another try.
    EXPECT_FALSE(kavren_TFileStreamOutput_reopen(&out, dir.file("twenty").c_str(), 10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), errorLine(EFBIG));
    EXPECT_EQ(out.m_file, nullptr);

    // Reopening places the position at the file's end, so an append needs no seekable output. The
    // limit of 23 leaves room for exactly the 3 bytes written next.
    ASSERT_TRUE(kavren_TFileStreamOutput_reopen(&out, dir.file("twenty").c_str(), 20 + 3));
    EXPECT_EQ(out.m_curPos, 20u);
    EXPECT_EQ(out.m_writtenLength, 20u);
    EXPECT_TRUE(writeAt(&out.base, 20, "end"));  // contiguous with the file's end
    std::string got;
    ASSERT_TRUE(readBack(&out.base, 18, got, 5));
    EXPECT_EQ(got, "zzend");
    ASSERT_TRUE(kavren_TFileStreamOutput_close(&out));
    EXPECT_EQ(readFile(dir.file("twenty")), std::string(20, 'z') + "end");
}

TEST_F(FileStreams, TruncateCutsBufferedWritesToo) {
    ASSERT_TRUE(kavren_TFileStreamOutput_open(&out, dir.file("o").c_str(), kavren_kNullStreamPos));
    const std::string content = pattern(100);
    ASSERT_TRUE(writeAt(&out.base, 0, content));
    // Bytes still waiting in the buffer must not reach the file after the cut, or close would make
    // it longer than 40 again.
    ASSERT_TRUE(kavren_TFileStreamOutput_truncate(&out, 40));
    // Truncating does not lower m_writtenLength, so afterwards it is no measure of the file's
    // size.
    EXPECT_EQ(out.m_writtenLength, 100u);
    ASSERT_TRUE(kavren_TFileStreamOutput_close(&out));
    EXPECT_TRUE(kavren_TFileStreamOutput_close(&out));
    EXPECT_EQ(readFile(dir.file("o")), content.substr(0, 40));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kavren_TFileStreamOutput_flush(&out));  // closed: nothing to flush
    EXPECT_EQ(testing::internal::GetCapturedStderr(), errorLine(EBADF));
}

TEST_F(FileStreams, TransfersLargerThanOneChunk) {
    // The extra 5 bytes make the last piece of the transfer a partial one.
    const std::string content = pattern(3 * 1048576 + 5);
    ASSERT_TRUE(kavren_TFileStreamOutput_open(&out, dir.file("big").c_str(), kavren_kNullStreamPos));
    ASSERT_TRUE(writeAt(&out.base, 0, content));
    ASSERT_TRUE(kavren_TFileStreamOutput_close(&out));
    ASSERT_TRUE(kavren_TFileStreamInput_open(&in, dir.file("big").c_str()));
    std::string got;
    ASSERT_TRUE(readAt(&in.base, 0, got, content.size()));
    // Compares inside EXPECT_TRUE so that a failure does not print megabytes of content.
    EXPECT_TRUE(got == content);
}

// Output goes through a buffer of its own that is larger than any single write here: small
// contiguous writes that fill it several times over, a rewrite far behind the buffered bytes and a
// read-back in the middle must all land, and close must write the rest out before the buffer goes.
TEST_F(FileStreams, SmallWritesThroughTheOutputBufferLandInOrder) {
    // An odd size, so pieces do not line up with power-of-two boundaries. 200 pieces make
    // 1,092,200 bytes.
    const size_t kPiece = 5461;
    std::string content = pattern(kPiece * 200);
    ASSERT_TRUE(kavren_TFileStreamOutput_open(&out, dir.file("o").c_str(), kavren_kNullStreamPos));
    out.isSeekableOutput = kavren_TRUE;
    std::string got;
    for (size_t pos = 0; pos < content.size(); pos += kPiece) {
        ASSERT_TRUE(writeAt(&out.base, pos, content.substr(pos, kPiece)));
        // After piece 121 the output holds 5461 * 121 = 660,781 bytes. The loop's next write must
        // return to that end although the rewrite and the read-back moved the position.
        if (pos == kPiece * 120) {
            ASSERT_TRUE(writeAt(&out.base, 7, "rewrite"));
            content.replace(7, 7, "rewrite");
            ASSERT_TRUE(readBack(&out.base, 0, got, pos + kPiece));
            ASSERT_TRUE(got == content.substr(0, pos + kPiece));
        }
    }
    ASSERT_TRUE(kavren_TFileStreamOutput_close(&out));
    EXPECT_TRUE(readFile(dir.file("o")) == content);
}

TEST(PathUtilities, PathStatKinds) {
    TempDir dir;
    writeFile(dir.file("f"), "12345");
    kavren_TPathType type;
    // Starts at a wrong value, so the 5 checked below has to come from the call.
    kavren_StreamPos_t size = 99;
    unsigned int mode = 0;
    ASSERT_TRUE(_kavren_getPathStat_noEndDirSeparator(dir.file("f").c_str(), &type, &size, &mode));
    EXPECT_EQ(type, kavren_kPathType_file);
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(S_ISREG(mode));
    ASSERT_TRUE(_kavren_getPathStat_noEndDirSeparator(dir.path().c_str(), &type, nullptr, nullptr));
    EXPECT_EQ(type, kavren_kPathType_dir);
    // A missing path is a successful answer with its own type; false is kept for paths that cannot
    // be classified, such as the device below.
    ASSERT_TRUE(_kavren_getPathStat_noEndDirSeparator(dir.file("none").c_str(), &type, nullptr, nullptr));
    EXPECT_EQ(type, kavren_kPathType_notExist);
    EXPECT_FALSE(_kavren_getPathStat_noEndDirSeparator("/dev/null", &type, nullptr, nullptr));  // a character device
    // The path runs through a regular file, which is an error and not the same as a missing entry.
    EXPECT_FALSE(_kavren_getPathStat_noEndDirSeparator(dir.file("f/x").c_str(), &type, nullptr, nullptr));

    struct stat st;
    // Runs only on machines that have this block device; when it can be opened it counts as a
    // file.
    if (stat("/dev/loop0", &st) == 0 && S_ISBLK(st.st_mode)) {
        testing::internal::CaptureStderr();
        const kavren_BOOL isOk = _kavren_getPathStat_noEndDirSeparator("/dev/loop0", &type, &size, nullptr);
        const std::string printed = testing::internal::GetCapturedStderr();
        if (isOk) {
            EXPECT_EQ(type, kavren_kPathType_file);
            EXPECT_EQ(printed, "");
        } else {  // not readable here
            EXPECT_EQ(printed, "_get_block_dev_size() open\n");
        }
    }
}

TEST(PathUtilities, TempNameRenameRemoveAndExecuteBit) {
    TempDir dir;
    const std::string base = dir.file("t");
    // Takes the first candidate name, so the search has to move on to 002.
    writeFile(base + "001.tmp", "");
    char name[4096];
    ASSERT_TRUE(kavren_getTempPathName(base.c_str(), name, name + sizeof(name)));
    EXPECT_EQ(std::string(name), base + "002.tmp");
    // The suffix "002.tmp" and its terminator need 8 bytes after the base, and only 3 are given.
    EXPECT_FALSE(kavren_getTempPathName(base.c_str(), name, name + base.size() + 3));

    mkdir(dir.file("d").c_str(), 0755);
    ASSERT_TRUE(kavren_renamePath((dir.file("d") + "/").c_str(), (dir.file("e") + "/").c_str()));
    EXPECT_TRUE(pathExists(dir.file("e")));
    writeFile(dir.file("f"), "x");
    // The system refuses a regular file's name with a slash at its end, so success shows that the
    // separator is dropped first.
    EXPECT_TRUE(kavren_removeFile((dir.file("f") + "/").c_str()));
    EXPECT_FALSE(pathExists(dir.file("f")));
    const std::string tooLong(4096, 'a');
    // Cleared so that the value checked below can only come from this call.
    errno = 0;
    EXPECT_FALSE(kavren_removeFile(tooLong.c_str()));
    EXPECT_EQ(errno, ENAMETOOLONG);

    writeFile(dir.file("x"), "#!/bin/sh\n");
    chmod(dir.file("x").c_str(), 0640);
    EXPECT_FALSE(kavren_getIsExecuteFile(dir.file("x").c_str()));
    ASSERT_TRUE(kavren_setIsExecuteFile(dir.file("x").c_str()));
    EXPECT_TRUE(kavren_getIsExecuteFile(dir.file("x").c_str()));
    struct stat st;
    ASSERT_EQ(stat(dir.file("x").c_str(), &st), 0);
    // Execute is added for owner, group and others while the other bits stay: 0640 | 0111 = 0751.
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    // A directory normally carries execute bits too, so the check must also look at the file type.
    EXPECT_FALSE(kavren_getIsExecuteFile(dir.file("e").c_str()));  // a directory
}

TEST(PathUtilities, PrintPathPrintsThePathVerbatim) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The percent signs would be consumed if the path were used as a format string, and the two
    // bytes at the end are one UTF-8 character that must pass through unchanged.
    EXPECT_TRUE(kavren_printPath_utf8("a%sb/\xc3\xa9"));
    EXPECT_TRUE(kavren_printStdErrPath_utf8("c%d"));
    // Captured stdout may still sit in the C library's buffer, so it is flushed before being
    // compared.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "c%d");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a%sb/\xc3\xa9");

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(kavren_getIsAtty(f));
    fclose(f);
}

}  // namespace
