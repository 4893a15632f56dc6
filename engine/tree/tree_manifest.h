// tree_manifest.h: the manifest of a tree diff as both sides hold it in memory, once it is bound to an
// old tree. One list of paths in tree order describes the new tree and the old entries the patch
// uses. Most entries of a release are kept: the same at the same path in the old tree and the new
// one. Those the diff does not name: they are the known old entries, which the patch finds by walking
// the old tree (tree_sketch tells them apart from entries the diff never saw). The diff lists the
// other entries with their paths (added, changed where the old entry is not needed, removed, and the
// old files it reads from folders it does not walk), and describes the known old entries that are
// not kept, by their place among the known ones. Beside the list: how the content diff's old stream
// is laid out over the old files (with holes for old bytes it does not read), the order of the new
// files whose bytes the content diff makes, and the digests and sketches that check the old tree
// and the new one.
#ifndef VORLIX_TREE_MANIFEST_H
#define VORLIX_TREE_MANIFEST_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checksum/digest.h"
#include "patch/patch_types.h"
#include "tree_sketch.h"

enum TTreeKind : uint8_t {
    kTreeKindNone = 0,  // no new entry at this path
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
    uint8_t kind;           // TTreeKind: the new entry at this path
    uint8_t source;         // TTreeSource, for kind kTreeKindFile
    bool hasOld;            // an old regular file at this path may be read: a known one, or a listed one
    bool isWalked;          // a listed directory whose old directory the patch walks for known entries
    bool isKnown;           // a known old entry (found by the walk), not listed
    bool isKept;            // a known old entry kept as it is (its new entry is a copy of it)
    uint16_t mode;          // directories and files: the permission bits
    uint32_t ref;           // kTreeSourceOldOther: the entry whose old file is copied; kTreeSourceNewCopy and
                            // kTreeKindHardLink: the earlier file entry
    uint64_t size;          // stream files: their size; other files: known once the old files are seen
    uint64_t oldSize;       // known old files: the old file's size
    uint64_t targetOffset;  // symlinks: the target in the pool, bytes as stored
    uint32_t targetLength;
    uint32_t known;  // known old entries: their place among them (kTreeNotKnown for listed ones)
};
constexpr uint32_t kTreeNotKnown = UINT32_MAX;

// One piece of the content diff's old stream: the old file of an entry, or bytes it never reads.
struct TTreeLayoutItem {
    bool isHole;
    uint32_t entry;     // not a hole: the entry whose old file this is
    uint64_t holeSize;  // a hole: its length
};

// How the patch checks the old tree and the new one.
struct TTreeChecks {
    // The known old entries: the directories at each depth (from 1) and the others (files, symlinks).
    std::vector<uint64_t> knownDirectories;
    uint64_t knownOthers = 0;
    // The sketches of the known old entries' digests (entry_digest.h): one per depth with known
    // directories (capacity directoryCapacity), one of the other known entries and the listed old
    // files, one of the new tree's files.
    uint64_t directoryCapacity = 0;
    std::vector<TTreeSketch> directorySketches;  // per depth; capacity 0 where it has none
    TTreeSketch otherSketch;
    TTreeSketch newSketch;
    TDigest128 oldSetDigest{};  // over the old entries' digests, in entry order
    TDigest128 newSetDigest{};  // over the digests of the new regular files, in entry order

    uint64_t knownCount() const {
        uint64_t n = knownOthers;
        for (uint64_t d : knownDirectories) n += d;
        return n;
    }
};

struct TTreeManifest {
    uint16_t rootMode = 0755;
    std::vector<TTreeEntry> entries;
    std::string pool;  // paths and symlink targets
    // The old stream's items; those in [keptRunBegin, keptRunEnd) are the kept run: every kept file that
    // no other item names, in entry order, which the diff does not list.
    std::vector<TTreeLayoutItem> oldLayout;
    uint32_t keptRunBegin = 0;
    uint32_t keptRunEnd = 0;
    std::vector<uint32_t> newOrder;  // the stream files in the order of the new stream
    uint64_t streamSize = 0;         // their bytes
    TTreeChecks checks;

    std::string_view path(const TTreeEntry& entry) const { return {pool.data() + entry.pathOffset, entry.pathLength}; }
    std::string_view target(const TTreeEntry& entry) const {
        return {pool.data() + entry.targetOffset, entry.targetLength};
    }
};

// An old entry the patch found where the diff expects a known one, as the walk saw it.
struct TTreeKnownEntry {
    std::string path;
    uint8_t kind;   // kTreeKindDir, kTreeKindFile or kTreeKindSymlink
    uint16_t mode;  // directories and files
    uint64_t size;  // files
    std::string target;
};

// The order of paths in a manifest: component by component, each compared byte by byte; that is
// byte order with '/' below every other byte, so that every directory comes right before what it
// holds. Negative, 0 or positive as for memcmp.
int treePathCompare(std::string_view a, std::string_view b);
// The number of components of a path.
size_t treePathDepth(std::string_view path);

// The set digest over digests given in order.
class TDigestSet {
public:
    void add(const TDigest128& digest) { m_hasher.update(digest.bytes, kDigest128Size); }
    TDigest128 digest() const { return m_hasher.digest(); }

private:
    TDigest128Hasher m_hasher;
};

#endif
