// manifest_writer.cpp: the manifest's sections, in the order the reader takes them.
#include "manifest_writer.h"

#include "manifest_format.h"
#include "patch/uint_codec.h"

namespace {

class TManifestOut {
public:
    explicit TManifestOut(std::vector<kavren_byte>& out) : m_out(out) {}
    void packed(uint64_t value, unsigned tag = 0, unsigned tagBits = 0) {
        kavren_byte buf[kavren_kMaxPackedUIntBytes];
        kavren_byte* end = buf;
        kavren_packUIntWithTag(&end, buf + sizeof(buf), value, tag, tagBits);
        m_out.insert(m_out.end(), buf, end);
    }
    void bytes(const void* data, size_t size) {
        const kavren_byte* p = (const kavren_byte*)data;
        m_out.insert(m_out.end(), p, p + size);
    }
    void byte(kavren_byte value) { m_out.push_back(value); }
    void word32(uint64_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) byte((kavren_byte)(value >> shift));
    }

private:
    std::vector<kavren_byte>& m_out;
};

size_t _sharedLength(std::string_view a, std::string_view b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

// An entry as its distance from expected (the entry after the previous one); tag 1 backward.
void _distance(TManifestOut& out, uint32_t entry, uint64_t expected, unsigned tagBits) {
    if (entry >= expected)
        out.packed(entry - expected, kLayoutForward, tagBits);
    else
        out.packed(expected - entry - 1, kLayoutBackward, tagBits);
}

void _writePaths(TManifestOut& out, const TTreeManifest& m) {
    std::string_view previous;
    std::vector<size_t> shared(m.entries.size());
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const std::string_view path = m.path(m.entries[i]);
        shared[i] = _sharedLength(previous, path);
        out.packed(shared[i]);
        previous = path;
    }
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const std::string_view path = m.path(m.entries[i]);
        out.bytes(path.data() + shared[i], path.size() - shared[i]);
        out.byte(0);  // no path holds a NUL byte
    }
}

void _writeEntryFields(TManifestOut& out, const TTreeManifest& m) {
    for (const TTreeEntry& e : m.entries)
        out.byte((kavren_byte)(e.kind | (e.hasOld ? kManifestHasOldBit : 0) | (e.source << kManifestSourceShift)));
    for (const TTreeEntry& e : m.entries)
        if (e.kind == kTreeKindDir || e.kind == kTreeKindFile) out.packed(e.mode ^ treeUsualMode(e.kind));
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const TTreeEntry& e = m.entries[i];
        if (e.kind == kTreeKindFile && e.source == kTreeSourceOldOther)
            _distance(out, e.ref, i + 1, 1);  // never i itself: that is a copy from the same path
        else if ((e.kind == kTreeKindFile && e.source == kTreeSourceNewCopy) || e.kind == kTreeKindHardLink)
            out.packed(i - e.ref - 1);
    }
    for (const TTreeEntry& e : m.entries)
        if (e.kind == kTreeKindFile && e.source == kTreeSourceStream) out.packed(e.size);
    for (const TTreeEntry& e : m.entries) {
        if (e.kind != kTreeKindSymlink) continue;
        out.packed(e.targetLength);
        const std::string_view target = m.target(e);
        out.bytes(target.data(), target.size());
    }
}

void _writeStreams(TManifestOut& out, const TTreeManifest& m) {
    out.packed(m.oldLayout.size());
    uint64_t expected = 0;
    for (const TTreeLayoutItem& item : m.oldLayout) {
        if (item.isHole) {
            out.packed(item.holeSize, kLayoutHole, kLayoutTagBits);
            continue;
        }
        _distance(out, item.entry, expected, kLayoutTagBits);
        expected = (uint64_t)item.entry + 1;
    }
    out.packed(m.newOrder.size());
    expected = 0;
    for (uint32_t entry : m.newOrder) {
        _distance(out, entry, expected, kOrderTagBits);
        expected = (uint64_t)entry + 1;
    }
}

void _writeLocator(TManifestOut& out, const TDigestLocator& locator) {
    out.packed(locator.cells().size());
    for (const TLocatorCell& cell : locator.cells())
        for (uint64_t sum : cell.sums) out.word32(sum);
}

}  // namespace

void mordu_writeTreeManifest(const TTreeManifest& manifest, std::vector<kavren_byte>& bytes) {
    TManifestOut out(bytes);
    out.packed(manifest.entries.size());
    out.packed(manifest.rootMode);
    _writePaths(out, manifest);
    _writeEntryFields(out, manifest);
    _writeStreams(out, manifest);
    out.bytes(manifest.oldSetDigest.bytes, kDigest128Size);
    out.bytes(manifest.newSetDigest.bytes, kDigest128Size);
    _writeLocator(out, manifest.oldLocator);
    _writeLocator(out, manifest.newLocator);
}
