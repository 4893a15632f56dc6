// tree_manifest.h: the manifest of a tree diff as both sides hold it in memory. One list of paths in
// tree order describes the new tree and the old files the diff needs: an entry is a directory, a
// regular file, a symlink or a hard link of the new tree, and may in addition name the old file at
// its path as needed (hasOld). Beside the list: how the content diff's old stream is laid out over
// the needed old files (with holes for old bytes it does not read), the order of the new files whose
// bytes the content diff makes, and the digests that check the old files and the new tree.
#ifndef VORLIX_TREE_MANIFEST_H
#define VORLIX_TREE_MANIFEST_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checksum/digest.h"
#include "digest_locator.h"
#include "patch/patch_types.h"

enum TTreeKind : uint8_t {
    kTreeKindNone = 0,      // no new entry: only the old file at this path is needed
    kTreeKindDir = 1,
    kTreeKindFile = 2,
    kTreeKindSymlink = 3,
    kTreeKindHardLink = 4,  // another name of an earlier file entry
};

// Where a new regular file's bytes come from.
enum TTreeSource : uint8_t {
    kTreeSourceStream = 0,    // the next bytes of the content diff's new stream
    kTreeSourceOldSame = 1,   // a copy of the old file at the same path
    kTreeSourceOldOther = 2,  // a copy of the old file of another entry (a move or rename)
    kTreeSourceNewCopy = 3,   // a copy of an earlier new file with the same bytes
};

// Only the permission bits travel: set-id and sticky bits are dropped, since owners do not.
constexpr uint32_t kTreeModeMask = 0777;

struct TTreeEntry {
    uint64_t pathOffset;  // the path in TTreeManifest::pool: '/'-separated, relative
    uint32_t pathLength;
    uint8_t kind;         // TTreeKind
    uint8_t source;       // TTreeSource, for kind kTreeKindFile
    bool hasOld;          // the old file at this path is needed
    uint16_t mode;        // directories and files: the permission bits
    uint32_t ref;         // kTreeSourceOldOther: the entry whose old file is copied; kTreeSourceNewCopy and
                          // kTreeKindHardLink: the earlier file entry
    uint64_t size;        // stream files: their size; other files: known once the old files are seen
    uint64_t targetOffset;  // symlinks: the target in the pool, bytes as stored
    uint32_t targetLength;
};

// One piece of the content diff's old stream: the old file of an entry, or bytes it never reads.
struct TTreeLayoutItem {
    bool isHole;
    uint32_t entry;     // not a hole: the entry whose old file this is
    uint64_t holeSize;  // a hole: its length
};

struct TTreeManifest {
    uint16_t rootMode = 0755;
    std::vector<TTreeEntry> entries;
    std::string pool;  // paths and symlink targets
    std::vector<TTreeLayoutItem> oldLayout;
    std::vector<uint32_t> newOrder;  // the stream files in the order of the new stream
    TDigest128 oldSetDigest{};       // over the digests of the needed old files, in entry order
    TDigest128 newSetDigest{};       // over the digests of the new regular files, in entry order
    TDigestLocator oldLocator;
    TDigestLocator newLocator;

    std::string_view path(const TTreeEntry& entry) const { return {pool.data() + entry.pathOffset, entry.pathLength}; }
    std::string_view target(const TTreeEntry& entry) const {
        return {pool.data() + entry.targetOffset, entry.targetLength};
    }
};

// The order of paths in a manifest: component by component, each compared byte by byte; that is
// byte order with '/' below every other byte, so that every directory comes right before what it
// holds. Negative, 0 or positive as for memcmp.
int treePathCompare(std::string_view a, std::string_view b);

// The set digest over digests given in order, and how a manifest starts it.
class TDigestSet {
public:
    void add(const TDigest128& digest) { m_hasher.update(digest.bytes, kDigest128Size); }
    TDigest128 digest() const { return m_hasher.digest(); }

private:
    TDigest128Hasher m_hasher;
};

// The cells the diff gives each locator at most.
constexpr size_t kTreeOldLocatorCells = 8;
constexpr size_t kTreeNewLocatorCells = 4;

#endif
