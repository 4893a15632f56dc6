// entry_digest.cpp: the byte form the entry digests are taken over: the kind (1 byte) and mode (2
// bytes, most significant first) of an old entry, then its path and a 0 byte (no path holds one),
// then a file's digest or a symlink's target.
#include "entry_digest.h"

#include "tree_manifest.h"

TDigest128 treeOldEntryDigest(uint8_t kind, uint16_t mode, std::string_view path, const TDigest128* content,
                              std::string_view target) {
    TDigest128Hasher hasher;
    const kavren_byte head[3] = {kind, (kavren_byte)(mode >> 8), (kavren_byte)mode};
    hasher.update(head, sizeof(head));
    hasher.update((const kavren_byte*)path.data(), path.size());
    const kavren_byte end = 0;
    hasher.update(&end, 1);
    if (kind == kTreeKindFile && content) hasher.update(content->bytes, kDigest128Size);
    if (kind == kTreeKindSymlink) hasher.update((const kavren_byte*)target.data(), target.size());
    return hasher.digest();
}

TDigest128 treeNewFileDigest(std::string_view path, const TDigest128& content) {
    TDigest128Hasher hasher;
    hasher.update((const kavren_byte*)path.data(), path.size());
    const kavren_byte end = 0;
    hasher.update(&end, 1);
    hasher.update(content.bytes, kDigest128Size);
    return hasher.digest();
}
