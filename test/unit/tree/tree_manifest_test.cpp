// The manifest of a tree diff: what the writer writes the reader reads back, every hostile manifest
// is refused with its reason before anything could act on it, and the locator names the files
// whose digests differ.
#include <gtest/gtest.h>

#include "tree/digest_locator.h"
#include "tree/manifest_format.h"
#include "tree/manifest_reader.h"
#include "tree_test_support.h"

using namespace tree_test;

namespace {

const TTreeLimits kLimits = {1000, 4096, (uint64_t)64 << 20, (uint64_t)1 << 40};

kavren_TTreeReason readReason(const Bytes& bytes, const TTreeLimits& limits = kLimits,
                              TTreeManifest* out = nullptr) {
    TTreeManifest m;
    kavren_TTreeReason reason = kavren_kTreeOk;
    const bool isRead = kavren_readTreeManifest(bytes.data(), bytes.size(), limits, out ? out : &m, &reason);
    EXPECT_EQ(isRead, reason == kavren_kTreeOk);
    return reason;
}

kavren_TTreeReason readReason(const TTreeManifest& m, const TTreeLimits& limits = kLimits) {
    return readReason(manifestBytes(m), limits);
}

TDigest128 digestOf(uint32_t seed) {
    TDigest128Hasher h;
    h.update((const kavren_byte*)&seed, sizeof(seed));
    return h.digest();
}

// Every kind, source and reference, a layout with a hole and a new order that is not entry order.
TTreeManifest wellFormed() {
    EntrySpec moved = file("b/moved");
    moved.source = kTreeSourceOldOther;
    moved.ref = 6;
    EntrySpec same = file("b/same");
    same.source = kTreeSourceOldSame;
    same.hasOld = true;
    EntrySpec copy = file("b/twin");
    copy.source = kTreeSourceNewCopy;
    copy.ref = 1;
    EntrySpec link = file("c");
    link.kind = kTreeKindHardLink;
    link.ref = 1;
    const std::vector<uint32_t> order = {7, 1};
    TTreeManifest m = makeManifest(
        {dir("a", 0700), file("a/f", 12), dir("b"), moved, same, copy, oldFile("b/zold"), file("b/zz", 3), link,
         symlinkTo("l", "../outside/x")},
        {{false, 6, 0}, {true, 0, 100}, {false, 4, 0}}, &order);
    m.rootMode = 0750;
    m.oldSetDigest = digestOf(1);
    m.newSetDigest = digestOf(2);
    m.oldLocator.init(2, 2);
    m.oldLocator.add(0, digestOf(3));
    m.newLocator.init(5, 1);
    return m;
}

TEST(TreeManifest, ReadsBackWhatItWrites) {
    const TTreeManifest written = wellFormed();
    TTreeManifest read;
    ASSERT_EQ(readReason(manifestBytes(written), kLimits, &read), kavren_kTreeOk);
    ASSERT_EQ(read.entries.size(), written.entries.size());
    for (size_t i = 0; i < read.entries.size(); ++i) {
        const TTreeEntry& a = read.entries[i];
        const TTreeEntry& b = written.entries[i];
        EXPECT_EQ(read.path(a), written.path(b));
        EXPECT_EQ(a.kind, b.kind) << i;
        EXPECT_EQ(a.hasOld, b.hasOld) << i;
        EXPECT_EQ(a.kind == kTreeKindFile ? a.source : 0, b.kind == kTreeKindFile ? b.source : 0) << i;
        if (a.kind == kTreeKindDir || a.kind == kTreeKindFile) {
            EXPECT_EQ(a.mode, b.mode) << i;
        }
        if (a.kind == kTreeKindHardLink || (a.kind == kTreeKindFile && a.source >= kTreeSourceOldOther)) {
            EXPECT_EQ(a.ref, b.ref) << i;
        }
        if (a.kind == kTreeKindFile && a.source == kTreeSourceStream) {
            EXPECT_EQ(a.size, b.size) << i;
        }
        if (a.kind == kTreeKindSymlink) {
            EXPECT_EQ(read.target(a), written.target(b));
        }
    }
    EXPECT_EQ(read.rootMode, 0750);
    ASSERT_EQ(read.oldLayout.size(), 3u);
    EXPECT_EQ(read.oldLayout[0].entry, 6u);
    EXPECT_TRUE(read.oldLayout[1].isHole);
    EXPECT_EQ(read.oldLayout[1].holeSize, 100u);
    EXPECT_EQ(read.oldLayout[2].entry, 4u);
    EXPECT_EQ(read.newOrder, (std::vector<uint32_t>{7, 1}));
    EXPECT_TRUE(read.oldSetDigest == written.oldSetDigest);
    EXPECT_TRUE(read.newSetDigest == written.newSetDigest);
    EXPECT_EQ(read.oldLocator.cells().size(), 2u);
    EXPECT_EQ(read.oldLocator.cells()[0].sums[1], written.oldLocator.cells()[0].sums[1]);
    EXPECT_EQ(read.oldLocator.elementCount(), 2u);  // the needed old files
    EXPECT_EQ(read.newLocator.elementCount(), 5u);  // the file entries
}

// A well-formed manifest with one thing changed.
struct THostileCase {
    const char* name;
    std::vector<EntrySpec> entries;
    std::vector<TTreeLayoutItem> layout;
    kavren_TTreeReason reason;
};

EntrySpec withSource(EntrySpec e, uint8_t source, uint32_t ref = 0) {
    e.source = source;
    e.ref = ref;
    return e;
}
EntrySpec hardLink(const std::string& path, uint32_t ref) {
    EntrySpec e = file(path);
    e.kind = kTreeKindHardLink;
    e.ref = ref;
    return e;
}

TEST(TreeManifest, RefusesHostileManifests) {
    const std::string longComponent(256, 'x');
    const THostileCase cases[] = {
        {"parent traversal", {file("../escape")}, {}, kavren_kTreePathDotComponent},
        {"traversal inside", {dir("a"), file("a/../../escape")}, {}, kavren_kTreePathDotComponent},
        {"absolute", {file("/etc/passwd")}, {}, kavren_kTreePathAbsolute},
        {"dot", {file("./x")}, {}, kavren_kTreePathDotComponent},
        {"empty path", {file("")}, {}, kavren_kTreePathEmptyComponent},
        {"empty component", {dir("a"), file("a//b")}, {}, kavren_kTreePathEmptyComponent},
        {"trailing slash", {dir("a/")}, {}, kavren_kTreePathEmptyComponent},
        {"component too long", {file(longComponent)}, {}, kavren_kTreePathComponentTooLong},
        {"duplicate", {file("x"), file("x")}, {}, kavren_kTreePathDuplicate},
        {"directory and file of one name", {dir("x"), file("x")}, {}, kavren_kTreePathDuplicate},
        {"out of order", {file("b"), file("a")}, {}, kavren_kTreePathOutOfOrder},
        {"child before its directory", {file("a/b"), dir("a")}, {}, kavren_kTreePathOutOfOrder},
        {"parent missing", {file("d/x")}, {}, kavren_kTreePathParentMissing},
        {"parent only an old file", {oldFile("d"), file("d/x")}, {}, kavren_kTreePathParentMissing},
        {"file below a file", {file("f"), file("f/x")}, {}, kavren_kTreePathBelowNonDirectory},
        {"below a symlink to outside", {symlinkTo("l", "/etc"), file("l/passwd")}, {}, kavren_kTreePathBelowNonDirectory},
        {"below a hard link", {file("f"), hardLink("g", 0), dir("g/x")}, {}, kavren_kTreePathBelowNonDirectory},
        {"neither new nor old", {[] { EntrySpec e = file("x"); e.kind = kTreeKindNone; return e; }()}, {},
         kavren_kTreeEntryInvalid},
        {"unknown kind", {[] { EntrySpec e = file("x"); e.kind = 5; return e; }()}, {}, kavren_kTreeEntryInvalid},
        {"source on a directory", {withSource(dir("x"), kTreeSourceNewCopy)}, {}, kavren_kTreeEntryInvalid},
        {"mode beyond the permission bits", {[] { EntrySpec e = file("x"); e.mode = 04755; return e; }()}, {},
         kavren_kTreeModeInvalid},
        {"copy from the same path without its old file", {withSource(file("x"), kTreeSourceOldSame)}, {},
         kavren_kTreeCopySourceInvalid},
        {"move from an entry without an old file", {file("a"), withSource(file("b"), kTreeSourceOldOther, 0)}, {},
         kavren_kTreeCopySourceInvalid},
        {"copy of a directory", {dir("a"), withSource(file("b"), kTreeSourceNewCopy, 0)}, {},
         kavren_kTreeCopySourceInvalid},
        {"hard link to a symlink", {symlinkTo("a", "x"), hardLink("b", 0)}, {}, kavren_kTreeHardLinkInvalid},
        {"empty symlink target", {symlinkTo("l", "")}, {}, kavren_kTreeSymlinkInvalid},
        {"NUL in a symlink target", {symlinkTo("l", std::string("x\0y", 3))}, {}, kavren_kTreeSymlinkInvalid},
        {"old stream over a file with no old file", {file("a")}, {{false, 0, 0}}, kavren_kTreeOldLayoutInvalid},
        {"old stream over one file twice", {oldFile("a")}, {{false, 0, 0}, {false, 0, 0}},
         kavren_kTreeOldLayoutInvalid},
        {"empty hole", {oldFile("a")}, {{true, 0, 0}}, kavren_kTreeOldLayoutInvalid},
    };
    for (const THostileCase& c : cases)
        EXPECT_STREQ(kavren_treeReasonName(readReason(makeManifest(c.entries, c.layout))),
                     kavren_treeReasonName(c.reason))
            << c.name;
    // A NUL byte ends a stored path, so a path cannot hold one: what follows it misreads, and is refused.
    EXPECT_NE(readReason(makeManifest({file(std::string("b\0a", 3))})), kavren_kTreeOk);
}

TEST(TreeManifest, RefusesWhatTheLimitsDoNotAllow) {
    TTreeLimits limits = kLimits;
    limits.maxEntries = 2;
    EXPECT_EQ(readReason(makeManifest({file("a"), file("b"), file("c")}), limits), kavren_kTreeEntryLimit);
    limits = kLimits;
    limits.maxPathLength = 8;
    EXPECT_EQ(readReason(makeManifest({file("123456789")}), limits), kavren_kTreePathLengthLimit);
    EXPECT_EQ(readReason(makeManifest({symlinkTo("l", "123456789")}), limits), kavren_kTreePathLengthLimit);
    // Paths that share a long prefix take their whole length of memory, however short the manifest.
    limits = kLimits;
    limits.maxMemoryBytes = 64 * kTreeEntryMemorySize;
    std::vector<EntrySpec> deep = {dir(std::string(200, 'd'))};
    for (int i = 0; i < 40; ++i) deep.push_back(file(std::string(200, 'd') + "/" + std::to_string(100 + i)));
    EXPECT_EQ(readReason(makeManifest(deep), limits), kavren_kTreeManifestMemoryLimit);
    limits = kLimits;
    limits.maxOutputBytes = 100;
    EXPECT_EQ(readReason(makeManifest({file("a", 60), file("b", 41)}), limits), kavren_kTreeOutputLimit);
    EXPECT_EQ(readReason(makeManifest({file("a", 60), file("b", 40)}), limits), kavren_kTreeOk);
}

// Counts and lengths from forged bytes are refused before they are used, and quickly.
TEST(TreeManifest, RefusesForgedCountsAndCutBytes) {
    Bytes huge;
    patch_test::packUInt(huge, (uint64_t)1 << 40);
    patch_test::packUInt(huge, 0755);
    EXPECT_EQ(readReason(huge), kavren_kTreeEntryLimit);
    TTreeLimits many = kLimits;
    many.maxEntries = 100000000;
    many.maxMemoryBytes = ~(uint64_t)0;
    Bytes allowedButAbsent;  // more entries than its bytes can hold: refused before any is made
    patch_test::packUInt(allowedButAbsent, 50000000);
    patch_test::packUInt(allowedButAbsent, 0755);
    EXPECT_EQ(readReason(allowedButAbsent, many), kavren_kTreeManifestInvalid);
    std::vector<EntrySpec> hundred;
    for (int i = 100; i < 200; ++i) hundred.push_back(file(std::to_string(i)));
    many.maxMemoryBytes = 99 * kTreeEntryMemorySize;
    EXPECT_EQ(readReason(makeManifest(hundred), many), kavren_kTreeManifestMemoryLimit);

    const Bytes whole = manifestBytes(wellFormed());
    for (size_t cut = 0; cut < whole.size(); ++cut)
        EXPECT_NE(readReason(Bytes(whole.begin(), whole.begin() + cut)), kavren_kTreeOk) << cut;
    Bytes longer = whole;
    longer.push_back(0);
    EXPECT_EQ(readReason(longer), kavren_kTreeManifestInvalid);
}

TEST(TreeManifest, RefusesStreamsThatDoNotMatchTheFiles) {
    const std::vector<uint32_t> missing = {0};
    EXPECT_EQ(readReason(makeManifest({file("a"), file("b")}, {}, &missing)), kavren_kTreeNewOrderInvalid);
    const std::vector<uint32_t> twice = {0, 0};
    EXPECT_EQ(readReason(makeManifest({file("a"), file("b")}, {}, &twice)), kavren_kTreeNewOrderInvalid);
    const std::vector<uint32_t> notStream = {0, 1};
    EXPECT_EQ(readReason(makeManifest({file("a"), withSource(file("b"), kTreeSourceNewCopy, 0)}, {}, &notStream)),
              kavren_kTreeNewOrderInvalid);
    TTreeManifest m = wellFormed();
    m.oldLocator.init(2, kManifestMaxLocatorCells + 1);
    EXPECT_EQ(readReason(m), kavren_kTreeLocatorInvalid);
}

TEST(TreeManifest, OrdersEachDirectoryRightBeforeWhatItHolds) {
    EXPECT_LT(treePathCompare("a", "a/b"), 0);
    EXPECT_LT(treePathCompare("a/b", "a-b"), 0);  // '/' sorts below '-', which sorts below '.'
    EXPECT_LT(treePathCompare("a/z", "a.b"), 0);
    EXPECT_LT(treePathCompare("a-b", "a.b"), 0);
    EXPECT_EQ(treePathCompare("a/b", "a/b"), 0);
    EXPECT_EQ(readReason(makeManifest({dir("a"), file("a/z"), file("a-b"), file("a.b")})), kavren_kTreeOk);
}

TEST(DigestLocator, NamesTheFilesWhoseDigestsDiffer) {
    for (uint64_t count : {1u, 5u, 16u, 17u, 1000u, 100000u}) {
        TDigestLocator expected, found;
        const size_t cells = locatorCellCount(count, 16);
        expected.init(count, cells);
        found.init(count, cells);
        std::vector<uint64_t> differing;
        for (uint64_t i = 0; i < count && differing.size() < 4; i += 1 + count / 3) differing.push_back(i);
        for (uint64_t i = 0; i < count; ++i) {
            expected.add(i, digestOf((uint32_t)i));
            const bool isDiffering = std::find(differing.begin(), differing.end(), i) != differing.end();
            found.add(i, digestOf((uint32_t)i + (isDiffering ? 1000000 : 0)));
        }
        std::vector<uint64_t> named;
        EXPECT_TRUE(TDigestLocator::locate(expected, found, &named)) << count;
        EXPECT_EQ(named, differing) << count;
    }
}

TEST(DigestLocator, SaysSoWhenMoreDifferThanItCanName) {
    TDigestLocator expected, found;
    expected.init(1000, 16);
    found.init(1000, 16);
    for (uint32_t i = 0; i < 1000; ++i) {
        expected.add(i, digestOf(i));
        found.add(i, digestOf(i < 40 ? i + 5000 : i));
    }
    std::vector<uint64_t> named;
    EXPECT_FALSE(TDigestLocator::locate(expected, found, &named));
    for (uint64_t i : named) EXPECT_LT(i, 40u);  // whatever it names differs
    TDigestLocator none;
    none.init(1000, 0);
    EXPECT_FALSE(TDigestLocator::locate(none, none, &named) && !named.empty());
}

}  // namespace
