// manifest_format.h: the byte layout of a tree diff's manifest, shared by its writer and reader.
// The manifest is a sequence of sections, each a run of packed integers (7-bit groups, most
// significant first) or of bytes, one value per entry (or per entry of a kind) in entry order: like
// values stand together, which LZMA2 compresses best. The layout is documented in docs/tree-format.md.
#ifndef VORLIX_MANIFEST_FORMAT_H
#define VORLIX_MANIFEST_FORMAT_H

#include <cstdint>

// The kind byte of a described entry: bits 0-2 the kind, bit 3 (listed entries only) hasOld, or for
// a directory isWalked, bits 4-5 the source of a file.
constexpr uint8_t kManifestKindMask = 0x07;
constexpr uint8_t kManifestHasOldBit = 0x08;
constexpr unsigned kManifestSourceShift = 4;
constexpr uint8_t kManifestSourceMask = 0x30;
constexpr uint8_t kManifestKnownBits = kManifestKindMask | kManifestHasOldBit | kManifestSourceMask;

// Tags of the old layout's items (2 tag bits), of the new order's entries and of the references to
// another entry's old file (1 tag bit): an entry is stored as its distance from expected (the entry
// after the previous one), forward (tag 0) or backward (tag 1, the distance minus one); a hole by
// its length.
constexpr unsigned kLayoutTagBits = 2;
constexpr unsigned kLayoutForward = 0;
constexpr unsigned kLayoutBackward = 1;
constexpr unsigned kLayoutHole = 2;
constexpr unsigned kOrderTagBits = 1;

// Modes are stored as their difference (exclusive or) from the usual mode of their kind, which is
// then 0 for most.
constexpr uint32_t kUsualDirectoryMode = 0755;
constexpr uint32_t kUsualFileMode = 0644;
inline uint32_t treeUsualMode(uint8_t kind) { return kind == 1 ? kUsualDirectoryMode : kUsualFileMode; }

#endif
