// manifest_writer.cpp: the manifest's sections, in the order the reader takes them.
#include "manifest_writer.h"

#include "manifest_format.h"
#include "patch/uint_codec.h"

namespace {

// Lays the in-memory manifest down as the byte sequence the reader takes back. The entries are
// first sorted into listed, replaced and kept ones; only the first two are described, the kept
// ones being covered by the counts, digests and sketches. Each section is then appended to one
// byte vector through a small output helper, with numbers packed and entry indexes stored as
// distances from the expected next one. The order of the sections and the conditions for each
// field have to match the reader exactly, as the bytes carry no section marks.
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

private:
    std::vector<kavren_byte>& m_out;
};

// Counts bytes, so the shared part may end inside a component; the reader joins the two parts
// before it checks the path.
size_t _sharedLength(std::string_view a, std::string_view b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

// An entry as its distance from expected (the entry after the previous one); tag 1 backward.
void _distance(TManifestOut& out, uint32_t entry, uint64_t expected, unsigned tagBits) {
    // With expected 5, entry 7 is stored as forward 2 and entry 4 as backward 0. Backward
    // distances are one less because an entry equal to expected already counts as forward 0.
    if (entry >= expected)
        out.packed(entry - expected, kLayoutForward, tagBits);
    else
        out.packed(expected - entry - 1, kLayoutBackward, tagBits);
}

class TManifestWriter {
public:
    // Collects indexes in list order, so the listed paths and the replaced places come out in the
    // order the entries have. A known entry that is kept lands in neither list.
    TManifestWriter(const TTreeManifest& m, std::vector<kavren_byte>& bytes) : m_m(m), m_out(bytes) {
        for (uint32_t i = 0; i < m.entries.size(); ++i) {
            const TTreeEntry& e = m.entries[i];
            if (!e.isKnown) m_listed.push_back(i);
            if (e.isKnown && !e.isKept) m_replaced.push_back(i);
        }
        // Listed first, then replaced: the order in which the reader's forDescribed visits them.
        m_described = m_listed;
        m_described.insert(m_described.end(), m_replaced.begin(), m_replaced.end());
    }

    // Follows the order of the steps in the reader's read(). A section added or moved here has to
    // change there too.
    void write() {
        const TTreeChecks& checks = m_m.checks;
        m_out.packed(m_m.rootMode);
        m_out.packed(checks.knownDirectories.size());
        for (uint64_t count : checks.knownDirectories) m_out.packed(count);
        m_out.packed(checks.knownOthers);
        writeListed();
        writeReplaced();
        writeDescribedFields();
        writeStreams();
        m_out.bytes(checks.oldSetDigest.bytes, kDigest128Size);
        m_out.bytes(checks.newSetDigest.bytes, kDigest128Size);
        writeSketches();
    }

private:
    const TTreeEntry& entry(uint32_t i) const { return m_m.entries[i]; }
    kavren_byte kindByte(const TTreeEntry& e) const {
        // The bit is left clear for a known entry, since the reader refuses it on a replaced one
        // and takes the old file as given.
        const bool isOld = !e.isKnown && (e.hasOld || e.isWalked);
        return (kavren_byte)(e.kind | (isOld ? kManifestHasOldBit : 0) | (e.source << kManifestSourceShift));
    }

    void writeListed() {
        m_out.packed(m_listed.size());
        std::string_view previous;
        // Kept for the second loop: all shared lengths are written before the first suffix.
        std::vector<size_t> shared;
        for (uint32_t i : m_listed) {
            const std::string_view path = m_m.path(entry(i));
            shared.push_back(_sharedLength(previous, path));
            m_out.packed(shared.back());
            previous = path;
        }
        for (size_t k = 0; k < m_listed.size(); ++k) {
            const std::string_view path = m_m.path(entry(m_listed[k]));
            m_out.bytes(path.data() + shared[k], path.size() - shared[k]);
            m_out.byte(0);  // no path holds a NUL byte
        }
        for (uint32_t i : m_listed) m_out.byte(kindByte(entry(i)));
    }

    void writeReplaced() {
        m_out.packed(m_replaced.size());
        uint64_t next = 0;
        for (uint32_t i : m_replaced) {
            // Needs the known places to increase along the list, as the difference is unsigned.
            // Places 2, 3, 7 are written as 2, 0, 3.
            m_out.packed(entry(i).known - next);
            next = (uint64_t)entry(i).known + 1;
        }
        for (uint32_t i : m_replaced) m_out.byte(kindByte(entry(i)));
    }

    // One loop per field, so that a field's values for all described entries lie together, as the
    // reader's passes expect.
    void writeDescribedFields() {
        for (uint32_t i : m_described) {
            const TTreeEntry& e = entry(i);
            if (e.kind == kTreeKindDir || e.kind == kTreeKindFile) m_out.packed(e.mode ^ treeUsualMode(e.kind));
        }
        for (uint32_t i : m_described) {
            const TTreeEntry& e = entry(i);
            // Counted from i + 1: for entry 5, a source at 7 is forward 1 and one at 3 is backward
            // 2. The other references must point to an earlier entry, so i - ref - 1 needs no tag.
            if (e.kind == kTreeKindFile && e.source == kTreeSourceOldOther)
                _distance(m_out, e.ref, i + 1, kOrderTagBits);  // never i itself: that is a copy from the same path
            else if ((e.kind == kTreeKindFile && e.source == kTreeSourceNewCopy) || e.kind == kTreeKindHardLink)
                m_out.packed(i - e.ref - 1);
        }
        for (uint32_t i : m_described) {
            const TTreeEntry& e = entry(i);
            if (e.kind != kTreeKindFile || e.source != kTreeSourceStream) continue;
            if (!e.isKnown)
                m_out.packed(e.size);
            else if (e.size >= e.oldSize)
                m_out.packed(e.size - e.oldSize, 0, kOrderTagBits);
            else
                m_out.packed(e.oldSize - e.size - 1, 1, kOrderTagBits);
        }
        for (uint32_t i : m_described) {
            const TTreeEntry& e = entry(i);
            if (e.kind != kTreeKindSymlink) continue;
            m_out.packed(e.targetLength);
            const std::string_view target = m_m.target(e);
            m_out.bytes(target.data(), target.size());
        }
    }

    void writeLayoutItems(size_t begin, size_t end) {
        m_out.packed(end - begin);
        uint64_t expected = 0;
        for (size_t k = begin; k < end; ++k) {
            const TTreeLayoutItem& item = m_m.oldLayout[k];
            // A hole does not move expected, which matches the reader.
            if (item.isHole) {
                m_out.packed(item.holeSize, kLayoutHole, kLayoutTagBits);
                continue;
            }
            _distance(m_out, item.entry, expected, kLayoutTagBits);
            expected = (uint64_t)item.entry + 1;
        }
    }

    // The old stream's items but the kept run, which the patch lays out itself.
    void writeStreams() {
        // Two counted lists, one on each side of the kept run; the reader recovers the place of
        // the run from the length of the first.
        writeLayoutItems(0, m_m.keptRunBegin);
        writeLayoutItems(m_m.keptRunEnd, m_m.oldLayout.size());
        m_out.packed(m_m.newOrder.size());
        uint64_t expected = 0;
        for (uint32_t e : m_m.newOrder) {
            _distance(m_out, e, expected, kOrderTagBits);
            expected = (uint64_t)e + 1;
        }
    }

    void writeSums(const TTreeSketch& sketch) {
        // High byte first, so the bytes do not depend on the machine's byte order.
        for (uint32_t sum : sketch.sums())
            for (int shift = 24; shift >= 0; shift -= 8) m_out.byte((kavren_byte)(sum >> shift));
    }

    void writeSketches() {
        const TTreeChecks& checks = m_m.checks;
        m_out.packed(checks.directoryCapacity);
        m_out.packed(checks.otherSketch.capacity());
        m_out.packed(checks.newSketch.capacity());
        // No length goes with each sketch. A depth with no known directories must have a sketch
        // without sums and the others must have directoryCapacity of them, or the reader loses its
        // place.
        for (const TTreeSketch& sketch : checks.directorySketches) writeSums(sketch);
        writeSums(checks.otherSketch);
        writeSums(checks.newSketch);
    }

    const TTreeManifest& m_m;
    TManifestOut m_out;
    std::vector<uint32_t> m_listed, m_replaced, m_described;
};

}  // namespace

// Appends to bytes and does not clear what is already there.
void mordu_writeTreeManifest(const TTreeManifest& manifest, std::vector<kavren_byte>& bytes) {
    TManifestWriter(manifest, bytes).write();
}
