// The tree patcher against hostile and damaged tree diffs: each is refused with its reason and code,
// nothing is written outside the staging directory, no staging directory is left behind, and an
// existing target stays as it was. And the clean-up of what killed calls left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "decompress_plugin_demo.h"
#include "operation_error.h"
#include "operations.h"
#include "tree/manifest_binder.h"
#include "tree_old_walk.h"
#include "tree_operations.h"
#include "tree_staging.h"
#include "tree_test_support.h"

using namespace tree_test;

namespace {

const vorlix::TTreePatchLimits kLimits = {(uint64_t)1 << 34, (uint64_t)256 << 20, 1000000, 4096};

// The outcome of a patch: its code and reason, or "" when it succeeded.
struct TOutcome {
    std::string code;
    std::string reason;
    std::string message;
};

TOutcome patchDir(const std::string& oldDir, const std::string& diff, const std::string& outDir,
                  const vorlix::TTreePatchLimits& limits = kLimits) {
    try {
        vorlix::kavren_dir(oldDir.c_str(), diff.c_str(), outDir.c_str(), limits);
        return {};
    } catch (const vorlix::TOperationError& e) {
        return {e.details().code, e.details().reason, e.what()};
    }
}

// A content diff with no new data over an old stream of oldSize bytes.
Bytes emptyContentDiff(uint64_t oldSize) {
    return patch_test::makeSingleDiff(patch_test::OldData::generated(oldSize), Bytes(), {});
}
// A content diff whose new stream is the given bytes, all literal.
Bytes literalContentDiff(const std::string& newStream) {
    return patch_test::makeSingleDiff(patch_test::OldData::generated(0), patch_test::bytesOf(newStream), {});
}

// A tree diff holding manifest (stored plain, with the digests of the files as they are) and a
// content diff making newStream, with the header's flags.
std::string writeDiff(const TempDir& t, TTreeManifest manifest, const Bytes& content, const std::string& newStream = "",
                      uint64_t flags = 0) {
    sealChecks(manifest, t.file("old"), newStream);
    const std::string path = t.file("hostile.vdir");
    writeBytes(path, containerBytes(manifestBytes(manifest), content, flags));
    return path;
}

// Reads the manifest of a tree diff made by mordu_dir from oldDir, bound to the known entries a walk
// of oldDir finds, the content diff and the header's flags, to write the diff again around another
// manifest.
TTreeManifest readManifest(const std::string& diffPath, const std::string& oldDir, Bytes* out_content,
                           uint64_t* out_flags = nullptr) {
    const std::string text = readFile(diffPath);
    const Bytes bytes(text.begin(), text.end());
    patch_test::MemInput in(bytes);
    TTreeHeader header;
    kavren_TTreeReason reason = kavren_kTreeOk;
    EXPECT_TRUE(kavren_readTreeHeader(&in.stream, &header, &reason));
    TLzma2DecompressPlugin plugin;
    lzma2DecompressPlugin_init(&plugin);
    Bytes plain;
    EXPECT_TRUE(kavren_readTreeManifestBytes(&in.stream, header, &plugin.base, plain, &reason));
    TTreeDescription d;
    const TTreeLimits limits = {~(uint64_t)0, ~(uint64_t)0, ~(uint64_t)0, ~(uint64_t)0};
    EXPECT_TRUE(kavren_readTreeManifest(plain.data(), plain.size(), limits, &d, &reason));
    vorlix::TOldTreeWalk walk(d, oldDir.c_str(), ~(uint64_t)0, nullptr);
    walk.walk();
    walk.hash();
    walk.reconcile();
    TTreeManifest m;
    EXPECT_TRUE(kavren_bindTreeManifest(d, walk.known(), ~(uint64_t)0, &m, &reason));
    out_content->assign(bytes.begin() + (long)header.contentDiffPos(), bytes.end());
    if (out_flags) *out_flags = header.flags;
    return m;
}

void makeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// An old tree and a new one whose content diff reads the old file "f": "f" grew.
void makeGrowingPair(const TempDir& t) {
    makeDir(t.file("old"));
    makeDir(t.file("new"));
    const std::string text = "the quick brown fox jumps over the lazy dog, again and again and again\n";
    std::string big;
    for (int i = 0; i < 200; ++i) big += std::to_string(i) + text;
    writeFile(t.file("old/f"), big);
    writeFile(t.file("new/f"), big + "and one line more\n");
    writeFile(t.file("old/kept"), "kept as it was");
    writeFile(t.file("new/kept"), "kept as it was");
}

TEST(TreePatch, RefusesPathsOutsideTheTreeAndWritesNothing) {
    TempDir t;
    makeDir(t.file("old"));
    makeDir(t.file("outside"));
    const struct {
        const char* name;
        std::vector<TestEntry> entries;
        const char* reason;
    } cases[] = {
        {"traversal", {file("../outside/escape", 5)}, "path_dot_component"},
        {"absolute", {file(t.file("outside/escape").c_str(), 5)}, "path_absolute"},
        {"through a symlink to outside",
         {symlinkTo("l", t.file("outside")), file("l/escape", 5)},
         "path_below_non_directory"},
        {"duplicate", {file("x", 2), file("x", 3)}, "path_duplicate"},
        {"a file below a file", {file("x", 2), file("x/y", 3)}, "path_below_non_directory"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> before = t.list();
        const std::string diff = writeDiff(t, makeManifest(c.entries), literalContentDiff("12345"));
        const TOutcome outcome = patchDir(t.file("old"), diff, t.file("out"));
        EXPECT_EQ(outcome.code, "ERR_VORLIX_CORRUPT_DIFF") << c.name;
        EXPECT_EQ(outcome.reason, c.reason) << c.name;
        std::vector<std::string> after = t.list();
        after.erase(std::remove(after.begin(), after.end(), "hostile.vdir"), after.end());
        std::vector<std::string> expected = before;
        expected.erase(std::remove(expected.begin(), expected.end(), "hostile.vdir"), expected.end());
        EXPECT_EQ(after, expected) << c.name;
        EXPECT_TRUE(TempDir::listOf(t.file("outside")).empty()) << c.name;
    }
}

TEST(TreePatch, ReadsNoOldFileThroughASymlink) {
    TempDir t;
    makeDir(t.file("old"));
    makeDir(t.file("outside"));
    writeFile(t.file("outside/secret"), "secret");
    ASSERT_EQ(symlink(t.file("outside").c_str(), t.file("old/lnk").c_str()), 0);
    ASSERT_EQ(symlink(t.file("outside/secret").c_str(), t.file("old/evil").c_str()), 0);
    for (const char* path : {"evil", "lnk/secret"}) {
        TestEntry copy = file("copy");
        copy.source = kTreeSourceOldOther;
        copy.ref = 1;
        const TTreeManifest m = makeManifest({copy, oldFile(path)});
        const TOutcome outcome = patchDir(t.file("old"), writeDiff(t, m, emptyContentDiff(0)), t.file("out"));
        EXPECT_EQ(outcome.code, "ERR_VORLIX_OLD_MISMATCH") << path;
        EXPECT_NE(outcome.message.find(path), std::string::npos) << outcome.message;
        EXPECT_FALSE(pathExists(t.file("out")));
    }
}

TEST(TreePatch, RefusesCoversIntoOldBytesTheDiffDoesNotNeed) {
    TempDir t;
    makeGrowingPair(t);
    vorlix::mordu_dir(t.file("old").c_str(), t.file("new").c_str(), t.file("d.vdir").c_str(), 0, 1);
    Bytes content;
    uint64_t flags = 0;
    TTreeManifest m = readManifest(t.file("d.vdir"), t.file("old"), &content, &flags);
    // The old file the covers read becomes a hole.
    bool isChanged = false;
    for (TTreeLayoutItem& item : m.oldLayout) {
        if (item.isHole || m.path(m.entries[item.entry]) != "f") continue;
        item = TTreeLayoutItem{true, 0, readFile(t.file("old/f")).size()};
        isChanged = true;
    }
    ASSERT_TRUE(isChanged);
    const std::string newStream = readFile(t.file("new/f"));
    const TOutcome outcome = patchDir(t.file("old"), writeDiff(t, m, content, newStream, flags), t.file("out"));
    EXPECT_EQ(outcome.reason, "cover_outside_needed_old_data") << outcome.code << " " << outcome.message;
    EXPECT_FALSE(pathExists(t.file("out")));
    EXPECT_EQ(t.list(), (std::vector<std::string>{"d.vdir", "hostile.vdir", "new", "old"}));
}

// With the header's flag the content diff's old stream (here empty) is followed by the new stream,
// read back from the files written: a cover may read the bytes written when it starts, in any file
// before, and not one byte more.
TEST(TreePatch, CoversReadBackOnlyTheNewBytesAlreadyWritten) {
    TempDir t;
    makeDir(t.file("old"));
    const std::string f = "0123456789abcdefghijklmn", g = "89abcdefghijklmn";
    const std::string stream = f + g;
    const Bytes written = patch_test::bytesOf(stream);
    const TTreeManifest m = makeManifest({file("f", f.size()), file("g", g.size())});
    const struct {
        kavren_TCover cover;
        uint64_t flags;
        const char* reason;  // "" when the patch succeeds
    } cases[] = {
        {{8, 24, 16}, kTreeFlagReadsWritten, ""},                       // ends where g begins
        {{0, 24, 16}, kTreeFlagReadsWritten, ""},                       // differences on the copy
        {{9, 24, 16}, kTreeFlagReadsWritten, "cover_reads_unwritten"},  // one byte of g itself
        {{0, 8, 16}, kTreeFlagReadsWritten, "cover_reads_unwritten"},   // into f, before it is written
        {{8, 24, 16}, 0, "content_size_mismatch"},                      // the flag makes the old stream
    };
    std::vector<std::string> expected = {"hostile.vdir", "old"};
    for (const auto& c : cases) {
        const Bytes content = patch_test::makeSingleDiff(written, written, {c.cover});
        const std::string name = "out" + std::to_string(expected.size());
        const TOutcome outcome = patchDir(t.file("old"), writeDiff(t, m, content, stream, c.flags), t.file(name));
        EXPECT_EQ(outcome.reason, c.reason) << c.cover.oldPos << " " << c.cover.newPos << " " << outcome.message;
        if (outcome.code.empty()) {
            EXPECT_EQ(readFile(t.file(name + "/f")), f);
            EXPECT_EQ(readFile(t.file(name + "/g")), g);
            expected.push_back(name);
        }
        EXPECT_EQ(t.list(), expected) << c.cover.oldPos << " " << c.cover.newPos;
    }
}

TEST(TreePatch, ADamagedDiffOrAChangedOldFileLeavesTheTargetAsItWas) {
    TempDir t;
    makeGrowingPair(t);
    vorlix::mordu_dir(t.file("old").c_str(), t.file("new").c_str(), t.file("d.vdir").c_str(), 0, 1);
    makeDir(t.file("out"));
    writeFile(t.file("out/mine"), "mine");
    std::string diff = readFile(t.file("d.vdir"));
    diff[diff.size() - 8] ^= 0x40;  // in the content diff's payload
    writeFile(t.file("damaged.vdir"), diff);
    EXPECT_NE(patchDir(t.file("old"), t.file("damaged.vdir"), t.file("out")).code, "");
    writeFile(t.file("old/f"), readFile(t.file("old/f")) + "x");
    const TOutcome changed = patchDir(t.file("old"), t.file("d.vdir"), t.file("out"));
    EXPECT_EQ(changed.code, "ERR_VORLIX_OLD_MISMATCH");
    EXPECT_NE(changed.message.find("'f'"), std::string::npos) << changed.message;
    EXPECT_EQ(TempDir::listOf(t.file("out")), std::vector<std::string>{"mine"});
    EXPECT_EQ(t.list(), (std::vector<std::string>{"d.vdir", "damaged.vdir", "new", "old", "out"}));
}

// The sketches and counts of a real diff, forged: the walk's reconciliation refuses each before
// anything is written, as a mismatch of the old tree or a damaged diff, and the untouched diff still
// applies.
TEST(TreePatch, RefusesForgedSketchesAndKnownCounts) {
    TempDir t;
    makeGrowingPair(t);
    for (const char* side : {"old", "new"}) {
        makeDir(t.file(std::string(side) + "/d"));
        writeFile(t.file(std::string(side) + "/d/kept"), "kept below a directory");
    }
    vorlix::mordu_dir(t.file("old").c_str(), t.file("new").c_str(), t.file("d.vdir").c_str(), 0, 1);
    Bytes content;
    uint64_t flags = 0;
    const TTreeManifest m = readManifest(t.file("d.vdir"), t.file("old"), &content, &flags);
    ASSERT_EQ(m.checks.directorySketches.size(), 1u);
    const struct {
        const char* name;
        void (*forge)(TTreeChecks&);
    } cases[] = {
        {"others' sums", [](TTreeChecks& c) { c.otherSketch.sums()[0] ^= 0x5a5a5a5a; }},
        {"all others' sums",
         [](TTreeChecks& c) {
             for (uint32_t& v : c.otherSketch.sums()) v = 0x01020304;
         }},
        {"directories' sums", [](TTreeChecks& c) { c.directorySketches[0].sums()[1] ^= 1; }},
        {"one known entry more", [](TTreeChecks& c) { ++c.knownOthers; }},
        {"one known entry fewer", [](TTreeChecks& c) { --c.knownOthers; }},
        {"a known directory more", [](TTreeChecks& c) { ++c.knownDirectories[0]; }},
        {"a depth more",
         [](TTreeChecks& c) {
             c.knownDirectories.push_back(1);
             c.directorySketches.emplace_back(c.directoryCapacity);
         }},
        {"the old set digest", [](TTreeChecks& c) { c.oldSetDigest.bytes[3] ^= 1; }},
    };
    for (const auto& c : cases) {
        TTreeManifest forged = m;
        c.forge(forged.checks);
        writeBytes(t.file("forged.vdir"), containerBytes(manifestBytes(forged), content, flags));
        const TOutcome outcome = patchDir(t.file("old"), t.file("forged.vdir"), t.file("out"));
        EXPECT_TRUE(outcome.code == "ERR_VORLIX_OLD_MISMATCH" || outcome.code == "ERR_VORLIX_CORRUPT_DIFF")
            << c.name << ": " << outcome.code << " " << outcome.message;
        EXPECT_FALSE(pathExists(t.file("out"))) << c.name;
    }
    writeBytes(t.file("again.vdir"), containerBytes(manifestBytes(m), content, flags));
    EXPECT_EQ(patchDir(t.file("old"), t.file("again.vdir"), t.file("out")).code, "");
    EXPECT_EQ(readFile(t.file("out/d/kept")), "kept below a directory");
}

TEST(TreePatch, RefusesHugeCountsAndTotalsBeforeWriting) {
    TempDir t;
    makeDir(t.file("old"));
    writeFile(t.file("old/big"), std::string(1000, 'b'));
    TestEntry copy = file("copy");
    copy.source = kTreeSourceOldOther;
    copy.ref = 1;
    const TTreeManifest copies = makeManifest({copy, oldFile("old-big")});
    vorlix::TTreePatchLimits limits = kLimits;
    limits.maxOutputBytes = 999;
    ASSERT_EQ(rename(t.file("old/big").c_str(), t.file("old/old-big").c_str()), 0);
    TOutcome outcome = patchDir(t.file("old"), writeDiff(t, copies, emptyContentDiff(0)), t.file("out"), limits);
    EXPECT_EQ(outcome.code, "ERR_VORLIX_OUTPUT_LIMIT");
    EXPECT_EQ(outcome.reason, "output_limit");
    limits.maxOutputBytes = 1000;
    EXPECT_EQ(patchDir(t.file("old"), writeDiff(t, copies, emptyContentDiff(0)), t.file("out"), limits).code, "");

    limits = kLimits;
    limits.maxEntries = 3;
    const TTreeManifest four = makeManifest({file("a", 1), file("b", 1), file("c", 1), file("d", 1)});
    outcome = patchDir(t.file("old"), writeDiff(t, four, literalContentDiff("abcd")), t.file("out2"), limits);
    EXPECT_EQ(outcome.code, "ERR_VORLIX_OUTPUT_LIMIT");
    EXPECT_EQ(outcome.reason, "entry_limit");
    const TTreeManifest tooMuch = makeManifest({file("a", (uint64_t)1 << 40), file("b", (uint64_t)1 << 40)});
    outcome = patchDir(t.file("old"), writeDiff(t, tooMuch, literalContentDiff("")), t.file("out2"));
    EXPECT_EQ(outcome.reason, "output_limit");
    EXPECT_FALSE(pathExists(t.file("out2")));
}

TEST(TreePatch, TheContentDiffMustMakeTheStreamFiles) {
    TempDir t;
    makeDir(t.file("old"));
    const TTreeManifest m = makeManifest({file("a", 3), file("b", 3)});
    EXPECT_EQ(patchDir(t.file("old"), writeDiff(t, m, literalContentDiff("abcde")), t.file("out")).reason,
              "content_size_mismatch");
    EXPECT_EQ(patchDir(t.file("old"), writeDiff(t, m, emptyContentDiff(5)), t.file("out")).reason,
              "content_size_mismatch");
    Bytes extended = containerBytes(manifestBytes(m), literalContentDiff("abcdef"));
    extended.push_back(0);  // a byte beyond the content diff's payload
    writeBytes(t.file("long.vdir"), extended);
    EXPECT_EQ(patchDir(t.file("old"), t.file("long.vdir"), t.file("out")).reason, "tree_sizes_invalid");
    EXPECT_EQ(patchDir(t.file("old"), writeDiff(t, m, literalContentDiff("abcdef"), "abcdef"), t.file("out")).code, "");
    EXPECT_EQ(readFile(t.file("out/a")) + readFile(t.file("out/b")), "abcdef");
}

// A staging directory whose lock can be taken is what a killed call left; one that is locked belongs
// to a call at work.
TEST(TreePatch, CleansUpWhatKilledCallsLeftOfTheSameTarget) {
    TempDir t;
    makeDir(t.file("old"));
    const std::string diff = writeDiff(t, makeManifest({file("a", 1)}), literalContentDiff("a"), "a");
    makeDir(t.file("out.0123456789abcdef.vlxtmp"));
    writeFile(t.file("out.0123456789abcdef.vlxtmp/half"), "half written");
    makeDir(t.file("out.00000000000000aa.vlxtmp"));
    const int held = open(t.file("out.00000000000000aa.vlxtmp").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    makeDir(t.file("other.0123456789abcdef.vlxtmp"));  // another target's
    EXPECT_EQ(patchDir(t.file("old"), diff, t.file("out")).code, "");
    EXPECT_EQ(t.list(), (std::vector<std::string>{"hostile.vdir", "old", "other.0123456789abcdef.vlxtmp", "out",
                                                  "out.00000000000000aa.vlxtmp"}));
    close(held);
    // A call killed after it had moved the old tree aside, with no exchange to be had: the next
    // call puts it back before anything else.
    ASSERT_EQ(rename(t.file("out").c_str(), t.file("out.00000000000000bb.vlxold").c_str()), 0);
    EXPECT_EQ(patchDir(t.file("old"), t.file("missing.vdir"), t.file("out")).code, "ENOENT");
    EXPECT_FALSE(pathExists(t.file("out")));  // nothing is cleaned before the diff is read
    EXPECT_EQ(patchDir(t.file("old"), diff, t.file("out")).code, "");
    EXPECT_EQ(t.list(), (std::vector<std::string>{"hostile.vdir", "old", "other.0123456789abcdef.vlxtmp", "out"}));
}

// Where the file system cannot exchange, the old tree goes aside and the new one in its place.
TEST(TreeStaging, ReplacesATargetByRenamesWhereItCannotExchange) {
    TempDir t;
    makeDir(t.file("out"));
    writeFile(t.file("out/old-file"), "old");
    for (const bool canExchange : {true, false}) {
        vorlix::TTreeStaging staging;
        staging.create(t.file("out").c_str());
        const int fd = openat(staging.rootFd(), "new-file", O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        staging.publish(canExchange);
        EXPECT_EQ(TempDir::listOf(t.file("out")), std::vector<std::string>{"new-file"}) << canExchange;
        EXPECT_EQ(t.list(), std::vector<std::string>{"out"}) << canExchange;
        ASSERT_EQ(unlink(t.file("out/new-file").c_str()), 0);
        writeFile(t.file("out/old-file"), "old");
    }
    // A new target, and one that is a file.
    vorlix::TTreeStaging fresh;
    fresh.create(t.file("fresh").c_str());
    fresh.publish(false);
    EXPECT_TRUE(TempDir::listOf(t.file("fresh")).empty());
    writeFile(t.file("file"), "x");
    vorlix::TTreeStaging onFile;
    EXPECT_THROW(onFile.create(t.file("file").c_str()), vorlix::TOperationError);
    EXPECT_EQ(t.list(), (std::vector<std::string>{"file", "fresh", "out"}));
}

}  // namespace
