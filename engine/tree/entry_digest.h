// entry_digest.h: the digests of entries that a tree diff's checks are taken over. An old entry's
// digest covers what the patch must find for it to be the entry the diff was made from: its kind,
// permission bits and path, and a file's bytes (by their digest) or a symlink's target. A new file's
// covers its path and bytes. The old set digest, the new set digest and the sketches are over these.
#ifndef VORLIX_ENTRY_DIGEST_H
#define VORLIX_ENTRY_DIGEST_H

#include <string_view>

#include "checksum/digest.h"

// kind: kTreeKindDir, kTreeKindFile (content is the file's digest) or kTreeKindSymlink (target);
// mode: a directory's or file's permission bits, 0 for a symlink.
TDigest128 treeOldEntryDigest(uint8_t kind, uint16_t mode, std::string_view path, const TDigest128* content,
                              std::string_view target);

TDigest128 treeNewFileDigest(std::string_view path, const TDigest128& content);

#endif
