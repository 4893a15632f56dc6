// The manifest of a tree diff: what the writer writes the reader reads and the binder puts back
// together with the known old entries, every hostile manifest is refused with its reason before
// anything could act on it, and the sketches tell the entries apart that differ.
#include <gtest/gtest.h>

#include <random>

#include "tree/manifest_format.h"
#include "tree/manifest_reader.h"
#include "tree/tree_sketch.h"
#include "tree_test_support.h"

using namespace tree_test;

namespace {

const TTreeLimits kLimits = {1000, 4096, (uint64_t)64 << 20, (uint64_t)1 << 40};

kavren_TTreeReason readReason(const Bytes& bytes, const TTreeLimits& limits = kLimits,
                              TTreeDescription* out = nullptr) {
    TTreeDescription d;
    kavren_TTreeReason reason = kavren_kTreeOk;
    const bool isRead = kavren_readTreeManifest(bytes.data(), bytes.size(), limits, out ? out : &d, &reason);
    EXPECT_EQ(isRead, reason == kavren_kTreeOk);
    return reason;
}

// Written, read and bound to its own known entries (or to known, when given).
kavren_TTreeReason bindReason(const TTreeManifest& m, const TTreeLimits& limits = kLimits, TTreeManifest* out = nullptr,
                              const std::vector<TTreeKnownEntry>* known = nullptr) {
    TTreeDescription d;
    const kavren_TTreeReason read = readReason(manifestBytes(m), limits, &d);
    if (read != kavren_kTreeOk) return read;
    TTreeManifest bound;
    kavren_TTreeReason reason = kavren_kTreeOk;
    const bool isBound = kavren_bindTreeManifest(d, known ? *known : knownEntries(m), limits.maxOutputBytes,
                                                 out ? out : &bound, &reason);
    EXPECT_EQ(isBound, reason == kavren_kTreeOk);
    return reason;
}

TDigest128 digestOf(uint32_t seed) {
    TDigest128Hasher h;
    h.update((const kavren_byte*)&seed, sizeof(seed));
    return h.digest();
}

TestEntry withSource(TestEntry e, uint8_t source, uint32_t ref = 0) {
    e.source = source;
    e.ref = ref;
    return e;
}
TestEntry hardLink(const std::string& path, uint32_t ref) {
    TestEntry e = file(path);
    e.kind = kTreeKindHardLink;
    e.ref = ref;
    return e;
}
TestEntry walked(TestEntry e) {
    e.isWalked = true;
    return e;
}

// Every kind of entry, listed and known, kept and replaced, every source and reference; a layout
// with items before and after the kept run and a hole; a new order that is not entry order.
TTreeManifest wellFormed() {
    const std::vector<TestEntry> entries = {
        dir("a", 0700),                                                        // 0
        file("a/f", 12),                                                       // 1
        kept(dir("b")),                                                        // 2
        kept(file("b/kept", 0), 30),                                           // 3
        withSource(file("b/moved"), kTreeSourceOldOther, 7),                   // 4
        replaced(file("b/same"), 40),                                          // 5: grew
        replaced(withSource(file("b/same-bytes", 0), kTreeSourceOldSame), 9),  // 6
        replaced(removed("b/zold"), 50),                                       // 7
        replaced(file("b/zz", 3), 10),                                         // 8: shrank
        kept(symlinkTo("b/zz-link", "zz")),                                    // 9
        withSource(file("c"), kTreeSourceNewCopy, 1),                          // 10
        hardLink("d", 1),                                                      // 11
        walked(dir("e", 0750)),                                                // 12
        kept(file("e/k", 0), 20),                                              // 13
        removed("gone"),                                                       // 14
        oldFile("h/old"),                                                      // 15
        symlinkTo("l", "../outside/x"),                                        // 16
    };
    std::vector<TestEntry> s = entries;
    s[5].size = 45;
    const std::vector<uint32_t> order = {8, 1, 5};
    TTreeManifest m = makeManifest(s, {{false, 7, 0}, {true, 0, 100}, {false, 15, 0}}, &order);
    // Lead: "b/zold" and a hole; kept run: "b/kept", "e/k"; tail: "h/old".
    m.keptRunBegin = 2;
    m.oldLayout.insert(m.oldLayout.begin() + 2, {{false, 3, 0}, {false, 13, 0}});
    m.keptRunEnd = 4;
    m.rootMode = 0750;
    TTreeChecks& c = m.checks;
    c.knownDirectories = {1};
    c.knownOthers = 7;
    c.directoryCapacity = 2;
    c.directorySketches = {TTreeSketch(2)};
    c.directorySketches[0].toggle(12345);
    c.otherSketch = TTreeSketch(3);
    c.otherSketch.toggle(777);
    c.newSketch = TTreeSketch(2);
    c.oldSetDigest = digestOf(1);
    c.newSetDigest = digestOf(2);
    return m;
}

TEST(TreeManifest, ReadsAndBindsBackWhatItWrites) {
    const TTreeManifest written = wellFormed();
    TTreeManifest read;
    ASSERT_EQ(bindReason(written, kLimits, &read), kavren_kTreeOk);
    ASSERT_EQ(read.entries.size(), written.entries.size());
    for (size_t i = 0; i < read.entries.size(); ++i) {
        const TTreeEntry& a = read.entries[i];
        const TTreeEntry& b = written.entries[i];
        EXPECT_EQ(read.path(a), written.path(b));
        EXPECT_EQ(a.kind, b.kind) << i;
        EXPECT_EQ(a.hasOld, b.hasOld) << i;
        EXPECT_EQ(a.isWalked, b.isWalked) << i;
        EXPECT_EQ(a.isKnown, b.isKnown) << i;
        EXPECT_EQ(a.isKept, b.isKept) << i;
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
            EXPECT_EQ(read.target(a), written.target(b)) << i;
        }
    }
    EXPECT_EQ(read.rootMode, 0750);
    ASSERT_EQ(read.oldLayout.size(), 5u);
    EXPECT_EQ(read.oldLayout[0].entry, 7u);
    EXPECT_EQ(read.oldLayout[1].holeSize, 100u);
    EXPECT_EQ(read.oldLayout[2].entry, 3u);  // the kept run, which the manifest does not list
    EXPECT_EQ(read.oldLayout[3].entry, 13u);
    EXPECT_EQ(read.oldLayout[4].entry, 15u);
    EXPECT_EQ(read.keptRunBegin, 2u);
    EXPECT_EQ(read.keptRunEnd, 4u);
    EXPECT_EQ(read.newOrder, (std::vector<uint32_t>{8, 1, 5}));
    EXPECT_EQ(read.streamSize, 12u + 45u + 3u);
    const TTreeChecks& c = read.checks;
    EXPECT_EQ(c.knownDirectories, std::vector<uint64_t>{1});
    EXPECT_EQ(c.knownOthers, 7u);
    EXPECT_EQ(c.directorySketches[0].sums(), written.checks.directorySketches[0].sums());
    EXPECT_EQ(c.otherSketch.sums(), written.checks.otherSketch.sums());
    EXPECT_EQ(c.newSketch.capacity(), 2u);
    EXPECT_TRUE(c.oldSetDigest == written.checks.oldSetDigest);
    EXPECT_TRUE(c.newSetDigest == written.checks.newSetDigest);
}

// A well-formed manifest with one thing changed, refused by the reader or the binder.
struct THostileCase {
    const char* name;
    std::vector<TestEntry> entries;
    std::vector<TTreeLayoutItem> layout;
    kavren_TTreeReason reason;
};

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
        {"removed path traversal", {removed("../x")}, {}, kavren_kTreePathDotComponent},
        {"parent missing", {file("d/x")}, {}, kavren_kTreePathParentMissing},
        {"parent only an old file", {oldFile("d"), file("d/x")}, {}, kavren_kTreePathParentMissing},
        {"parent only removed", {removed("d"), file("d/x")}, {}, kavren_kTreePathParentMissing},
        {"file below a file", {file("f"), file("f/x")}, {}, kavren_kTreePathBelowNonDirectory},
        {"below a symlink to outside",
         {symlinkTo("l", "/etc"), file("l/passwd")},
         {},
         kavren_kTreePathBelowNonDirectory},
        {"below a kept symlink",
         {kept(symlinkTo("l", "/etc")), file("l/passwd")},
         {},
         kavren_kTreePathBelowNonDirectory},
        {"below a kept file", {kept(file("f")), dir("f/x")}, {}, kavren_kTreePathBelowNonDirectory},
        {"below a hard link", {file("f"), hardLink("g", 0), dir("g/x")}, {}, kavren_kTreePathBelowNonDirectory},
        {"unknown kind",
         {[] {
             TestEntry e = file("x");
             e.kind = 5;
             return e;
         }()},
         {},
         kavren_kTreeEntryInvalid},
        {"source on a directory", {withSource(dir("x"), kTreeSourceNewCopy)}, {}, kavren_kTreeEntryInvalid},
        {"mode beyond the permission bits",
         {[] {
             TestEntry e = file("x");
             e.mode = 04755;
             return e;
         }()},
         {},
         kavren_kTreeModeInvalid},
        {"copy from the same path without its old file",
         {withSource(file("x"), kTreeSourceOldSame)},
         {},
         kavren_kTreeCopySourceInvalid},
        {"move from an entry without an old file",
         {file("a"), withSource(file("b"), kTreeSourceOldOther, 0)},
         {},
         kavren_kTreeCopySourceInvalid},
        {"move from a kept directory",
         {kept(dir("a")), withSource(file("b"), kTreeSourceOldOther, 0)},
         {},
         kavren_kTreeCopySourceInvalid},
        {"copy of a directory",
         {dir("a"), withSource(file("b"), kTreeSourceNewCopy, 0)},
         {},
         kavren_kTreeCopySourceInvalid},
        {"hard link to a symlink", {symlinkTo("a", "x"), hardLink("b", 0)}, {}, kavren_kTreeHardLinkInvalid},
        {"empty symlink target", {symlinkTo("l", "")}, {}, kavren_kTreeSymlinkInvalid},
        {"NUL in a symlink target", {symlinkTo("l", std::string("x\0y", 3))}, {}, kavren_kTreeSymlinkInvalid},
        {"old stream over a file with no old file", {file("a")}, {{false, 0, 0}}, kavren_kTreeOldLayoutInvalid},
        {"old stream over a kept directory", {kept(dir("a"))}, {{false, 0, 0}}, kavren_kTreeOldLayoutInvalid},
        {"old stream over a removed path", {removed("a")}, {{false, 0, 0}}, kavren_kTreeOldLayoutInvalid},
        {"old stream over one file twice",
         {oldFile("a")},
         {{false, 0, 0}, {false, 0, 0}},
         kavren_kTreeOldLayoutInvalid},
        {"old stream beyond the entries", {oldFile("a")}, {{false, 1, 0}}, kavren_kTreeOldLayoutInvalid},
        {"empty hole", {oldFile("a")}, {{true, 0, 0}}, kavren_kTreeOldLayoutInvalid},
        {"known entry below a listed directory not walked",
         {dir("d"), kept(file("d/k"))},
         {},
         kavren_kTreeKnownEntryInvalid},
        {"walked directory below one not walked", {dir("d"), walked(dir("d/e"))}, {}, kavren_kTreeKnownEntryInvalid},
        {"known entry below a replaced one",
         {replaced(dir("d"), 3), kept(file("d/k"))},
         {},
         kavren_kTreeKnownEntryInvalid},
    };
    for (const THostileCase& c : cases)
        EXPECT_STREQ(kavren_treeReasonName(bindReason(makeManifest(c.entries, c.layout))),
                     kavren_treeReasonName(c.reason))
            << c.name;
    // A NUL byte ends a stored path, so a path cannot hold one: what follows it misreads, and is refused.
    EXPECT_NE(bindReason(makeManifest({file(std::string("b\0a", 3))})), kavren_kTreeOk);
}

// What the binder is given must be what the walk can find: as many known entries as declared at each
// depth, in order, none at a listed path, a replaced one a regular file.
TEST(TreeManifest, RefusesKnownEntriesThatDoNotAddUp) {
    const TTreeManifest m = makeManifest({kept(dir("a")), kept(file("a/f"), 3), replaced(file("g", 4), 3)});
    std::vector<TTreeKnownEntry> known = knownEntries(m);
    EXPECT_EQ(bindReason(m, kLimits, nullptr, &known), kavren_kTreeOk);
    std::vector<TTreeKnownEntry> fewer(known.begin(), known.end() - 1);
    EXPECT_EQ(bindReason(m, kLimits, nullptr, &fewer), kavren_kTreeKnownEntryInvalid);
    std::vector<TTreeKnownEntry> deeper = known;
    deeper[0].kind = kTreeKindFile;  // no directory at depth 1 where the diff declares one
    EXPECT_EQ(bindReason(m, kLimits, nullptr, &deeper), kavren_kTreeKnownEntryInvalid);
    std::vector<TTreeKnownEntry> unordered = known;
    std::swap(unordered[1], unordered[2]);
    EXPECT_EQ(bindReason(m, kLimits, nullptr, &unordered), kavren_kTreePathOutOfOrder);
    std::vector<TTreeKnownEntry> replacedLink = known;
    replacedLink[2].kind = kTreeKindSymlink;
    EXPECT_EQ(bindReason(m, kLimits, nullptr, &replacedLink), kavren_kTreeReplacementInvalid);
    TTreeManifest listedToo =
        makeManifest({kept(dir("a")), kept(file("a/f"), 3), replaced(file("g", 4), 3), file("h")});
    std::vector<TTreeKnownEntry> atListed = knownEntries(listedToo);
    atListed[2].path = "h";  // where the diff lists an entry: the walk never finds one there
    EXPECT_EQ(bindReason(listedToo, kLimits, nullptr, &atListed), kavren_kTreePathDuplicate);
    // A replaced file that shrank by more than its old file held.
    const TTreeManifest shrank = makeManifest({replaced(file("f", 1), 5)});
    std::vector<TTreeKnownEntry> smaller = knownEntries(shrank);
    smaller[0].size = 3;
    EXPECT_EQ(bindReason(shrank, kLimits, nullptr, &smaller), kavren_kTreeEntryInvalid);
}

// The sections of the known entries and the sketches, forged in the bytes.
TEST(TreeManifest, RefusesForgedKnownEntriesAndSketches) {
    Bytes huge;
    patch_test::packUInt(huge, 0755);
    patch_test::packUInt(huge, 1);
    patch_test::packUInt(huge, (uint64_t)1 << 40);  // known directories at depth 1
    EXPECT_EQ(readReason(huge), kavren_kTreeEntryLimit);
    TTreeLimits tight = kLimits;
    tight.maxMemoryBytes = 10 * kTreeEntryMemorySize;
    Bytes many;
    patch_test::packUInt(many, 0755);
    patch_test::packUInt(many, 0);
    patch_test::packUInt(many, 11);  // known others: more than the memory allows
    EXPECT_EQ(readReason(many, tight), kavren_kTreeManifestMemoryLimit);

    TTreeManifest m = wellFormed();
    m.checks.otherSketch = TTreeSketch(kTreeSketchMaxCapacity + 1);
    EXPECT_EQ(bindReason(m), kavren_kTreeSketchInvalid);
    m = wellFormed();
    m.checks.directoryCapacity = kTreeSketchMaxCapacity + 1;
    EXPECT_EQ(bindReason(m), kavren_kTreeSketchInvalid);
    // Replaced places that do not increase, or lie beyond the known entries.
    for (const uint32_t place : {0u, 9u}) {
        m = wellFormed();
        m.entries[8].known = place;
        EXPECT_EQ(bindReason(m), kavren_kTreeReplacementInvalid) << place;
    }
    // The listed entries' old-file bit on a replaced one. The bytes: rootMode (2), no depths, one
    // other, no listed entry, one replaced at place 0, and its kind byte.
    Bytes bytes = manifestBytes(makeManifest({replaced(removed("f"), 3)}));
    EXPECT_EQ(readReason(bytes), kavren_kTreeOk);
    ASSERT_EQ(Bytes(bytes.begin() + 2, bytes.begin() + 8), (Bytes{0, 1, 0, 1, 0, kTreeKindNone}));
    bytes[7] = kManifestHasOldBit;
    EXPECT_EQ(readReason(bytes), kavren_kTreeReplacementInvalid);
}

TEST(TreeManifest, RefusesWhatTheLimitsDoNotAllow) {
    TTreeLimits limits = kLimits;
    limits.maxEntries = 2;
    EXPECT_EQ(bindReason(makeManifest({file("a"), file("b"), file("c")}), limits), kavren_kTreeEntryLimit);
    EXPECT_EQ(bindReason(makeManifest({kept(dir("a")), kept(file("a/b")), file("c")}), limits), kavren_kTreeEntryLimit);
    limits = kLimits;
    limits.maxPathLength = 8;
    EXPECT_EQ(bindReason(makeManifest({file("123456789")}), limits), kavren_kTreePathLengthLimit);
    EXPECT_EQ(bindReason(makeManifest({symlinkTo("l", "123456789")}), limits), kavren_kTreePathLengthLimit);
    // Paths that share a long prefix take their whole length of memory, however short the manifest.
    limits = kLimits;
    limits.maxMemoryBytes = 64 * kTreeEntryMemorySize;
    std::vector<TestEntry> deep = {dir(std::string(200, 'd'))};
    for (int i = 0; i < 40; ++i) deep.push_back(file(std::string(200, 'd') + "/" + std::to_string(100 + i)));
    EXPECT_EQ(bindReason(makeManifest(deep), limits), kavren_kTreeManifestMemoryLimit);
    limits = kLimits;
    limits.maxOutputBytes = 100;
    EXPECT_EQ(bindReason(makeManifest({file("a", 60), file("b", 41)}), limits), kavren_kTreeOutputLimit);
    EXPECT_EQ(bindReason(makeManifest({file("a", 60), file("b", 40)}), limits), kavren_kTreeOk);
    // A replaced file's size is known once its old file is: the binder holds the total to the limit.
    EXPECT_EQ(bindReason(makeManifest({file("a", 60), replaced(file("b", 41), 30)}), limits), kavren_kTreeOutputLimit);
    EXPECT_EQ(bindReason(makeManifest({file("a", 60), replaced(file("b", 40), 50)}), limits), kavren_kTreeOk);
}

// Counts and lengths from forged bytes are refused before they are used, and quickly.
TEST(TreeManifest, RefusesForgedCountsAndCutBytes) {
    TTreeLimits many = kLimits;
    many.maxEntries = 100000000;
    many.maxMemoryBytes = ~(uint64_t)0;
    Bytes allowedButAbsent;  // more entries than its bytes can hold: refused before any is made
    for (uint64_t v : {0755, 0, 0, 50000000}) patch_test::packUInt(allowedButAbsent, v);
    EXPECT_EQ(readReason(allowedButAbsent, many), kavren_kTreeManifestInvalid);
    std::vector<TestEntry> hundred;
    for (int i = 100; i < 200; ++i) hundred.push_back(file(std::to_string(i)));
    many.maxMemoryBytes = 99 * kTreeEntryMemorySize;
    EXPECT_EQ(bindReason(makeManifest(hundred), many), kavren_kTreeManifestMemoryLimit);

    const Bytes whole = manifestBytes(wellFormed());
    for (size_t cut = 0; cut < whole.size(); ++cut)
        EXPECT_NE(readReason(Bytes(whole.begin(), whole.begin() + cut)), kavren_kTreeOk) << cut;
    Bytes longer = whole;
    longer.push_back(0);
    EXPECT_EQ(readReason(longer), kavren_kTreeManifestInvalid);
}

TEST(TreeManifest, RefusesStreamsThatDoNotMatchTheFiles) {
    const std::vector<uint32_t> missing = {0};
    EXPECT_EQ(bindReason(makeManifest({file("a"), file("b")}, {}, &missing)), kavren_kTreeNewOrderInvalid);
    const std::vector<uint32_t> twice = {0, 0};
    EXPECT_EQ(bindReason(makeManifest({file("a"), file("b")}, {}, &twice)), kavren_kTreeNewOrderInvalid);
    const std::vector<uint32_t> notStream = {0, 1};
    EXPECT_EQ(bindReason(makeManifest({file("a"), withSource(file("b"), kTreeSourceNewCopy, 0)}, {}, &notStream)),
              kavren_kTreeNewOrderInvalid);
    const std::vector<uint32_t> kept0 = {0, 1};
    EXPECT_EQ(bindReason(makeManifest({kept(file("a")), file("b")}, {}, &kept0)), kavren_kTreeNewOrderInvalid);
}

TEST(TreeManifest, OrdersEachDirectoryRightBeforeWhatItHolds) {
    EXPECT_LT(treePathCompare("a", "a/b"), 0);
    EXPECT_LT(treePathCompare("a/b", "a-b"), 0);  // '/' sorts below '-', which sorts below '.'
    EXPECT_LT(treePathCompare("a/z", "a.b"), 0);
    EXPECT_LT(treePathCompare("a-b", "a.b"), 0);
    EXPECT_EQ(treePathCompare("a/b", "a/b"), 0);
    EXPECT_EQ(bindReason(makeManifest({dir("a"), file("a/z"), file("a-b"), file("a.b")})), kavren_kTreeOk);
}

// Two sets that differ in at most the capacity: the values of the difference, from either side, and
// nothing else; more: refused, or (when the sums happen to look like fewer) a count that does not
// match what is found.
TEST(TreeSketch, GivesTheValuesOfADifferenceUpToItsCapacity) {
    std::mt19937 random(7);
    for (size_t capacity : {1u, 2u, 8u, 64u}) {
        for (size_t differing = 0; differing <= capacity + 2; ++differing) {
            std::vector<uint32_t> common(500), ours, theirs;
            for (uint32_t& v : common) v = random() | 1;
            for (size_t k = 0; k < differing; ++k) (k % 3 == 0 ? theirs : ours).push_back(random() | 1);
            TTreeSketch a(capacity), b(capacity);
            for (uint32_t v : common) a.toggle(v), b.toggle(v);
            for (uint32_t v : ours) a.toggle(v);
            for (uint32_t v : theirs) b.toggle(v);
            a.merge(b);
            TTreeSketchDifference difference;
            const bool isDecoded = difference.decode(a);
            size_t held = 0;
            for (uint32_t v : ours) held += difference.holds(v);
            for (uint32_t v : theirs) held += difference.holds(v);
            size_t wrong = 0;
            for (uint32_t v : common) wrong += difference.holds(v);
            if (differing <= capacity) {
                EXPECT_TRUE(isDecoded) << capacity << " " << differing;
                EXPECT_EQ(difference.count(), differing);
                EXPECT_EQ(held, differing);
                EXPECT_EQ(wrong, 0u);
            } else {
                EXPECT_FALSE(isDecoded && held == difference.count() && wrong == 0) << capacity << " " << differing;
            }
        }
    }
    TTreeSketch none(4);
    for (uint32_t v : {5u, 9u, 5u, 9u}) none.toggle(v);  // each added twice: gone
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(treeSketchValue(TDigest128{}), 1u);  // never 0, which no sum would see
}

}  // namespace
