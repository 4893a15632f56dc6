// tree_test_support.h: manifests and tree diffs built by hand, for the tests of the tree patcher:
// a manifest from a list of entries, and a container holding it (stored plain) with a content diff.
#ifndef VORLIX_TREE_TEST_SUPPORT_H
#define VORLIX_TREE_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "patch_test_support.h"
#include "temp_dir.h"
#include "tree/manifest_writer.h"
#include "tree/tree_container.h"
#include "tree/tree_manifest.h"

namespace tree_test {

using patch_test::Bytes;

struct EntrySpec {
    std::string path;
    uint8_t kind = kTreeKindFile;
    uint8_t source = kTreeSourceStream;
    bool hasOld = false;
    uint16_t mode = 0644;
    uint32_t ref = 0;
    uint64_t size = 0;
    std::string target;
};

inline EntrySpec dir(const std::string& path, uint16_t mode = 0755) {
    EntrySpec e;
    e.path = path;
    e.kind = kTreeKindDir;
    e.mode = mode;
    return e;
}
inline EntrySpec file(const std::string& path, uint64_t size = 0) {
    EntrySpec e;
    e.path = path;
    e.size = size;
    return e;
}
inline EntrySpec symlinkTo(const std::string& path, const std::string& target) {
    EntrySpec e;
    e.path = path;
    e.kind = kTreeKindSymlink;
    e.target = target;
    return e;
}
inline EntrySpec oldFile(const std::string& path) {
    EntrySpec e;
    e.path = path;
    e.kind = kTreeKindNone;
    e.hasOld = true;
    return e;
}

// A manifest of the entries, as given (order, references and all); the new order lists the stream
// files in entry order unless given.
inline TTreeManifest makeManifest(const std::vector<EntrySpec>& specs, std::vector<TTreeLayoutItem> layout = {},
                                  const std::vector<uint32_t>* newOrder = nullptr) {
    TTreeManifest m;
    for (const EntrySpec& s : specs) {
        TTreeEntry e{};
        e.pathOffset = m.pool.size();
        e.pathLength = (uint32_t)s.path.size();
        m.pool += s.path;
        e.kind = s.kind;
        e.source = s.source;
        e.hasOld = s.hasOld;
        e.mode = s.mode;
        e.ref = s.ref;
        e.size = s.size;
        e.targetOffset = m.pool.size();
        e.targetLength = (uint32_t)s.target.size();
        m.pool += s.target;
        if (!newOrder && e.kind == kTreeKindFile && e.source == kTreeSourceStream)
            m.newOrder.push_back((uint32_t)m.entries.size());
        m.entries.push_back(e);
    }
    if (newOrder) m.newOrder = *newOrder;
    m.oldLayout = std::move(layout);
    return m;
}

inline TDigest128 digestOf(const std::string& bytes) {
    TDigest128Hasher hasher;
    hasher.update((const kavren_byte*)bytes.data(), bytes.size());
    return hasher.digest();
}

// Gives the manifest the digests a writer would: of the needed old files (read below oldRoot) and
// of the new files (the stream files' bytes from newStream, in the new order, as far as it goes).
inline void sealDigests(TTreeManifest& m, const std::string& oldRoot, const std::string& newStream) {
    std::vector<std::string> contents(m.entries.size());
    uint64_t offset = 0;
    for (uint32_t i : m.newOrder) {
        if (offset < newStream.size()) contents[i] = newStream.substr((size_t)offset, (size_t)m.entries[i].size);
        offset += m.entries[i].size;
    }
    std::vector<TDigest128> oldDigests, newDigests;
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const TTreeEntry& e = m.entries[i];
        if (e.hasOld) oldDigests.push_back(digestOf(readFile(oldRoot + "/" + std::string(m.path(e)))));
        if (e.kind != kTreeKindFile) continue;
        if (e.source == kTreeSourceOldSame) contents[i] = readFile(oldRoot + "/" + std::string(m.path(e)));
        if (e.source == kTreeSourceOldOther) contents[i] = readFile(oldRoot + "/" + std::string(m.path(m.entries[e.ref])));
        if (e.source == kTreeSourceNewCopy) contents[i] = contents[e.ref];
        newDigests.push_back(digestOf(contents[i]));
    }
    const auto seal = [](const std::vector<TDigest128>& digests, size_t maxCells, TDigest128* out_set,
                         TDigestLocator* out_locator) {
        TDigestSet set;
        out_locator->init(digests.size(), locatorCellCount(digests.size(), maxCells));
        for (size_t k = 0; k < digests.size(); ++k) {
            set.add(digests[k]);
            out_locator->add(k, digests[k]);
        }
        *out_set = set.digest();
    };
    seal(oldDigests, kTreeOldLocatorCells, &m.oldSetDigest, &m.oldLocator);
    seal(newDigests, kTreeNewLocatorCells, &m.newSetDigest, &m.newLocator);
}

inline Bytes manifestBytes(const TTreeManifest& m) {
    Bytes out;
    mordu_writeTreeManifest(m, out);
    return out;
}

// A tree diff holding the plain manifest bytes and the content diff.
inline Bytes containerBytes(const Bytes& manifest, const Bytes& contentDiff) {
    TTreeHeader header;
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
