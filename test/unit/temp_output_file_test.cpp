// The temporary output file: naming, creation failures, the commit and cleanup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>

#include "temp_dir.h"
#include "temp_output_file.h"
#include "thrown_message.h"

namespace {

using vorlix::TempOutputFile;

// Each test declares its TempDir first, so the TempOutputFile objects are destroyed while their
// directory still exists. Inner blocks end an object's life early, and the listing after them
// shows what its destructor left behind. Content goes in by path, through writeFile on tempPath(),
// and failures are compared by their exact message.
TEST(TempOutputFile, CreatesAnEmptyRandomlyNamedFileBesideTheTarget) {
    TempDir dir;
    const std::string target = dir.file("out.bin");
    TempOutputFile a, b;
    a.create(target.c_str());
    b.create(target.c_str());
    EXPECT_EQ(a.targetPath(), target);
    // The target's dots are escaped to match literally; 16 lowercase hex digits and the suffix
    // must follow.
    const std::regex name(std::regex_replace(target, std::regex("[.]"), "\\.") + "\\.[0-9a-f]{16}\\.vlxtmp");
    EXPECT_TRUE(std::regex_match(a.tempPath(), name)) << a.tempPath();
    EXPECT_NE(a.tempPath(), b.tempPath());

    struct stat st;
    ASSERT_EQ(stat(a.tempPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // umask can only be read by setting it, so the second call restores it. A mask of 027 would
    // give 0640.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    EXPECT_FALSE(pathExists(target));
}

TEST(TempOutputFile, CreateFailures) {
    TempDir dir;
    {
        TempOutputFile t;
        EXPECT_EQ(thrownMessage([&] { t.create(dir.file("missing/out.bin").c_str()); }),
                  std::string("create temp output file failed: ") + strerror(ENOENT));
        EXPECT_EQ(t.tempPath(), "");
        TempOutputFile empty;
        EXPECT_EQ(thrownMessage([&] { empty.create(""); }), "Invalid file path.");
        // The failed create left this object without a file, so commit has nothing to rename.
        EXPECT_EQ(thrownMessage([&] { empty.commit(); }), "temp output file not created.");
    }
    EXPECT_TRUE(dir.list().empty());
}

TEST(TempOutputFile, DestructorRemovesAnUncommittedFileAndKeepsTheTarget) {
    TempDir dir;
    const std::string target = dir.file("out");
    writeFile(target, "previous");
    {
        TempOutputFile t;
        t.create(target.c_str());
        writeFile(t.tempPath(), "half written");
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out"});
    EXPECT_EQ(readFile(target), "previous");
}

TEST(TempOutputFile, CommitReplacesTheTargetWhileOldReadersKeepTheOldContent) {
    TempDir dir;
    const std::string target = dir.file("out");
    writeFile(target, "old content");
    // Opened before the commit, this descriptor stays on the old file when a rename replaces the
    // name; overwriting in place would change what it reads.
    const int reader = open(target.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    {
        TempOutputFile t;
        t.create(target.c_str());
        writeFile(t.tempPath(), "new");
        t.commit();
        EXPECT_FALSE(pathExists(t.tempPath()));
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out"});  // the destructor left the target alone
    EXPECT_EQ(readFile(target), "new");
    char buf[32] = {};
    // "old content" is 11 bytes, and the zeroed buffer terminates it for the string comparison.
    EXPECT_EQ(read(reader, buf, sizeof(buf)), 11);
    EXPECT_STREQ(buf, "old content");
    close(reader);
}

TEST(TempOutputFile, CommitFailuresLeaveTheTargetAndCleanUp) {
    TempDir dir;
    const std::string target = dir.file("out");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);  // a file cannot be renamed over a directory
    writeFile(target + "/keep", "k");
    {
        TempOutputFile t;
        t.create(target.c_str());
        EXPECT_EQ(thrownMessage([&] { t.commit(); }),
                  std::string("commit output file failed (rename): ") + strerror(EISDIR));
        // With the temp file gone, the second commit stops at opening it for the sync, before it
        // reaches the rename.
        unlink(t.tempPath().c_str());
        EXPECT_EQ(thrownMessage([&] { t.commit(); }), "sync temp output file failed (open).");
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out"});
    EXPECT_EQ(readFile(target + "/keep"), "k");

    {
        // The block above unlinked its temp file by hand; here only the destructor can remove it.
        TempOutputFile t;
        t.create(target.c_str());
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out"});
}

}  // namespace
