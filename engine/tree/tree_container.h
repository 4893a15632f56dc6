// tree_container.h: the container of a tree diff, vorlix's own format ("VORLIXTREE"): a header, the
// manifest (LZMA2-compressed, or stored when that does not pay), then the content diff, a complete
// single compressed diff ("MORDUSF20") from the old stream to the new stream that any patcher of that
// format applies. The layout is documented byte by byte in docs/tree-format.md.
#ifndef VORLIX_TREE_CONTAINER_H
#define VORLIX_TREE_CONTAINER_H

#include <vector>

#include "checksum/digest.h"
#include "patch/patch_types.h"
#include "tree_reason.h"

constexpr char kTreeMagic[] = "VORLIXTREE";
constexpr size_t kTreeMagicLength = sizeof(kTreeMagic) - 1;
constexpr kavren_byte kTreeVersion = 2;
// The longest header: magic, version, four packed integers and the manifest's digest.
constexpr size_t kTreeMaxHeaderSize = kTreeMagicLength + 1 + 4 * kavren_kMaxPackedUIntBytes + kDigest128Size;

// The header's flags. kTreeFlagReadsWritten: the content diff's old stream is the old stream followed
// by the new stream, of which a cover reads only bytes already written when it starts.
constexpr uint64_t kTreeFlagReadsWritten = 1;
constexpr uint64_t kTreeKnownFlags = kTreeFlagReadsWritten;

struct TTreeHeader {
    uint64_t flags = 0;               // kTreeFlag...
    uint64_t manifestSize = 0;        // the plain manifest's length
    uint64_t manifestStoredSize = 0;  // its compressed length; 0: stored plain
    uint64_t contentDiffSize = 0;
    TDigest128 manifestDigest{};  // XXH3-128 of the plain manifest
    uint64_t headerSize = 0;      // where the manifest begins

    uint64_t manifestBytesInFile() const { return manifestStoredSize != 0 ? manifestStoredSize : manifestSize; }
    uint64_t contentDiffPos() const { return headerSize + manifestBytesInFile(); }
};

void mordu_writeTreeHeader(const TTreeHeader& header, std::vector<kavren_byte>& out);

// Whether bytes [head, head + size) begin with the tree diff's magic.
bool kavren_isTreeDiffHead(const kavren_byte* head, size_t size);

// Reads and checks the header of the tree diff at position 0 of container: the magic, the version,
// and that the manifest and the content diff end exactly where the container ends.
bool kavren_readTreeHeader(const kavren_TStreamInput* container, TTreeHeader* out, kavren_TTreeReason* reason);

// Reads the plain manifest into out (header.manifestSize bytes, which the caller has accepted),
// decoding it with decompressPlugin when it is stored compressed, and checks its digest.
bool kavren_readTreeManifestBytes(const kavren_TStreamInput* container, const TTreeHeader& header,
                                  kavren_TDecompress* decompressPlugin, std::vector<kavren_byte>& out,
                                  kavren_TTreeReason* reason);

#endif
