// manifest_reader.cpp: the sections of the manifest read in order, each value checked as it is read.
#include "manifest_reader.h"

#include <cstring>
#include <new>

#include "manifest_format.h"
#include "patch/uint_codec.h"

namespace {

// Turns the manifest's bytes into a TTreeDescription, in one forward pass that stops at the first
// value that breaks a rule. A cursor hands out numbers and byte runs without leaving the buffer,
// and the reader runs one step per section over it, in the order the writer lays them down. Later
// steps lean on earlier ones: the kinds decide which entries have a mode, reference, size or
// target, and the counts bound each entry index. Memory is charged against the caller's limit as
// the sections are read.
constexpr size_t kMaxComponentLength = 255;

class TManifestIn {
public:
    TManifestIn(const kavren_byte* data, size_t size) : m_p(data), m_end(data + size) {}
    // The tag lies in the top bits of the first byte, so that byte is saved before the unpacking
    // moves m_p. With tagBits 2 and a first byte of 0xA5 the tag is 0xA5 >> 6 = 2.
    bool packed(uint64_t* out, unsigned tagBits = 0, unsigned* out_tag = nullptr) {
        if (m_p >= m_end) return false;
        const kavren_byte first = *m_p;
        if (!kavren_unpackUIntWithTag(&m_p, m_end, out, tagBits)) return false;
        if (out_tag) *out_tag = tagBits == 0 ? 0 : first >> (8 - tagBits);
        return true;
    }
    const kavren_byte* bytes(uint64_t size) {
        // Compared with what is left rather than by adding to m_p, so a huge size from the
        // manifest cannot wrap the pointer. The result points into the caller's buffer and nothing
        // is copied.
        if (size > (uint64_t)(m_end - m_p)) return nullptr;
        const kavren_byte* p = m_p;
        m_p += size;
        return p;
    }
    // The bytes up to the next 0 byte, which is consumed too.
    bool terminated(const kavren_byte** out, uint64_t* out_length) {
        // The search ends at m_end, so a run without its 0 byte is refused and the cursor stays
        // where it was.
        const kavren_byte* end = (const kavren_byte*)memchr(m_p, 0, (size_t)(m_end - m_p));
        if (!end) return false;
        *out = m_p;
        *out_length = (uint64_t)(end - m_p);
        m_p = end + 1;
        return true;
    }
    bool isEnd() const { return m_p == m_end; }
    size_t left() const { return (size_t)(m_end - m_p); }

private:
    const kavren_byte* m_p;
    const kavren_byte* m_end;
};

// Must select the same entries as the reference loop of the writer's writeDescribedFields. If the
// two differ, the bytes of another field are taken for a reference and the rest is read out of
// step.
bool _hasRef(const TTreeEntry& e) {
    return e.kind == kTreeKindHardLink ||
           (e.kind == kTreeKindFile && (e.source == kTreeSourceOldOther || e.source == kTreeSourceNewCopy));
}

// Good for a single read(): the cursor, the memory left and the stream file count run on from step
// to step. The limits and the description are held by reference and must outlive the reader.
class TManifestReader {
public:
    TManifestReader(const kavren_byte* data, size_t size, const TTreeLimits& limits, TTreeDescription* out,
                    kavren_TTreeReason* reason)
        : m_in(data, size), m_limits(limits), m_d(*out), m_reason(reason) {}

    bool read() {
        // The order is the format's, and && stops at the first refusal so that its reason is the
        // one reported. Modes, references, sizes and targets are each a whole pass over the
        // entries, and bytes left over after the sketches refuse the manifest.
        return readRoot() && readKnownCounts() && readListedPaths() && readListedKinds() && readReplaced() &&
               forDescribed(&TManifestReader::readMode) && forDescribed(&TManifestReader::readRef) &&
               forDescribed(&TManifestReader::readSize) && forDescribed(&TManifestReader::readTarget) &&
               readOldLayout() && readNewOrder() && readDigests() && readSketches() &&
               (m_in.isEnd() || fail(kavren_kTreeManifestInvalid));
    }

private:
    // Yields false, so a check can end in return fail(...) or stand after ||.
    bool fail(kavren_TTreeReason reason) { return _treeFail(m_reason, reason); }
    bool packed(uint64_t* out) { return m_in.packed(out) || fail(kavren_kTreeManifestInvalid); }
    TTreeChecks& checks() { return m_d.checks; }

    // Memory the manifest may still take.
    bool takeMemory(uint64_t bytes) {
        // Tested before the subtraction, so m_memoryLeft cannot wrap below zero.
        if (bytes > m_memoryLeft) return fail(kavren_kTreeManifestMemoryLimit);
        m_memoryLeft -= bytes;
        return true;
    }
    // Room for count more records, each taking at least minBytes of the manifest.
    bool takeEntries(uint64_t count, uint64_t minBytes) {
        // Dividing what is left avoids a product that could overflow: with 10 bytes left and
        // minBytes 3, a count of 4 is refused. A short manifest therefore cannot ask for a huge
        // array.
        if (count > m_in.left() / minBytes) return fail(kavren_kTreeManifestInvalid);
        return takeMemory(count * kTreeEntryMemorySize);
    }

    bool readRoot() {
        uint64_t rootMode;
        if (!packed(&rootMode)) return false;
        if (rootMode > kTreeModeMask) return fail(kavren_kTreeModeInvalid);
        m_d.rootMode = (uint16_t)rootMode;
        // The budget has to be set before readKnownCounts, which makes the first charge against
        // it.
        m_memoryLeft = m_limits.maxMemoryBytes;
        return true;
    }

    // The counts of the known old entries; their records are taken from the memory now, as the walk
    // that finds them holds them.
    bool readKnownCounts() {
        uint64_t depths, total = 0;
        if (!packed(&depths)) return false;
        if (depths > m_in.left()) return fail(kavren_kTreeManifestInvalid);  // a byte each at least
        // Pays for each depth's count and its sketch object; the sums inside the sketches are
        // charged later, by readSums.
        if (!takeMemory(depths * (sizeof(uint64_t) + sizeof(TTreeSketch)))) return false;
        checks().knownDirectories.assign((size_t)depths, 0);
        for (uint64_t& count : checks().knownDirectories) {
            if (!packed(&count)) return false;
            // total never passes maxEntries, so the subtraction cannot wrap. With maxEntries 10
            // and total 7, a count of 4 is refused because only 3 are left.
            if (count > m_limits.maxEntries - total) return fail(kavren_kTreeEntryLimit);
            total += count;
        }
        if (!packed(&checks().knownOthers)) return false;
        if (checks().knownOthers > m_limits.maxEntries - total) return fail(kavren_kTreeEntryLimit);
        total += checks().knownOthers;
        // Entries are addressed by uint32_t indexes, so the list is held below that range whatever
        // maxEntries allows.
        if (total > UINT32_MAX - 1) return fail(kavren_kTreeEntryLimit);
        return takeMemory((uint64_t)total * kTreeEntryMemorySize);
    }

    // All shared lengths come first, then all suffixes, each ended by a 0 byte. After "a/bc", a
    // shared length of 3 and the suffix "d" give "a/bd". Each path is rebuilt in full in the pool,
    // where the next one takes its prefix from.
    bool readListedPaths() {
        uint64_t n;
        if (!packed(&n)) return false;
        const uint64_t known = checks().knownCount();
        if (n > m_limits.maxEntries - known || n > UINT32_MAX - 1 - known) return fail(kavren_kTreeEntryLimit);
        // Each listed entry takes at least three bytes (its shared length, the end of its path, its kind).
        if (!takeEntries(n, 3)) return false;
        m_d.listed.assign((size_t)n, TTreeDescribed{});
        std::vector<uint64_t> shared((size_t)n);
        for (uint64_t& s : shared)
            if (!packed(&s)) return false;
        uint64_t previousOffset = 0, previousLength = 0;
        for (size_t i = 0; i < m_d.listed.size(); ++i) {
            // previousLength starts at 0, so the first path can share nothing.
            if (shared[i] > previousLength) return fail(kavren_kTreeManifestInvalid);
            const kavren_byte* bytes;
            uint64_t suffix;
            if (!m_in.terminated(&bytes, &suffix)) return fail(kavren_kTreeManifestInvalid);
            if (suffix > m_limits.maxPathLength || shared[i] + suffix > m_limits.maxPathLength)
                return fail(kavren_kTreePathLengthLimit);
            const uint64_t length = shared[i] + suffix;
            if (!takeMemory(length)) return false;
            const uint64_t offset = m_d.pool.size();
            m_d.pool.reserve((size_t)(offset + length));  // the shared prefix is copied from the pool itself
            m_d.pool.append(m_d.pool.data() + previousOffset, (size_t)shared[i]);
            m_d.pool.append((const char*)bytes, (size_t)suffix);
            TTreeEntry& e = m_d.listed[i].entry;
            // An offset and not a pointer, since the pool may move when it grows.
            e.pathOffset = offset;
            e.pathLength = (uint32_t)length;
            e.known = kTreeNotKnown;
            // The joined path is checked, not the suffix, because a bad component can form across
            // the join: "a/." shared from "a/.b" and the suffix "." make "a/..". The check sets
            // the reason itself.
            if (!kavren_checkTreePath(m_d.path(e), m_limits.maxPathLength, m_reason)) return false;
            if (i > 0) {
                // Paths must strictly increase, so comparing neighbours is enough to find every
                // duplicate.
                const int order = treePathCompare(m_d.path(m_d.listed[i - 1].entry), m_d.path(e));
                if (order == 0) return fail(kavren_kTreePathDuplicate);
                if (order > 0) return fail(kavren_kTreePathOutOfOrder);
            }
            previousOffset = offset;
            previousLength = length;
        }
        return true;
    }

    // The kind byte of a described entry; bit 3 only where isListed.
    bool readKind(kavren_byte k, bool isListed, TTreeEntry* e) {
        e->kind = k & kManifestKindMask;
        e->source = (k & kManifestSourceMask) >> kManifestSourceShift;
        const bool isOld = (k & kManifestHasOldBit) != 0;
        // Bits outside the known ones are refused rather than ignored, and a source is allowed on
        // files only.
        if ((k & ~kManifestKnownBits) != 0 || e->kind > kTreeKindHardLink ||
            (e->kind != kTreeKindFile && e->source != 0))
            return fail(kavren_kTreeEntryInvalid);
        if (!isListed && isOld) return fail(kavren_kTreeReplacementInvalid);
        // A listed directory with the bit is walked; any other listed entry with it names an old file.
        e->isWalked = isOld && e->kind == kTreeKindDir;
        // A replaced entry is itself a known old entry, so hasOld is implied and the bit must stay
        // clear.
        e->hasOld = isListed ? isOld && e->kind != kTreeKindDir : true;
        // A copy from the same path needs an old file there. Only a listed entry can fail this, as
        // a replaced one has hasOld set above.
        if (e->kind == kTreeKindFile && e->source == kTreeSourceOldSame && !e->hasOld)
            return fail(kavren_kTreeCopySourceInvalid);
        // Compared with the length of the new order in readNewOrder.
        if (e->kind == kTreeKindFile && e->source == kTreeSourceStream) ++m_streamFileCount;
        return true;
    }

    bool readListedKinds() {
        // One byte per entry, in a single block after all the paths.
        const kavren_byte* kinds = m_in.bytes(m_d.listed.size());
        if (!kinds) return fail(kavren_kTreeManifestInvalid);
        for (size_t i = 0; i < m_d.listed.size(); ++i)
            if (!readKind(kinds[i], true, &m_d.listed[i].entry)) return false;
        return true;
    }

    // The known old entries that are not kept: their places, increasing, then their kinds.
    bool readReplaced() {
        uint64_t m;
        if (!packed(&m)) return false;
        const uint64_t known = checks().knownCount();
        if (m > known) return fail(kavren_kTreeReplacementInvalid);
        if (!takeEntries(m, 2)) return false;  // a place and a kind
        m_d.replaced.assign((size_t)m, TTreeDescribed{});
        uint64_t next = 0;
        for (TTreeDescribed& r : m_d.replaced) {
            uint64_t distance;
            if (!packed(&distance)) return false;
            // next is at most known, so the subtraction cannot wrap. Once the last place is taken
            // the difference is 0 and any further gap is refused.
            if (distance >= known - next) return fail(kavren_kTreeReplacementInvalid);
            r.knownPlace = next + distance;
            next = r.knownPlace + 1;
        }
        const kavren_byte* kinds = m_in.bytes(m);
        if (!kinds) return fail(kavren_kTreeManifestInvalid);
        for (size_t i = 0; i < m_d.replaced.size(); ++i) {
            TTreeEntry& e = m_d.replaced[i].entry;
            e.known = (uint32_t)m_d.replaced[i].knownPlace;
            e.isKnown = true;
            if (!readKind(kinds[i], false, &e)) return false;
        }
        return true;
    }

    // Runs read over the described entries: the listed ones, then the replaced ones.
    bool forDescribed(bool (TManifestReader::*read)(TTreeDescribed&)) {
        for (TTreeDescribed& d : m_d.listed)
            if (!(this->*read)(d)) return false;
        for (TTreeDescribed& d : m_d.replaced)
            if (!(this->*read)(d)) return false;
        return true;
    }

    bool readMode(TTreeDescribed& d) {
        TTreeEntry& e = d.entry;
        if (e.kind != kTreeKindDir && e.kind != kTreeKindFile) return true;
        uint64_t mode;
        if (!packed(&mode)) return false;
        if (mode > kTreeModeMask) return fail(kavren_kTreeModeInvalid);
        // The stored value is the XOR with the usual mode for the kind, so a usual mode is stored
        // as 0. If the usual mode were 0644, a stored 0111 would give 0755.
        e.mode = (uint16_t)(mode ^ treeUsualMode(e.kind));
        return true;
    }

    // A move's source is stored with 1 tag bit, the others (earlier entries) without; the binder
    // resolves them.
    bool readRef(TTreeDescribed& d) {
        if (!_hasRef(d.entry)) return true;
        const bool isTagged = d.entry.kind == kTreeKindFile && d.entry.source == kTreeSourceOldOther;
        // With no tag bits the tag comes back as 0. The value is not range checked here, as it
        // counts from the entry's position in the whole list.
        if (!m_in.packed(&d.ref.value, isTagged ? kOrderTagBits : 0, &d.ref.tag))
            return fail(kavren_kTreeManifestInvalid);
        return true;
    }

    // Only stream files store a size. The sizes of listed files are summed here against
    // maxOutputBytes; for a replaced one only a difference is known, so it is left out of that
    // sum.
    bool readSize(TTreeDescribed& d) {
        TTreeEntry& e = d.entry;
        if (e.kind != kTreeKindFile || e.source != kTreeSourceStream) return true;
        if (e.isKnown) {  // its difference from the old file's size, which the binder knows
            unsigned tag;
            if (!m_in.packed(&e.size, kOrderTagBits, &tag)) return fail(kavren_kTreeManifestInvalid);
            d.sizeTag = (uint8_t)tag;
            return true;
        }
        if (!packed(&e.size)) return false;
        // listedStreamSize never exceeds the limit, so the remaining room is found without
        // wrapping and the addition below cannot overflow.
        if (e.size > m_limits.maxOutputBytes - m_d.listedStreamSize) return fail(kavren_kTreeOutputLimit);
        m_d.listedStreamSize += e.size;
        return true;
    }

    bool readTarget(TTreeDescribed& d) {
        TTreeEntry& e = d.entry;
        if (e.kind != kTreeKindSymlink) return true;
        uint64_t length;
        if (!packed(&length)) return false;
        if (length > m_limits.maxPathLength) return fail(kavren_kTreePathLengthLimit);
        const kavren_byte* bytes = m_in.bytes(length);
        if (!bytes) return fail(kavren_kTreeManifestInvalid);
        // A link's target is handed to the system as a NUL-terminated string, so an inner 0 byte
        // would cut it short; an empty target is refused as well.
        if (length == 0 || std::string_view((const char*)bytes, (size_t)length).find('\0') != std::string_view::npos)
            return fail(kavren_kTreeSymlinkInvalid);
        if (!takeMemory(length)) return false;
        // Taken before the append, so it is where the target will begin. Targets follow the listed
        // paths in the same pool.
        e.targetOffset = m_d.pool.size();
        e.targetLength = (uint32_t)length;
        m_d.pool.append((const char*)bytes, (size_t)length);
        return true;
    }

    // An entry stored as its distance from expected; false when it lies outside the whole list.
    bool distance(uint64_t value, unsigned tag, uint64_t expected, uint32_t* out_entry) const {
        const uint64_t count = m_d.entryCount();
        if (tag == kLayoutForward) {
            // The first test also covers an empty list, and it keeps count - 1 - value from
            // wrapping in the second.
            if (value >= count || expected > count - 1 - value) return false;
            *out_entry = (uint32_t)(expected + value);
            return true;
        }
        if (tag != kLayoutBackward || value >= expected) return false;
        *out_entry = (uint32_t)(expected - 1 - value);
        return true;
    }

    // The items before the kept run, then those after it.
    bool readOldLayout() {
        if (!readLayoutItems()) return false;
        // The number of items read so far marks the gap where the kept run belongs.
        m_d.keptRunAt = m_d.oldLayout.size();
        return readLayoutItems();
    }

    bool readLayoutItems() {
        uint64_t itemCount;
        if (!packed(&itemCount)) return false;
        if (itemCount > m_in.left()) return fail(kavren_kTreeManifestInvalid);  // a byte each at least
        if (!takeMemory(itemCount * sizeof(TTreeLayoutItem))) return false;
        m_d.oldLayout.reserve(m_d.oldLayout.size() + (size_t)itemCount);
        // Starts again at 0 for each of the two lists, as it does in the writer.
        uint64_t expected = 0;
        for (uint64_t k = 0; k < itemCount; ++k) {
            uint64_t value;
            unsigned tag;
            if (!m_in.packed(&value, kLayoutTagBits, &tag)) return fail(kavren_kTreeManifestInvalid);
            TTreeLayoutItem item{tag == kLayoutHole, 0, 0};
            if (item.isHole) {
                // A hole leaves expected alone, so the next entry is still measured from the last
                // one before the hole. A hole of size 0 is refused.
                if (value == 0) return fail(kavren_kTreeOldLayoutInvalid);
                item.holeSize = value;
            } else {
                if (!distance(value, tag, expected, &item.entry)) return fail(kavren_kTreeOldLayoutInvalid);
                expected = (uint64_t)item.entry + 1;
            }
            m_d.oldLayout.push_back(item);
        }
        return true;
    }

    bool readNewOrder() {
        uint64_t orderCount;
        if (!packed(&orderCount)) return false;
        // Checked before the reserve, so the space asked for is bounded by entries already read
        // and paid for.
        if (orderCount != m_streamFileCount) return fail(kavren_kTreeNewOrderInvalid);
        m_d.newOrder.reserve((size_t)orderCount);
        uint64_t expected = 0;
        for (uint64_t k = 0; k < orderCount; ++k) {
            uint64_t value;
            unsigned tag;
            uint32_t e;
            if (!m_in.packed(&value, kOrderTagBits, &tag)) return fail(kavren_kTreeManifestInvalid);
            // Makes sure the index lies inside the whole list. Whether it names a stream file, and
            // only once, is not decided here.
            if (!distance(value, tag, expected, &e)) return fail(kavren_kTreeNewOrderInvalid);
            m_d.newOrder.push_back(e);
            expected = (uint64_t)e + 1;
        }
        return true;
    }

    bool readDigests() {
        // Both digests are taken in one read, the old set's first. They are only stored here, not
        // compared with anything.
        const kavren_byte* bytes = m_in.bytes(2 * kDigest128Size);
        if (!bytes) return fail(kavren_kTreeManifestInvalid);
        memcpy(checks().oldSetDigest.bytes, bytes, kDigest128Size);
        memcpy(checks().newSetDigest.bytes, bytes + kDigest128Size, kDigest128Size);
        return true;
    }

    bool readCapacity(uint64_t* out) {
        if (!packed(out)) return false;
        // The bound also keeps the products in readSums small.
        return *out <= kTreeSketchMaxCapacity || fail(kavren_kTreeSketchInvalid);
    }

    // The bytes must be present and the memory granted before the sketch is allocated. Sums are
    // stored high byte first: 00 00 01 02 is 258.
    bool readSums(TTreeSketch* sketch, uint64_t capacity) {
        const kavren_byte* bytes = m_in.bytes(capacity * kTreeSketchValueSize);
        if (!bytes) return fail(kavren_kTreeManifestInvalid);
        if (!takeMemory(capacity * sizeof(uint32_t))) return false;
        *sketch = TTreeSketch((size_t)capacity);
        for (uint32_t& sum : sketch->sums()) {
            sum = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
            bytes += kTreeSketchValueSize;
        }
        return true;
    }

    // The capacities, then the sums: a sketch per depth with known directories, of the other known
    // entries and the listed old files, of the new files.
    bool readSketches() {
        uint64_t otherCapacity, newCapacity;
        if (!readCapacity(&checks().directoryCapacity) || !readCapacity(&otherCapacity) || !readCapacity(&newCapacity))
            return false;
        checks().directorySketches.resize(checks().knownDirectories.size());
        for (size_t d = 0; d < checks().knownDirectories.size(); ++d) {
            // A depth without known directories stores no sums, so its sketch gets capacity 0 and
            // no bytes are read for it.
            const uint64_t capacity = checks().knownDirectories[d] == 0 ? 0 : checks().directoryCapacity;
            if (!readSums(&checks().directorySketches[d], capacity)) return false;
        }
        return readSums(&checks().otherSketch, otherCapacity) && readSums(&checks().newSketch, newCapacity);
    }

    TManifestIn m_in;
    const TTreeLimits& m_limits;
    TTreeDescription& m_d;
    kavren_TTreeReason* m_reason;
    // Stays 0 until readRoot sets it, so a charge made earlier would be refused.
    uint64_t m_memoryLeft = 0;
    uint64_t m_streamFileCount = 0;
};

}  // namespace

// Walks the components between slashes; the first rule broken gives the reason. Lengths are in
// bytes.
bool kavren_checkTreePath(std::string_view path, uint64_t maxPathLength, kavren_TTreeReason* reason) {
    if (path.size() > maxPathLength) return _treeFail(reason, kavren_kTreePathLengthLimit);
    if (path.empty()) return _treeFail(reason, kavren_kTreePathEmptyComponent);
    if (path[0] == '/') return _treeFail(reason, kavren_kTreePathAbsolute);
    // The bound is <= so that a trailing slash is caught: for "a/" the last round begins at 2,
    // finds an empty component and refuses it. After a proper last component begin is size + 1 and
    // the loop ends.
    for (size_t begin = 0; begin <= path.size();) {
        size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(begin, end - begin);
        if (component.empty()) return _treeFail(reason, kavren_kTreePathEmptyComponent);
        if (component == "." || component == "..") return _treeFail(reason, kavren_kTreePathDotComponent);
        if (component.size() > kMaxComponentLength) return _treeFail(reason, kavren_kTreePathComponentTooLong);
        begin = end + 1;
    }
    return true;
}

// The description is reset first and then filled in place, so after a refusal it may hold the
// sections read so far.
bool kavren_readTreeManifest(const kavren_byte* data, size_t size, const TTreeLimits& limits, TTreeDescription* out,
                             kavren_TTreeReason* reason) {
    *out = TTreeDescription();
    // An allocation that fails although it is within the caller's bound is reported as the memory
    // limit, and the exception goes no further.
    try {
        TManifestReader reader(data, size, limits, out, reason);
        return reader.read();
    } catch (const std::bad_alloc&) {
        return _treeFail(reason, kavren_kTreeManifestMemoryLimit);
    }
}
