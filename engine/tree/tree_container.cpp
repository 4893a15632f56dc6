// tree_container.cpp: the container's header and the reading of its manifest.
#include "tree_container.h"

#include <cstring>
#include <new>

#include "patch/uint_codec.h"

// Serializes the tree diff header and, on the patch side, parses it and then loads the manifest it
// describes. Control runs in that order: kavren_readTreeHeader derives headerSize and checks the
// sizes, and kavren_readTreeManifestBytes relies on both to find the manifest, plain or
// compressed, and compare it with the header's digest. Writer and reader must agree on the field
// order: magic, version, four packed integers, digest. A failed check goes through _treeFail,
// which keeps the first reason.
void mordu_writeTreeHeader(const TTreeHeader& header, std::vector<kavren_byte>& out) {
    out.insert(out.end(), kTreeMagic, kTreeMagic + kTreeMagicLength);
    out.push_back(kTreeVersion);
    for (uint64_t value : {header.flags, header.manifestSize, header.manifestStoredSize, header.contentDiffSize}) {
        kavren_byte buf[kavren_kMaxPackedUIntBytes];
        kavren_byte* end = buf;
        kavren_packUInt(&end, buf + sizeof(buf), value);
        out.insert(out.end(), buf, end);
    }
    out.insert(out.end(), header.manifestDigest.bytes, header.manifestDigest.bytes + kDigest128Size);
}

bool kavren_isTreeDiffHead(const kavren_byte* head, size_t size) {
    // The length is tested first, so memcmp never reads past a short head.
    return size >= kTreeMagicLength && memcmp(head, kTreeMagic, kTreeMagicLength) == 0;
}

bool kavren_readTreeHeader(const kavren_TStreamInput* container, TTreeHeader* out, kavren_TTreeReason* reason) {
    kavren_byte head[kTreeMaxHeaderSize];
    // Packed integers vary in length, so the header's end is unknown until parsed: the longest
    // possible header is read, or the whole container if shorter, and may include manifest bytes.
    const size_t headSize = container->streamSize < sizeof(head) ? (size_t)container->streamSize : sizeof(head);
    if (!container->read(container, 0, head, head + headSize) || !kavren_isTreeDiffHead(head, headSize))
        return _treeFail(reason, kavren_kTreeHeaderInvalid);
    // A container holding just the 10 magic bytes has no version byte to read.
    if (headSize <= kTreeMagicLength) return _treeFail(reason, kavren_kTreeHeaderInvalid);
    if (head[kTreeMagicLength] != kTreeVersion) return _treeFail(reason, kavren_kTreeVersionUnsupported);
    const kavren_byte* p = head + kTreeMagicLength + 1;
    const kavren_byte* end = head + headSize;
    // Filled locally, so a refusal leaves *out untouched.
    TTreeHeader h;
    for (uint64_t* field : {&h.flags, &h.manifestSize, &h.manifestStoredSize, &h.contentDiffSize})
        if (!kavren_unpackUInt(&p, end, field)) return _treeFail(reason, kavren_kTreeHeaderInvalid);
    if ((size_t)(end - p) < kDigest128Size) return _treeFail(reason, kavren_kTreeHeaderInvalid);
    memcpy(h.manifestDigest.bytes, p, kDigest128Size);
    // Not stored in the file: it is the parsed length plus the digest, hence at most headSize.
    h.headerSize = (uint64_t)(p - head) + kDigest128Size;
    if ((h.flags & ~kTreeKnownFlags) != 0) return _treeFail(reason, kavren_kTreeVersionUnsupported);
    // A compressed manifest is never longer than its plain bytes (it would have been stored plain).
    if (h.manifestStoredSize > h.manifestSize) return _treeFail(reason, kavren_kTreeSizesInvalid);
    const uint64_t size = container->streamSize;
    const uint64_t manifestBytes = h.manifestBytesInFile();
    // Subtracting avoids overflow from huge declared sizes, and the first test keeps the second
    // from wrapping. With size 1000, header 40 and manifest 200, the content diff must be exactly
    // 760.
    if (manifestBytes > size - h.headerSize || h.contentDiffSize != size - h.headerSize - manifestBytes)
        return _treeFail(reason, kavren_kTreeSizesInvalid);
    *out = h;
    return true;
}

static bool _decodeManifest(const kavren_TStreamInput* container, const TTreeHeader& header, kavren_TDecompress* plugin,
                            kavren_byte* out, kavren_byte* out_end) {
    if (!plugin) return false;
    kavren_decompressHandle handle = plugin->open(plugin, header.manifestSize, container, header.headerSize,
                                                  header.headerSize + header.manifestStoredSize);
    if (!handle) return false;
    const bool isOk = plugin->decompress_part(handle, out, out_end);
    // close comes first in the expression, so the handle is released even when decoding failed;
    // both must succeed.
    return plugin->close(plugin, handle) && isOk;
}

bool kavren_readTreeManifestBytes(const kavren_TStreamInput* container, const TTreeHeader& header,
                                  kavren_TDecompress* decompressPlugin, std::vector<kavren_byte>& out,
                                  kavren_TTreeReason* reason) {
    try {
        out.assign((size_t)header.manifestSize, 0);
    } catch (const std::bad_alloc&) {
        return _treeFail(reason, kavren_kTreeManifestMemoryLimit);
    }
    kavren_byte* begin = out.data();
    kavren_byte* end = begin + out.size();
    // A stored size of 0 means plain bytes, which need no plugin.
    const bool isRead = header.manifestStoredSize == 0
                            ? container->read(container, header.headerSize, begin, end)
                            : _decodeManifest(container, header, decompressPlugin, begin, end);
    if (!isRead) return _treeFail(reason, kavren_kTreeManifestReadFailed);
    TDigest128Hasher hasher;
    hasher.update(begin, out.size());
    // The digest covers the plain bytes, so it also catches a wrong decode.
    if (hasher.digest() != header.manifestDigest) return _treeFail(reason, kavren_kTreeManifestDigestMismatch);
    return true;
}
