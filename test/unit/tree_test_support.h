// tree_test_support.h: manifests and tree diffs built by hand, for the tests of the tree patcher:
// a manifest from a list of entries (listed ones, and known old ones, kept or replaced), its known old
// entries, its checks as a writer would seal them, and a container holding it (stored plain) with a
// content diff.
#ifndef VORLIX_TREE_TEST_SUPPORT_H
#define VORLIX_TREE_TEST_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "patch_test_support.h"
#include "temp_dir.h"
#include "tree/entry_digest.h"
#include "tree/manifest_binder.h"
#include "tree/manifest_writer.h"
#include "tree/tree_container.h"
#include "tree/tree_manifest.h"

namespace tree_test {

using patch_test::Bytes;

struct TestEntry {
    std::string path;
    uint8_t kind = kTreeKindFile;
    uint8_t source = kTreeSourceStream;
    bool hasOld = false;
    bool isWalked = false;
    bool isKnown = false;
    bool isKept = false;
    uint16_t mode = 0644;
    uint32_t ref = 0;
    uint64_t size = 0;
    uint64_t oldSize = 0;
    std::string target;
};

inline TestEntry entryOf(const std::string& path, uint8_t kind) {
    TestEntry e;
    e.path = path;
    e.kind = kind;
    return e;
}
inline TestEntry dir(const std::string& path, uint16_t mode = 0755) {
    TestEntry e = entryOf(path, kTreeKindDir);
    e.mode = mode;
    return e;
}
inline TestEntry file(const std::string& path, uint64_t size = 0) {
    TestEntry e = entryOf(path, kTreeKindFile);
    e.size = size;
    return e;
}
inline TestEntry symlinkTo(const std::string& path, const std::string& target) {
    TestEntry e = entryOf(path, kTreeKindSymlink);
    e.target = target;
    return e;
}
// A listed old file: read by its path.
inline TestEntry oldFile(const std::string& path) {
    TestEntry e = entryOf(path, kTreeKindNone);
    e.hasOld = true;
    return e;
}
// A listed old entry the new tree does not have.
inline TestEntry removed(const std::string& path) { return entryOf(path, kTreeKindNone); }
// A known old entry kept as it is.
inline TestEntry kept(TestEntry e, uint64_t oldSize = 0) {
    e.isKnown = true;
    e.isKept = true;
    e.hasOld = e.kind == kTreeKindFile;
    e.source = e.kind == kTreeKindFile ? kTreeSourceOldSame : 0;
    e.oldSize = oldSize;
    return e;
}
// A known old file of oldSize bytes, replaced by e (kind kTreeKindNone: not in the new tree).
inline TestEntry replaced(TestEntry e, uint64_t oldSize) {
    e.isKnown = true;
    e.hasOld = true;
    e.oldSize = oldSize;
    return e;
}

// A bound manifest of the entries, as given (order, references and all), with the counts of its
// known entries; the new order lists the stream files in entry order unless given, and the layout's
// kept run is empty.
inline TTreeManifest makeManifest(const std::vector<TestEntry>& entries, std::vector<TTreeLayoutItem> layout = {},
                                  const std::vector<uint32_t>* newOrder = nullptr) {
    TTreeManifest m;
    uint32_t known = 0;
    for (const TestEntry& s : entries) {
        TTreeEntry e{};
        e.pathOffset = m.pool.size();
        e.pathLength = (uint32_t)s.path.size();
        m.pool += s.path;
        e.kind = s.kind;
        e.source = s.source;
        e.hasOld = s.hasOld;
        e.isWalked = s.isWalked;
        e.isKnown = s.isKnown;
        e.isKept = s.isKept;
        if (s.isKnown && !(s.isKept && s.kind == kTreeKindDir)) ++m.checks.knownOthers;
        if (s.isKnown && s.isKept && s.kind == kTreeKindDir) {
            const size_t depth = treePathDepth(s.path);
            if (m.checks.knownDirectories.size() < depth) m.checks.knownDirectories.resize(depth, 0);
            ++m.checks.knownDirectories[depth - 1];
        }
        e.known = s.isKnown ? known++ : kTreeNotKnown;
        e.mode = s.mode;
        e.ref = s.ref;
        e.size = s.size;
        e.oldSize = s.oldSize;
        e.targetOffset = m.pool.size();
        e.targetLength = (uint32_t)s.target.size();
        m.pool += s.target;
        if (e.kind == kTreeKindFile && e.source == kTreeSourceStream) {
            m.streamSize += e.size;
            if (!newOrder) m.newOrder.push_back((uint32_t)m.entries.size());
        }
        m.entries.push_back(e);
    }
    if (newOrder) m.newOrder = *newOrder;
    m.oldLayout = std::move(layout);
    m.keptRunBegin = m.keptRunEnd = (uint32_t)m.oldLayout.size();
    return m;
}

// The known old entries of a bound manifest, as a walk would find them.
inline std::vector<TTreeKnownEntry> knownEntries(const TTreeManifest& m) {
    std::vector<TTreeKnownEntry> known;
    for (const TTreeEntry& e : m.entries) {
        if (!e.isKnown) continue;
        const uint8_t kind = e.isKept ? e.kind : (uint8_t)kTreeKindFile;
        known.push_back(TTreeKnownEntry{std::string(m.path(e)), kind, e.isKept ? e.mode : (uint16_t)0644, e.oldSize,
                                        e.isKept ? std::string(m.target(e)) : std::string()});
    }
    return known;
}

inline TDigest128 digestOf(const std::string& bytes) {
    TDigest128Hasher hasher;
    hasher.update((const kavren_byte*)bytes.data(), bytes.size());
    return hasher.digest();
}

// The digest of the old entry at path below oldRoot, as the patch takes it (of a listed old file
// without its mode).
inline TDigest128 oldEntryDigestAt(const std::string& oldRoot, const std::string& path, bool isKnown) {
    const std::string full = oldRoot + "/" + path;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return TDigest128{};
    const uint16_t mode = isKnown ? (uint16_t)(st.st_mode & kTreeModeMask) : 0;
    if (S_ISDIR(st.st_mode)) return treeOldEntryDigest(kTreeKindDir, mode, path, nullptr, "");
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(full.c_str(), target, sizeof(target));
        return treeOldEntryDigest(kTreeKindSymlink, 0, path, nullptr, std::string(target, n > 0 ? (size_t)n : 0));
    }
    const TDigest128 content = digestOf(readFile(full));
    return treeOldEntryDigest(kTreeKindFile, mode, path, &content, "");
}

// Gives the manifest the checks a writer would: the known entries' counts and sketches (of the old
// entries below oldRoot, with the given capacities), the old set digest, and the new files' digest
// and sketch (the stream files' bytes from newStream, in the new order, as far as it goes).
inline void sealChecks(TTreeManifest& m, const std::string& oldRoot, const std::string& newStream,
                       uint64_t directoryCapacity = 2, uint64_t otherCapacity = 8) {
    TTreeChecks& c = m.checks;
    c = TTreeChecks();
    std::vector<std::string> contents(m.entries.size());
    uint64_t offset = 0;
    for (uint32_t i : m.newOrder) {
        if (offset < newStream.size()) contents[i] = newStream.substr((size_t)offset, (size_t)m.entries[i].size);
        offset += m.entries[i].size;
    }
    std::vector<std::pair<size_t, TDigest128>> directories;
    std::vector<TDigest128> others;
    TDigestSet oldSet, newSet;
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const TTreeEntry& e = m.entries[i];
        const std::string path(m.path(e));
        if (e.isKnown || e.hasOld) {
            const TDigest128 digest = oldEntryDigestAt(oldRoot, path, e.isKnown);
            oldSet.add(digest);
            if (e.isKept && e.kind == kTreeKindDir)
                directories.emplace_back(treePathDepth(path), digest);
            else
                others.push_back(digest);
            if (e.isKnown && !(e.isKept && e.kind == kTreeKindDir)) ++c.knownOthers;
        }
        if (e.kind != kTreeKindFile) continue;
        if (e.source == kTreeSourceOldSame) contents[i] = readFile(oldRoot + "/" + path);
        if (e.source == kTreeSourceOldOther)
            contents[i] = readFile(oldRoot + "/" + std::string(m.path(m.entries[e.ref])));
        if (e.source == kTreeSourceNewCopy) contents[i] = contents[e.ref];
        const TDigest128 digest = digestOf(contents[i]);
        newSet.add(digest);
        c.newSketch = c.newSketch.capacity() == 0 ? TTreeSketch(2) : c.newSketch;
        c.newSketch.toggle(treeSketchValue(treeNewFileDigest(path, digest)));
    }
    size_t depths = 0;
    for (const auto& d : directories) depths = std::max(depths, d.first);
    c.knownDirectories.assign(depths, 0);
    for (const auto& d : directories) ++c.knownDirectories[d.first - 1];
    c.directoryCapacity = depths == 0 ? 0 : directoryCapacity;
    for (size_t d = 0; d < depths; ++d)
        c.directorySketches.emplace_back(c.knownDirectories[d] == 0 ? 0 : (size_t)directoryCapacity);
    for (const auto& d : directories) c.directorySketches[d.first - 1].toggle(treeSketchValue(d.second));
    c.otherSketch = TTreeSketch(others.empty() ? 0 : (size_t)otherCapacity);
    for (const TDigest128& d : others) c.otherSketch.toggle(treeSketchValue(d));
    c.oldSetDigest = oldSet.digest();
    c.newSetDigest = newSet.digest();
}

inline Bytes manifestBytes(const TTreeManifest& m) {
    Bytes out;
    mordu_writeTreeManifest(m, out);
    return out;
}

// A tree diff holding the plain manifest bytes and the content diff.
inline Bytes containerBytes(const Bytes& manifest, const Bytes& contentDiff, uint64_t flags = 0) {
    TTreeHeader header;
    header.flags = flags;
    header.manifestSize = manifest.size();
    header.contentDiffSize = contentDiff.size();
    TDigest128Hasher hasher;
    hasher.update(manifest.data(), manifest.size());
    header.manifestDigest = hasher.digest();
    Bytes out;
    mordu_writeTreeHeader(header, out);
    patch_test::append(out, manifest);
    patch_test::append(out, contentDiff);
    return out;
}

inline void writeBytes(const std::string& path, const Bytes& bytes) {
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace tree_test

#endif
