// The temporary output file: both kinds of file, names of targets at the length limit, creation
// failures, the commit with its mode and checks, and cleanup.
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
using Naming = TempOutputFile::Naming;

// Most tests below run once per entry here, so what they check after a commit or a cleanup has to
// hold for both kinds of temporary file. Tests that need a path to look at or tamper with ask for
// the named kind directly.
const Naming kNamings[] = {Naming::unnamedWherePossible, Naming::named};

// Writes at offset 0 whatever the descriptor's position, so a second call overwrites the first
// instead of appending. A failed assertion here returns from this helper only; the calling test
// runs on, already marked as failed.
void writeThrough(const TempOutputFile& t, const std::string& content) {
    ASSERT_EQ(pwrite(t.fd(), content.data(), content.size(), 0), (ssize_t)content.size());
}

// Keeps the setuid, setgid and sticky bits along with the permissions. A failed stat gives 0,
// which equals none of the modes the tests expect, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask can only be read by setting it, so it is cleared and put straight back. It belongs to
// the whole process: a file created by another thread between the two calls would get no mask.
mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

TEST(TempOutputFile, CreatesAnEmptyPrivateFileBesideTheTarget) {
    TempDir dir;
    const std::string target = dir.file("out.bin");
    TempOutputFile a, b, unnamed;
    a.create(target.c_str(), Naming::named);
    b.create(target.c_str(), Naming::named);
    EXPECT_EQ(a.targetPath(), target);
    // Dots in the path are escaped to match only themselves, so "out.bin" becomes "out\.bin"; 16
    // lower-case hex digits and the suffix must follow.
    const std::regex name(std::regex_replace(target, std::regex("[.]"), "\\.") + "\\.[0-9a-f]{16}\\.vlxtmp");
    EXPECT_TRUE(std::regex_match(a.tempPath(), name)) << a.tempPath();
    EXPECT_NE(a.tempPath(), b.tempPath());
    struct stat st;
    ASSERT_EQ(stat(a.tempPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // nobody else reads a half-written output

    // Where the file system has unnamed files, nothing appears in the directory until the commit.
    unnamed.create(target.c_str());
    ASSERT_TRUE(unnamed.isCreated());
    ASSERT_EQ(fstat(unnamed.fd(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(unnamed.tempPath(), "");
    // The two entries are the named files of a and b, both still open and uncommitted; the unnamed
    // one adds none.
    EXPECT_EQ(dir.list().size(), 2u);
    EXPECT_FALSE(pathExists(target));
}

TEST(TempOutputFile, CreateFailures) {
    TempDir dir;
    {
        TempOutputFile t;
        EXPECT_EQ(thrownMessage([&] { t.create(dir.file("missing/out.bin").c_str()); }),
                  std::string("create temp output file failed: ") + strerror(ENOENT));
        EXPECT_FALSE(t.isCreated());
        TempOutputFile empty;
        EXPECT_EQ(thrownMessage([&] { empty.create(""); }), "Invalid file path.");
        // The failed create left this object without a file, so commit has to refuse it with its
        // own message.
        EXPECT_EQ(thrownMessage([&] { empty.commit(); }), "temp output file not created.");
        TempOutputFile slash;
        EXPECT_EQ(thrownMessage([&] { slash.create((dir.path() + "/").c_str()); }),
                  std::string("create temp output file failed: ") + strerror(EISDIR));
    }
    // Checked after the inner scope, once the destructors have run as well.
    EXPECT_TRUE(dir.list().empty());
}

TEST(TempOutputFile, TargetNamesUpToTheLimitGetATemporaryNameThatFits) {
    TempDir dir;
    // 255 bytes of ASCII, and 254 bytes of two-byte UTF-8 sequences, which are cut only between them.
    std::string twoByte;
    for (int i = 0; i < 127; ++i) twoByte += "\xc3\xa9";
    // The suffix takes 24 bytes, so a 231-byte name would just fit in 255; 232 is the shortest
    // that has to be cut.
    for (const std::string& name : {std::string(232, 'n'), std::string(255, 'n'), twoByte}) {
        const std::string target = dir.file(name);
        TempOutputFile t;
        t.create(target.c_str(), Naming::named);
        const std::string tempName = t.tempPath().substr(dir.path().size() + 1);
        EXPECT_LE(tempName.size(), 255u);
        const size_t kept = tempName.size() - strlen(".0123456789abcdef.vlxtmp");
        EXPECT_EQ(tempName.substr(0, kept), name.substr(0, kept));
        // name[kept] is the first byte dropped. In the two-byte name a cut at 231 would drop a
        // continuation byte, 0xa9, and 0xa9 & 0xc0 is 0x80; a cut at 230 drops the lead byte 0xc3
        // and passes.
        EXPECT_NE((unsigned char)name[kept] & 0xc0, 0x80u) << "cut inside a UTF-8 sequence";
        writeThrough(t, "new");
        t.commit();
        EXPECT_EQ(readFile(target), "new");
        unlink(target.c_str());
    }
    // A name the directory cannot hold is refused before anything is created.
    for (Naming naming : kNamings) {
        TempOutputFile t;
        EXPECT_EQ(thrownMessage([&] { t.create(dir.file(std::string(256, 'n')).c_str(), naming); }),
                  std::string("create temp output file failed: ") + strerror(ENAMETOOLONG));
        EXPECT_FALSE(t.isCreated());
    }
    EXPECT_TRUE(dir.list().empty());
}

TEST(TempOutputFile, DestructorRemovesAnUncommittedFileAndKeepsTheTarget) {
    for (Naming naming : kNamings) {
        TempDir dir;
        const std::string target = dir.file("out");
        writeFile(target, "previous");
        {
            TempOutputFile t;
            t.create(target.c_str(), naming);
            writeThrough(t, "half written");
        }
        EXPECT_EQ(dir.list(), std::vector<std::string>{"out"});
        EXPECT_EQ(readFile(target), "previous");
    }
}

TEST(TempOutputFile, CommitReplacesTheTargetWhileOldReadersKeepTheOldContent) {
    for (Naming naming : kNamings) {
        TempDir dir;
        const std::string target = dir.file("out");
        writeFile(target, "old content");
        // Opened before the commit, this descriptor stays on the old file even after the name
        // points to the new one. A commit that rewrote the target in place would show here as
        // changed content.
        const int reader = open(target.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        {
            TempOutputFile t;
            t.create(target.c_str(), naming);
            writeThrough(t, "new");
            t.commit();
            EXPECT_EQ(t.tempPath(), "");
        }
        EXPECT_EQ(dir.list(), std::vector<std::string>{"out"});  // the destructor left the target alone
        EXPECT_EQ(readFile(target), "new");
        char buf[32] = {};
        EXPECT_EQ(read(reader, buf, sizeof(buf)), 11);
        EXPECT_STREQ(buf, "old content");
        close(reader);
    }
}

TEST(TempOutputFile, CommitKeepsTheModeOfTheTargetItReplaces) {
    for (Naming naming : kNamings) {
        TempDir dir;
        for (mode_t mode : {0600, 0755, 0640, 04750}) {
            const std::string target = dir.file("out");
            writeFile(target, "old");
            // The mode is set after the write because creation applies the umask and writing can
            // clear the setuid bit.
            ASSERT_EQ(chmod(target.c_str(), mode), 0);
            TempOutputFile t;
            t.create(target.c_str(), naming);
            t.commit();
            EXPECT_EQ(modeOf(target), mode) << std::oct << mode;
        }
        // A new target gets what creating a file gives: 0666 minus the umask.
        const std::string fresh = dir.file("fresh");
        TempOutputFile t;
        t.create(fresh.c_str(), naming);
        t.commit();
        // With a umask of 022 this is 0644, not the 0600 the temporary file started with.
        EXPECT_EQ(modeOf(fresh), 0666u & ~currentUmask());
    }
}

TEST(TempOutputFile, CommitFailuresLeaveTheTargetAndCleanUp) {
    for (Naming naming : kNamings) {
        TempDir dir;
        const std::string target = dir.file("out");
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);  // a file cannot be renamed over a directory
        writeFile(target + "/keep", "k");
        {
            TempOutputFile t;
            t.create(target.c_str(), naming);
            // Creating beside a directory of that name succeeds; only the final rename meets the
            // conflict, for both kinds of file.
            EXPECT_EQ(thrownMessage([&] { t.commit(); }),
                      std::string("commit output file failed (rename): ") + strerror(EISDIR));
        }
        EXPECT_EQ(dir.list(), std::vector<std::string>{"out"});
        EXPECT_EQ(readFile(target + "/keep"), "k");
    }
}

TEST(TempOutputFile, CommitRefusesANameThatNoLongerHoldsItsFile) {
    TempDir dir;
    const std::string target = dir.file("out");
    writeFile(target, "previous");
    {
        TempOutputFile t;
        t.create(target.c_str(), Naming::named);
        const std::string swapped = t.tempPath();
        ASSERT_EQ(unlink(swapped.c_str()), 0);
        // This creates a different file under the same name, while the object's descriptor still
        // refers to the unlinked one.
        writeFile(swapped, "someone else's");
        EXPECT_EQ(thrownMessage([&] { t.commit(); }), "commit output file failed: the temporary file was replaced.");
        EXPECT_EQ(readFile(swapped), "someone else's");  // neither renamed nor removed
        // Removed by the test itself, so that the listing below holds only the target.
        unlink(swapped.c_str());
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out"});
    EXPECT_EQ(readFile(target), "previous");
}

}  // namespace
