// manifest_binder.cpp: the merge of listed and known entries, then the checks of the whole list.
#include "manifest_binder.h"

#include <new>

#include "manifest_format.h"

namespace {

// Builds the whole list straight into the caller's manifest, so a refusal after checkKnown can
// leave it partly filled. The stages share that list and the two index vectors, which translate
// positions in the description into positions in the list.
class TManifestBinder {
public:
    TManifestBinder(const TTreeDescription& d, const std::vector<TTreeKnownEntry>& known, uint64_t maxOutputBytes,
                    TTreeManifest* out, kavren_TTreeReason* reason)
        : m_d(d), m_known(known), m_maxOutputBytes(maxOutputBytes), m_m(*out), m_reason(reason) {}

    bool bind() {
        // The order matters: merge relies on the strict path order that checkKnown proves, and the
        // later stages use the indices and old sizes that merge sets. The first refusal stops the
        // chain and leaves its reason.
        return checkKnown() && merge() && checkPlaces() && resolveRefs() && resolveSizes() && resolveLayout() &&
               resolveOrder();
    }

private:
    bool fail(kavren_TTreeReason reason) { return _treeFail(m_reason, reason); }
    TTreeEntry& entry(size_t i) { return m_m.entries[i]; }
    size_t count() const { return m_m.entries.size(); }

    // As many known entries as declared, at each depth, in path order.
    bool checkKnown() {
        const TTreeChecks& checks = m_d.checks;
        if (m_known.size() != checks.knownCount()) return fail(kavren_kTreeKnownEntryInvalid);
        // One counter per depth, with depth 1 at index 0; a directory deeper than the declared
        // depths is refused before it could index past the end.
        std::vector<uint64_t> directories(checks.knownDirectories.size(), 0);
        for (size_t k = 0; k < m_known.size(); ++k) {
            const TTreeKnownEntry& e = m_known[k];
            if (e.kind == kTreeKindDir) {
                const size_t depth = treePathDepth(e.path);
                if (depth > directories.size()) return fail(kavren_kTreeKnownEntryInvalid);
                ++directories[depth - 1];
            } else if (e.kind != kTreeKindFile && e.kind != kTreeKindSymlink) {
                return fail(kavren_kTreeKnownEntryInvalid);
            }
            // Equal paths are refused too, so no path occurs twice among the known entries, and
            // merge can compare just the front of each list.
            if (k > 0 && treePathCompare(m_known[k - 1].path, e.path) >= 0) return fail(kavren_kTreePathOutOfOrder);
        }
        if (directories != checks.knownDirectories) return fail(kavren_kTreeKnownEntryInvalid);
        return true;
    }

    // Appends an entry that has only its path and returns its index. The path is held as an offset
    // into the pool, which stays right when the pool's storage moves.
    uint32_t addPath(std::string_view path) {
        TTreeEntry e{};
        e.pathOffset = m_m.pool.size();
        e.pathLength = (uint32_t)path.size();
        m_m.pool.append(path.data(), path.size());
        m_m.entries.push_back(e);
        return (uint32_t)(m_m.entries.size() - 1);
    }

    // The described entry's fields onto the entry at index, its target into the pool.
    void describe(uint32_t index, const TTreeEntry& described) {
        TTreeEntry& e = entry(index);
        // The assignment below would replace the path fields with those of the described entry,
        // which do not refer to this manifest's pool, so they are saved and put back.
        const uint64_t pathOffset = e.pathOffset;
        const uint32_t pathLength = e.pathLength;
        e = described;
        e.pathOffset = pathOffset;
        e.pathLength = pathLength;
        if (e.kind != kTreeKindSymlink) return;
        // The target offset in described counts in the description's pool, so the bytes are copied
        // and the offset is set anew; the length came with the assignment.
        e.targetOffset = m_m.pool.size();
        m_m.pool.append(m_d.pool, (size_t)described.targetOffset, described.targetLength);
    }

    bool addKnown(size_t k, size_t* inout_replaced) {
        const TTreeKnownEntry& known = m_known[k];
        const uint32_t index = addPath(known.path);
        // A single cursor walks the replaced entries while k rises, so they are matched only if
        // their knownPlace values ascend.
        const bool isReplaced = *inout_replaced < m_d.replaced.size() && m_d.replaced[*inout_replaced].knownPlace == k;
        if (isReplaced) {
            if (known.kind != kTreeKindFile) return fail(kavren_kTreeReplacementInvalid);
            m_replacedIndex[(*inout_replaced)++] = index;
            // The cursor has already moved on, hence the - 1.
            describe(index, m_d.replaced[*inout_replaced - 1].entry);
            // This must follow describe, which overwrites every field but the path.
            entry(index).oldSize = known.size;
            return true;
        }
        TTreeEntry& e = entry(index);
        e.oldSize = known.size;
        e.kind = known.kind;
        e.mode = known.mode;
        e.isKnown = true;
        e.isKept = true;
        e.known = (uint32_t)k;
        // A kept file can serve as the old file of another entry's copy; directories and symlinks
        // cannot.
        e.hasOld = known.kind == kTreeKindFile;
        if (known.kind == kTreeKindFile) e.source = kTreeSourceOldSame;
        if (known.kind == kTreeKindSymlink) {
            e.targetOffset = m_m.pool.size();
            e.targetLength = (uint32_t)known.target.size();
            m_m.pool += known.target;
        }
        return true;
    }

    // Merges two sorted lists. With b listed and a and c known, the list becomes a, b, c, and
    // m_listedIndex[0] is 1.
    bool merge() {
        m_m = TTreeManifest();
        m_m.rootMode = m_d.rootMode;
        m_m.checks = m_d.checks;
        m_m.entries.reserve((size_t)m_d.entryCount());
        m_listedIndex.resize(m_d.listed.size());
        m_replacedIndex.resize(m_d.replaced.size());
        size_t i = 0, k = 0, replaced = 0;
        while (i < m_d.listed.size() || k < m_known.size()) {
            // An exhausted list loses each comparison: 1 takes the next known entry, -1 the next
            // listed one.
            const int order = i == m_d.listed.size() ? 1
                              : k == m_known.size()  ? -1
                                                     : treePathCompare(m_d.path(m_d.listed[i].entry), m_known[k].path);
            // A known entry that the diff changes comes through the replaced list, so a path in
            // both lists is a duplicate.
            if (order == 0) return fail(kavren_kTreePathDuplicate);
            if (order > 0) {
                if (!addKnown(k++, &replaced)) return false;
                continue;
            }
            m_listedIndex[i] = addPath(m_d.path(m_d.listed[i].entry));
            describe(m_listedIndex[i], m_d.listed[i].entry);
            ++i;
        }
        return true;
    }

    // The slash test keeps a from counting as an ancestor of ab; the size test before it keeps
    // that index within path.
    bool isAncestor(uint32_t ancestor, std::string_view path) const {
        const std::string_view a = m_m.path(m_m.entries[ancestor]);
        return a.size() < path.size() && path.compare(0, a.size(), a) == 0 && path[a.size()] == '/';
    }

    // Where each entry lies: a new entry in a directory of the new tree; a known entry and a walked
    // directory in a directory the walk reads (the root, a known directory, a walked one).
    bool checkPlaces() {
        // A stack of the entries whose paths lead to the current one. It works only if the path
        // order puts all that lies below a directory directly after it, since a popped entry is
        // not looked at again.
        std::vector<uint32_t> ancestors;
        for (size_t i = 0; i < count(); ++i) {
            const std::string_view path = m_m.path(entry(i));
            while (!ancestors.empty() && !isAncestor(ancestors.back(), path)) ancestors.pop_back();
            const size_t slash = path.rfind('/');
            const bool isTop = slash == std::string_view::npos;
            // The nearest ancestor in the list is the parent only if its path ends at the last
            // slash. For a/b/c that slash is at 3, so a/b fits, while a alone, of length 1, leaves
            // parent null.
            const TTreeEntry* parent = !isTop && !ancestors.empty() && entry(ancestors.back()).pathLength == slash
                                           ? &entry(ancestors.back())
                                           : nullptr;
            const TTreeEntry& e = entry(i);
            // Entries of kind kTreeKindNone have no place in the new tree and need no parent
            // there; the walk test below still applies to them.
            if (e.kind != kTreeKindNone && !isTop) {
                if (!parent || parent->kind == kTreeKindNone) return fail(kavren_kTreePathParentMissing);
                if (parent->kind != kTreeKindDir) return fail(kavren_kTreePathBelowNonDirectory);
            }
            // This asks about the old tree, so a walked parent counts whatever its new kind is.
            const bool isInWalk =
                isTop || (parent && (parent->isWalked || (parent->isKept && parent->kind == kTreeKindDir)));
            if ((e.isKnown || e.isWalked) && !isInWalk) return fail(kavren_kTreeKnownEntryInvalid);
            ancestors.push_back((uint32_t)i);
        }
        return true;
    }

    bool resolveRef(const TTreeDescribed& d, uint32_t i) {
        TTreeEntry& e = entry(i);
        const uint64_t value = d.ref.value;
        if (e.kind == kTreeKindFile && e.source == kTreeSourceOldOther) {
            // Measured from the next entry; never this one (that is a copy from the same path).
            uint64_t ref;
            // With i = 5 and 10 entries, forward values 0 to 3 name entries 6 to 9, and 4 is
            // refused. Testing before adding keeps a huge value from wrapping.
            if (d.ref.tag == kLayoutForward) {
                if (value >= count() - (i + 1)) return fail(kavren_kTreeCopySourceInvalid);
                ref = i + 1 + value;
            } else {  // the distance back from the next entry, less one: 0 would be this entry
                // With i = 5, backward values 1 to 5 name entries 4 down to 0.
                if (value == 0 || value > i) return fail(kavren_kTreeCopySourceInvalid);
                ref = i - value;
            }
            if (!entry((size_t)ref).hasOld) return fail(kavren_kTreeCopySourceInvalid);
            e.ref = (uint32_t)ref;
            return true;
        }
        const bool isNewCopy = e.kind == kTreeKindFile && e.source == kTreeSourceNewCopy;
        if (!isNewCopy && e.kind != kTreeKindHardLink) return true;
        const kavren_TTreeReason bad = isNewCopy ? kavren_kTreeCopySourceInvalid : kavren_kTreeHardLinkInvalid;
        // Value 0 is the entry just before this one, so the reference points strictly backward and
        // entry 0 can have none. Chains of copies therefore cannot form a loop.
        if (value >= i) return fail(bad);
        e.ref = (uint32_t)(i - 1 - value);
        // A hard link must name an entry of kind file, not another hard link.
        if (entry(e.ref).kind != kTreeKindFile) return fail(bad);
        return true;
    }

    // Runs once the whole list stands, since a forward reference may name an entry that merge adds
    // later.
    bool resolveRefs() {
        for (size_t j = 0; j < m_d.listed.size(); ++j)
            if (!resolveRef(m_d.listed[j], m_listedIndex[j])) return false;
        for (size_t j = 0; j < m_d.replaced.size(); ++j)
            if (!resolveRef(m_d.replaced[j], m_replacedIndex[j])) return false;
        return true;
    }

    // The replaced stream files' sizes from their old files', and the total of the stream files.
    bool resolveSizes() {
        // The limit tests below subtract total from m_maxOutputBytes, so total must not exceed it
        // at the start; each accepted size then keeps it so.
        uint64_t total = m_d.listedStreamSize;
        for (size_t j = 0; j < m_d.replaced.size(); ++j) {
            TTreeEntry& e = entry(m_replacedIndex[j]);
            // For a replaced stream file, size holds a difference from the old size until this
            // loop turns it into the real one.
            if (e.kind != kTreeKindFile || e.source != kTreeSourceStream) continue;
            const uint64_t delta = e.size;
            if (m_d.replaced[j].sizeTag == 0) {
                // Tested in two steps so that no sum can overflow. With a limit of 100, a total of
                // 40 and an old size of 50, delta 10 just fits and 11 is refused.
                if (delta > m_maxOutputBytes - total || e.oldSize > m_maxOutputBytes - total - delta)
                    return fail(kavren_kTreeOutputLimit);
                e.size = e.oldSize + delta;
            } else {
                // A shrinking file stores its difference less one: from an old size of 50, delta 0
                // gives 49, delta 49 gives 0, and 50 is refused.
                if (delta >= e.oldSize) return fail(kavren_kTreeEntryInvalid);
                e.size = e.oldSize - delta - 1;
                if (e.size > m_maxOutputBytes - total) return fail(kavren_kTreeOutputLimit);
            }
            total += e.size;
        }
        m_m.streamSize = total;
        return true;
    }

    // The items the manifest lists, and between them the kept run: every kept file they do not name,
    // in entry order. No old file twice.
    bool resolveLayout() {
        // Marks the old files that the listed items name, which both refuses a second use and
        // keeps them out of the kept run.
        std::vector<bool> isUsed(count(), false);
        for (const TTreeLayoutItem& item : m_d.oldLayout) {
            if (item.isHole) continue;
            if (!entry(item.entry).hasOld || isUsed[item.entry]) return fail(kavren_kTreeOldLayoutInvalid);
            isUsed[item.entry] = true;
        }
        // With listed items A, B, C, keptRunAt 1 and unnamed kept files K and L, the layout
        // becomes A, K, L, B, C, and the run spans positions 1 to 3, the end excluded.
        m_m.oldLayout.assign(m_d.oldLayout.begin(), m_d.oldLayout.begin() + (long)m_d.keptRunAt);
        m_m.keptRunBegin = (uint32_t)m_m.oldLayout.size();
        for (uint32_t i = 0; i < count(); ++i)
            if (entry(i).isKept && entry(i).kind == kTreeKindFile && !isUsed[i])
                m_m.oldLayout.push_back(TTreeLayoutItem{false, i, 0});
        m_m.keptRunEnd = (uint32_t)m_m.oldLayout.size();
        m_m.oldLayout.insert(m_m.oldLayout.end(), m_d.oldLayout.begin() + (long)m_d.keptRunAt, m_d.oldLayout.end());
        return true;
    }

    bool resolveOrder() {
        std::vector<bool> isUsed(count(), false);
        for (uint32_t e : m_d.newOrder) {
            // Only files whose bytes come from the stream have a place in the new order, each at
            // most once.
            if (entry(e).kind != kTreeKindFile || entry(e).source != kTreeSourceStream || isUsed[e])
                return fail(kavren_kTreeNewOrderInvalid);
            isUsed[e] = true;
        }
        m_m.newOrder = m_d.newOrder;
        return true;
    }

    // The description and the known entries are held by reference and must outlive the binder.
    const TTreeDescription& m_d;
    const std::vector<TTreeKnownEntry>& m_known;
    uint64_t m_maxOutputBytes;
    TTreeManifest& m_m;
    kavren_TTreeReason* m_reason;
    std::vector<uint32_t> m_listedIndex;    // listed entry -> its index in the whole list
    std::vector<uint32_t> m_replacedIndex;  // replaced entry -> the same
};

}  // namespace

bool kavren_bindTreeManifest(const TTreeDescription& description, const std::vector<TTreeKnownEntry>& known,
                             uint64_t maxOutputBytes, TTreeManifest* out, kavren_TTreeReason* reason) {
    // Growing the pool, the lists or the vectors can throw bad_alloc, which becomes an ordinary
    // refusal with its own reason here.
    try {
        return TManifestBinder(description, known, maxOutputBytes, out, reason).bind();
    } catch (const std::bad_alloc&) {
        return _treeFail(reason, kavren_kTreeManifestMemoryLimit);
    }
}
