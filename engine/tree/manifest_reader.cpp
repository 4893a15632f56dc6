// manifest_reader.cpp: the sections of the manifest read in order, each value checked as it is read.
#include "manifest_reader.h"

#include <cstring>
#include <new>

#include "manifest_format.h"
#include "patch/uint_codec.h"

namespace {

constexpr size_t kMaxComponentLength = 255;

class TManifestIn {
public:
    TManifestIn(const kavren_byte* data, size_t size) : m_p(data), m_end(data + size) {}
    bool packed(uint64_t* out, unsigned tagBits = 0, unsigned* out_tag = nullptr) {
        if (m_p >= m_end) return false;
        const kavren_byte first = *m_p;
        if (!kavren_unpackUIntWithTag(&m_p, m_end, out, tagBits)) return false;
        if (out_tag) *out_tag = tagBits == 0 ? 0 : first >> (8 - tagBits);
        return true;
    }
    const kavren_byte* bytes(uint64_t size) {
        if (size > (uint64_t)(m_end - m_p)) return nullptr;
        const kavren_byte* p = m_p;
        m_p += size;
        return p;
    }
    bool word32(uint64_t* out) {
        const kavren_byte* p = bytes(4);
        if (!p) return false;
        uint64_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
        *out = v;
        return true;
    }
    // The bytes up to the next 0 byte, which is consumed too.
    bool terminated(const kavren_byte** out, uint64_t* out_length) {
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

// Entries that are path ancestors of the entry being read, nearest last.
struct TAncestor {
    uint32_t entry;
};

class TManifestReader {
public:
    TManifestReader(const kavren_byte* data, size_t size, const TTreeLimits& limits, TTreeManifest* out,
                    kavren_TTreeReason* reason)
        : m_in(data, size), m_limits(limits), m_m(*out), m_reason(reason) {}

    bool read() {
        return readCounts() && readPaths() && readKinds() && readModes() && readRefs() && readSizes() &&
               readTargets() && readOldLayout() && readNewOrder() && readDigests() &&
               readLocator(&m_m.oldLocator, m_oldFileCount) && readLocator(&m_m.newLocator, m_newFileCount) &&
               (m_in.isEnd() || fail(kavren_kTreeManifestInvalid));
    }

private:
    bool fail(kavren_TTreeReason reason) { return _treeFail(m_reason, reason); }
    bool packed(uint64_t* out) { return m_in.packed(out) || fail(kavren_kTreeManifestInvalid); }
    TTreeEntry& entry(size_t i) { return m_m.entries[i]; }
    size_t count() const { return m_m.entries.size(); }

    // Memory the pool may still take.
    bool takeMemory(uint64_t bytes) {
        if (bytes > m_memoryLeft) return fail(kavren_kTreeManifestMemoryLimit);
        m_memoryLeft -= bytes;
        return true;
    }

    bool readCounts() {
        uint64_t n, rootMode;
        if (!packed(&n) || !packed(&rootMode)) return false;
        if (n > m_limits.maxEntries || n > UINT32_MAX) return fail(kavren_kTreeEntryLimit);
        // Each entry takes at least three bytes (its shared length, the end of its path, its kind).
        if (n > m_in.left() / 3) return fail(kavren_kTreeManifestInvalid);
        if (rootMode > kTreeModeMask) return fail(kavren_kTreeModeInvalid);
        m_m.rootMode = (uint16_t)rootMode;
        m_memoryLeft = m_limits.maxMemoryBytes;
        if (!takeMemory(n * kTreeEntryMemorySize)) return false;
        m_m.entries.assign((size_t)n, TTreeEntry{});
        return true;
    }

    bool readPaths() {
        std::vector<uint64_t> shared(count());
        for (size_t i = 0; i < count(); ++i)
            if (!packed(&shared[i])) return false;
        uint64_t previousOffset = 0, previousLength = 0;
        for (size_t i = 0; i < count(); ++i) {
            if (shared[i] > previousLength) return fail(kavren_kTreeManifestInvalid);
            const kavren_byte* bytes;
            uint64_t suffix;
            if (!m_in.terminated(&bytes, &suffix)) return fail(kavren_kTreeManifestInvalid);
            if (suffix > m_limits.maxPathLength || shared[i] + suffix > m_limits.maxPathLength)
                return fail(kavren_kTreePathLengthLimit);
            const uint64_t length = shared[i] + suffix;
            if (!takeMemory(length)) return false;
            const uint64_t offset = m_m.pool.size();
            m_m.pool.reserve((size_t)(offset + length));  // the shared prefix is copied from the pool itself
            m_m.pool.append(m_m.pool.data() + previousOffset, (size_t)shared[i]);
            m_m.pool.append((const char*)bytes, (size_t)suffix);
            entry(i).pathOffset = offset;
            entry(i).pathLength = (uint32_t)length;
            if (!kavren_checkTreePath(m_m.path(entry(i)), m_limits.maxPathLength, m_reason)) return false;
            if (i > 0) {
                const int order = treePathCompare(m_m.path(entry(i - 1)), m_m.path(entry(i)));
                if (order == 0) return fail(kavren_kTreePathDuplicate);
                if (order > 0) return fail(kavren_kTreePathOutOfOrder);
            }
            previousOffset = offset;
            previousLength = length;
        }
        return true;
    }

    bool isAncestor(uint32_t ancestor, std::string_view path) const {
        const std::string_view a = m_m.path(m_m.entries[ancestor]);
        return a.size() < path.size() && path.compare(0, a.size(), a) == 0 && path[a.size()] == '/';
    }

    // A new entry must lie directly in the root or in a directory of the new tree.
    bool checkParent(size_t i) {
        const std::string_view path = m_m.path(entry(i));
        while (!m_ancestors.empty() && !isAncestor(m_ancestors.back().entry, path)) m_ancestors.pop_back();
        const size_t slash = path.rfind('/');
        if (entry(i).kind != kTreeKindNone && slash != std::string_view::npos) {
            if (m_ancestors.empty()) return fail(kavren_kTreePathParentMissing);
            const TTreeEntry& parent = entry(m_ancestors.back().entry);
            if (parent.pathLength != slash) return fail(kavren_kTreePathParentMissing);
            if (parent.kind == kTreeKindNone) return fail(kavren_kTreePathParentMissing);
            if (parent.kind != kTreeKindDir) return fail(kavren_kTreePathBelowNonDirectory);
        }
        m_ancestors.push_back({(uint32_t)i});
        return true;
    }

    bool readKinds() {
        const kavren_byte* kinds = m_in.bytes(count());
        if (!kinds) return fail(kavren_kTreeManifestInvalid);
        for (size_t i = 0; i < count(); ++i) {
            const kavren_byte k = kinds[i];
            TTreeEntry& e = entry(i);
            e.kind = k & kManifestKindMask;
            e.hasOld = (k & kManifestHasOldBit) != 0;
            e.source = (k & kManifestSourceMask) >> kManifestSourceShift;
            // An entry is a new entry, a needed old file, or both; never neither.
            if ((k & ~kManifestKnownBits) != 0 || e.kind > kTreeKindHardLink ||
                (e.kind != kTreeKindFile && e.source != 0) || (e.kind == kTreeKindNone && !e.hasOld))
                return fail(kavren_kTreeEntryInvalid);
            if (e.kind == kTreeKindFile && e.source == kTreeSourceOldSame && !e.hasOld)
                return fail(kavren_kTreeCopySourceInvalid);
            if (e.hasOld) ++m_oldFileCount;
            if (e.kind == kTreeKindFile) ++m_newFileCount;
            if (e.kind == kTreeKindFile && e.source == kTreeSourceStream) ++m_streamFileCount;
            if (!checkParent(i)) return false;
        }
        return true;
    }

    bool readModes() {
        for (TTreeEntry& e : m_m.entries) {
            if (e.kind != kTreeKindDir && e.kind != kTreeKindFile) continue;
            uint64_t mode;
            if (!packed(&mode)) return false;
            if (mode > kTreeModeMask) return fail(kavren_kTreeModeInvalid);
            e.mode = (uint16_t)(mode ^ treeUsualMode(e.kind));
        }
        return true;
    }

    bool readRef(size_t i) {
        TTreeEntry& e = entry(i);
        uint64_t value;
        if (e.kind == kTreeKindFile && e.source == kTreeSourceOldOther) {
            unsigned tag;
            if (!m_in.packed(&value, 1, &tag)) return fail(kavren_kTreeManifestInvalid);
            // Measured from the next entry; never this one (that is a copy from the same path).
            if (!distance(value, tag, i + 1, &e.ref) || e.ref == i || !entry(e.ref).hasOld)
                return fail(kavren_kTreeCopySourceInvalid);
            return true;
        }
        const bool isNewCopy = e.kind == kTreeKindFile && e.source == kTreeSourceNewCopy;
        if (!isNewCopy && e.kind != kTreeKindHardLink) return true;
        const kavren_TTreeReason bad = isNewCopy ? kavren_kTreeCopySourceInvalid : kavren_kTreeHardLinkInvalid;
        if (!packed(&value)) return false;
        if (value >= i) return fail(bad);
        e.ref = (uint32_t)(i - 1 - value);
        if (entry(e.ref).kind != kTreeKindFile) return fail(bad);
        return true;
    }

    bool readRefs() {
        for (size_t i = 0; i < count(); ++i)
            if (!readRef(i)) return false;
        return true;
    }

    bool readSizes() {
        uint64_t total = 0;
        for (TTreeEntry& e : m_m.entries) {
            if (e.kind != kTreeKindFile || e.source != kTreeSourceStream) continue;
            if (!packed(&e.size)) return false;
            if (e.size > m_limits.maxOutputBytes - total) return fail(kavren_kTreeOutputLimit);
            total += e.size;
        }
        return true;
    }

    bool readTargets() {
        for (TTreeEntry& e : m_m.entries) {
            if (e.kind != kTreeKindSymlink) continue;
            uint64_t length;
            if (!packed(&length)) return false;
            if (length > m_limits.maxPathLength) return fail(kavren_kTreePathLengthLimit);
            const kavren_byte* bytes = m_in.bytes(length);
            if (!bytes) return fail(kavren_kTreeManifestInvalid);
            if (length == 0 || std::string_view((const char*)bytes, (size_t)length).find('\0') != std::string_view::npos)
                return fail(kavren_kTreeSymlinkInvalid);
            if (!takeMemory(length)) return false;
            e.targetOffset = m_m.pool.size();
            e.targetLength = (uint32_t)length;
            m_m.pool.append((const char*)bytes, (size_t)length);
        }
        return true;
    }

    // An entry stored as its distance from expected; false when it lies outside the entries.
    bool distance(uint64_t value, unsigned tag, uint64_t expected, uint32_t* out_entry) const {
        if (tag == kLayoutForward) {
            if (value >= count() || expected > count() - 1 - value) return false;
            *out_entry = (uint32_t)(expected + value);
            return true;
        }
        if (tag != kLayoutBackward || value >= expected) return false;
        *out_entry = (uint32_t)(expected - 1 - value);
        return true;
    }

    bool readOldLayout() {
        uint64_t itemCount;
        if (!packed(&itemCount)) return false;
        std::vector<bool> isUsed(count(), false);
        uint64_t expected = 0;
        for (uint64_t k = 0; k < itemCount; ++k) {
            uint64_t value;
            unsigned tag;
            if (!m_in.packed(&value, kLayoutTagBits, &tag)) return fail(kavren_kTreeManifestInvalid);
            if (!takeMemory(sizeof(TTreeLayoutItem))) return false;
            TTreeLayoutItem item{tag == kLayoutHole, 0, 0};
            if (item.isHole) {
                if (value == 0) return fail(kavren_kTreeOldLayoutInvalid);
                item.holeSize = value;
            } else {
                if (!distance(value, tag, expected, &item.entry) || !entry(item.entry).hasOld || isUsed[item.entry])
                    return fail(kavren_kTreeOldLayoutInvalid);
                isUsed[item.entry] = true;
                expected = (uint64_t)item.entry + 1;
            }
            m_m.oldLayout.push_back(item);
        }
        return true;
    }

    bool readNewOrder() {
        uint64_t orderCount;
        if (!packed(&orderCount)) return false;
        if (orderCount != m_streamFileCount) return fail(kavren_kTreeNewOrderInvalid);
        std::vector<bool> isUsed(count(), false);
        m_m.newOrder.reserve((size_t)orderCount);
        uint64_t expected = 0;
        for (uint64_t k = 0; k < orderCount; ++k) {
            uint64_t value;
            unsigned tag;
            uint32_t e;
            if (!m_in.packed(&value, kOrderTagBits, &tag)) return fail(kavren_kTreeManifestInvalid);
            if (!distance(value, tag, expected, &e) || entry(e).kind != kTreeKindFile ||
                entry(e).source != kTreeSourceStream || isUsed[e])
                return fail(kavren_kTreeNewOrderInvalid);
            isUsed[e] = true;
            m_m.newOrder.push_back(e);
            expected = (uint64_t)e + 1;
        }
        return true;
    }

    bool readDigests() {
        const kavren_byte* bytes = m_in.bytes(2 * kDigest128Size);
        if (!bytes) return fail(kavren_kTreeManifestInvalid);
        for (size_t i = 0; i < kDigest128Size; ++i) {
            m_m.oldSetDigest.bytes[i] = bytes[i];
            m_m.newSetDigest.bytes[i] = bytes[kDigest128Size + i];
        }
        return true;
    }

    bool readLocator(TDigestLocator* locator, uint64_t elementCount) {
        uint64_t cellCount;
        if (!packed(&cellCount)) return false;
        if (cellCount > kManifestMaxLocatorCells || (cellCount > 0 && elementCount >= kLocatorMaxElements))
            return fail(kavren_kTreeLocatorInvalid);
        locator->init(elementCount, (size_t)cellCount);
        for (TLocatorCell& cell : locator->cells())
            for (uint64_t& sum : cell.sums) {
                if (!m_in.word32(&sum)) return fail(kavren_kTreeManifestInvalid);
                if (sum >= kLocatorPrime) return fail(kavren_kTreeLocatorInvalid);
            }
        return true;
    }

    TManifestIn m_in;
    const TTreeLimits& m_limits;
    TTreeManifest& m_m;
    kavren_TTreeReason* m_reason;
    uint64_t m_memoryLeft = 0;
    uint64_t m_oldFileCount = 0;
    uint64_t m_newFileCount = 0;
    uint64_t m_streamFileCount = 0;
    std::vector<TAncestor> m_ancestors;
};

}  // namespace

bool kavren_checkTreePath(std::string_view path, uint64_t maxPathLength, kavren_TTreeReason* reason) {
    if (path.size() > maxPathLength) return _treeFail(reason, kavren_kTreePathLengthLimit);
    if (path.empty()) return _treeFail(reason, kavren_kTreePathEmptyComponent);
    if (path[0] == '/') return _treeFail(reason, kavren_kTreePathAbsolute);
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

bool kavren_readTreeManifest(const kavren_byte* data, size_t size, const TTreeLimits& limits, TTreeManifest* out,
                             kavren_TTreeReason* reason) {
    *out = TTreeManifest();
    try {
        TManifestReader reader(data, size, limits, out, reason);
        return reader.read();
    } catch (const std::bad_alloc&) {
        return _treeFail(reason, kavren_kTreeManifestMemoryLimit);
    }
}
