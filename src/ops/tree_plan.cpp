// tree_plan.cpp: the sources of the new files, the order of the two streams, and the manifest.
#include "tree_plan.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tree/entry_digest.h"

namespace vorlix {
namespace {

struct TDigestHash {
    size_t operator()(const TDigest128& digest) const {
        size_t h;
        memcpy(&h, digest.bytes, sizeof(h));
        return h;
    }
};

template <class TValue>
using TByDigest = std::unordered_map<TDigest128, TValue, TDigestHash>;

// Old files that share more stem than this are too common a name to point at a source.
const size_t kMaxStemCandidates = 8;

// A file's name stem: its name up to the first dot, or the directory's name for an "index" file, so
// that "a/addDays/index.js" and "addDays.mjs" share it.
std::string_view _stem(std::string_view path) {
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    if (name != "index" || slash == std::string_view::npos) return name;
    const std::string_view dir = path.substr(0, slash);
    const size_t parentSlash = dir.rfind('/');
    return parentSlash == std::string_view::npos ? dir : dir.substr(parentSlash + 1);
}

struct TLinkKey {
    dev_t device;
    ino_t inode;
    bool operator==(const TLinkKey& o) const { return device == o.device && inode == o.inode; }
};
struct TLinkKeyHash {
    size_t operator()(const TLinkKey& k) const { return (size_t)k.inode * 31 + (size_t)k.device; }
};

class TPlanner {
public:
    TPlanner(const TTreeScan& oldTree, const TTreeScan& newTree, TTreePlan& plan)
        : m_old(oldTree.entries), m_new(newTree.entries), m_plan(plan) {}

    void plan() {
        indexOld();
        chooseSources();
        chooseKept();
        orderOldStream();
    }

private:
    void indexOld() {
        for (uint32_t j = 0; j < m_old.size(); ++j) {
            const TScanEntry& e = m_old[j];
            m_oldEntryByPath.emplace(e.path, j);
            if (e.kind != kTreeKindFile) continue;
            m_oldByPath.emplace(e.path, j);
            if (e.size == 0) continue;
            m_oldByDigest.emplace(e.digest, j);  // the first in tree order stands for its content
            std::vector<uint32_t>& stem = m_oldByStem[_stem(e.path)];
            if (stem.size() <= kMaxStemCandidates) stem.push_back(j);
        }
    }

    void chooseSources() {
        m_plan.source.assign(m_new.size(), kTreeSourceStream);
        m_plan.isHardLink.assign(m_new.size(), false);
        m_plan.ref.assign(m_new.size(), 0);
        m_plan.isCopySource.assign(m_old.size(), false);
        std::unordered_map<TLinkKey, uint32_t, TLinkKeyHash> linkLeaders;
        TByDigest<uint32_t> streamByDigest;
        for (uint32_t i = 0; i < m_new.size(); ++i) {
            const TScanEntry& e = m_new[i];
            if (e.kind != kTreeKindFile) continue;
            if (e.isMultiLinked) {
                const auto leader = linkLeaders.emplace(TLinkKey{e.device, e.inode}, i);
                if (!leader.second) {
                    m_plan.isHardLink[i] = true;
                    m_plan.ref[i] = leader.first->second;
                    continue;
                }
            }
            if (chooseCopy(i)) continue;
            const auto earlier = e.size > 0 ? streamByDigest.find(e.digest) : streamByDigest.end();
            if (earlier != streamByDigest.end()) {
                m_plan.source[i] = kTreeSourceNewCopy;
                m_plan.ref[i] = earlier->second;
                continue;
            }
            if (e.size > 0) streamByDigest.emplace(e.digest, i);
            m_plan.streamFiles.push_back(i);
            m_plan.newStreamSize += e.size;
        }
    }

    // A copy of an old file with the same bytes: the one at the same path where it has them (an
    // empty one too: it is likely kept), else any other but an empty one.
    bool chooseCopy(uint32_t i) {
        const TScanEntry& e = m_new[i];
        const auto same = m_oldByPath.find(e.path);
        if (same != m_oldByPath.end() && m_old[same->second].digest == e.digest) {
            m_plan.source[i] = kTreeSourceOldSame;
            m_plan.ref[i] = same->second;
        } else {
            if (e.size == 0) return false;
            const auto any = m_oldByDigest.find(e.digest);
            if (any == m_oldByDigest.end()) return false;
            m_plan.source[i] = kTreeSourceOldOther;
            m_plan.ref[i] = any->second;
        }
        m_plan.isCopySource[m_plan.ref[i]] = true;
        return true;
    }

    // Kept: the same at the same path in both trees: a directory of the same mode, a symlink of the
    // same target, a file of the same mode that is a copy of the old one and no hard link.
    bool isSame(uint32_t i) const {
        const TScanEntry& n = m_new[i];
        const auto at = m_oldEntryByPath.find(n.path);
        if (at == m_oldEntryByPath.end()) return false;
        const TScanEntry& o = m_old[at->second];
        if (o.kind != n.kind) return false;
        switch (n.kind) {
            case kTreeKindDir:
                return o.mode == n.mode;
            case kTreeKindSymlink:
                return o.target == n.target;
            default:
                return o.mode == n.mode && !n.isMultiLinked && !m_plan.isHardLink[i] &&
                       m_plan.source[i] == kTreeSourceOldSame;
        }
    }

    void chooseKept() {
        m_plan.isKept.assign(m_new.size(), false);
        m_plan.isOldKept.assign(m_old.size(), false);
        for (uint32_t i = 0; i < m_new.size(); ++i) {
            if (!isSame(i)) continue;
            m_plan.isKept[i] = true;
            m_plan.isOldKept[m_oldEntryByPath.at(m_new[i].path)] = true;
        }
    }

    void addSegment(uint32_t j) {
        m_plan.oldSegments.push_back(j);
        m_plan.oldStreamSize += m_old[j].size;
        if (m_old[j].size > 0) m_placed.insert(m_oldByDigest.at(m_old[j].digest));
    }

    // A content first placed, by the first old file that has it.
    void placeContent(uint32_t j) {
        const TScanEntry& e = m_old[j];
        if (e.kind != kTreeKindFile || e.size == 0) return;
        const uint32_t representative = m_oldByDigest.at(e.digest);
        if (m_placed.count(representative) != 0) return;
        m_isInLead[representative] = true;
        addSegment(representative);
    }

    void orderOldStream() {
        m_isInLead.assign(m_old.size(), false);
        for (uint32_t i : m_plan.streamFiles) {
            const auto same = m_oldByPath.find(m_new[i].path);
            if (same != m_oldByPath.end()) {
                placeContent(same->second);
                continue;
            }
            const auto stem = m_oldByStem.find(_stem(m_new[i].path));
            if (stem == m_oldByStem.end() || stem->second.size() > kMaxStemCandidates) continue;
            for (uint32_t j : stem->second) placeContent(j);
        }
        m_plan.keptRunBegin = m_plan.oldSegments.size();
        for (uint32_t j = 0; j < m_old.size(); ++j)
            if (m_plan.isOldKept[j] && m_old[j].kind == kTreeKindFile && !m_isInLead[j]) addSegment(j);
        m_plan.keptRunEnd = m_plan.oldSegments.size();
        for (uint32_t j = 0; j < m_old.size(); ++j) placeContent(j);
    }

    const std::vector<TScanEntry>& m_old;
    const std::vector<TScanEntry>& m_new;
    TTreePlan& m_plan;
    std::unordered_map<std::string_view, uint32_t> m_oldByPath;
    std::unordered_map<std::string_view, uint32_t> m_oldEntryByPath;  // every kind
    TByDigest<uint32_t> m_oldByDigest;
    std::unordered_map<std::string_view, std::vector<uint32_t>> m_oldByStem;
    std::unordered_set<uint32_t> m_placed;  // the contents in the stream, by their first old file
    std::vector<bool> m_isInLead;           // per old entry
};

// ---- the manifest

const size_t kNewSketchCapacity = 2;  // names one new file whose bytes are not the diff's

// A known entry's digest covers its permission bits; a listed old file's only its path and bytes.
TDigest128 _oldEntryDigest(const TScanEntry& e, bool isKnown) {
    const uint16_t mode = e.kind == kTreeKindSymlink || !isKnown ? 0 : e.mode;
    return treeOldEntryDigest(e.kind, mode, e.path, &e.digest, e.target);
}

std::string_view _parentPath(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

class TManifestBuilder {
public:
    TManifestBuilder(const TTreeScan& oldTree, const TTreeScan& newTree, const TTreePlan& plan, TTreeManifest& out)
        : m_old(oldTree.entries), m_new(newTree.entries), m_plan(plan), m_m(out) {
        m_m.rootMode = newTree.rootMode;
        for (uint32_t j = 0; j < m_old.size(); ++j) m_oldByPath.emplace(m_old[j].path, j);
    }

    void build(const std::vector<bool>& isSegmentRead, const TTreeTolerance& tolerance,
               std::vector<TTreeKnownEntry>* out_known) {
        chooseWalked();
        chooseNeeded(isSegmentRead);
        mergeEntries();
        fillNewEntries();
        layStreams(isSegmentRead);
        addChecks(tolerance, out_known);
    }

private:
    // The old entry at the new entry's path, if it has one.
    const TScanEntry* oldAt(std::string_view path, uint32_t* out_j = nullptr) const {
        const auto at = m_oldByPath.find(path);
        if (at == m_oldByPath.end()) return nullptr;
        if (out_j) *out_j = at->second;
        return &m_old[at->second];
    }

    // The directories the patch walks: the kept ones, and the changed ones that hold kept entries.
    void chooseWalked() {
        for (uint32_t i = 0; i < m_new.size(); ++i) {
            if (!m_plan.isKept[i]) continue;
            if (m_new[i].kind == kTreeKindDir) m_walked.insert(m_new[i].path);
            for (std::string_view p = _parentPath(m_new[i].path); !p.empty(); p = _parentPath(p)) m_walked.insert(p);
        }
    }
    bool isInWalk(std::string_view path) const {
        const std::string_view parent = _parentPath(path);
        return parent.empty() || m_walked.count(parent) != 0;
    }

    bool isInKeptRun(size_t segment) const { return segment >= m_plan.keptRunBegin && segment < m_plan.keptRunEnd; }

    // The needed old files: the copies' sources, and for each segment the covers read, an old file
    // with its bytes (one already needed where there is one, but a kept file, which the kept run has
    // already; a segment of the run is its own kept file).
    void chooseNeeded(const std::vector<bool>& isSegmentRead) {
        m_isNeeded = m_plan.isCopySource;
        TByDigest<uint32_t> neededByDigest;
        for (uint32_t j = 0; j < m_old.size(); ++j)
            if (m_isNeeded[j] && !m_plan.isOldKept[j]) neededByDigest.emplace(m_old[j].digest, j);
        m_segmentFile.resize(m_plan.oldSegments.size());
        for (size_t s = 0; s < m_plan.oldSegments.size(); ++s) {
            uint32_t j = m_plan.oldSegments[s];
            const auto needed = neededByDigest.find(m_old[j].digest);
            if (!isInKeptRun(s) && needed != neededByDigest.end()) j = needed->second;
            m_segmentFile[s] = j;
            if (isSegmentRead[s]) m_isNeeded[j] = true;
        }
    }

    uint32_t addEntry(const std::string& path) {
        TTreeEntry e{};
        e.pathOffset = m_m.pool.size();
        e.pathLength = (uint32_t)path.size();
        e.known = kTreeNotKnown;
        m_m.pool += path;
        m_m.entries.push_back(e);
        return (uint32_t)(m_m.entries.size() - 1);
    }

    // An old entry the walk meets that the patch needs: kept, or needed.
    bool isKnown(uint32_t j) const { return m_plan.isOldKept[j] || (m_isNeeded[j] && isInWalk(m_old[j].path)); }

    // One list of the new entries and the old entries the patch uses or must set aside, in tree
    // order; a path in both is one entry.
    void mergeEntries() {
        m_newEntry.assign(m_new.size(), 0);
        m_oldEntry.assign(m_old.size(), UINT32_MAX);
        size_t i = 0, j = 0;
        while (i < m_new.size() || j < m_old.size()) {
            const int order = i == m_new.size()   ? 1
                              : j == m_old.size() ? -1
                                                  : treePathCompare(m_new[i].path, m_old[j].path);
            const bool hasNew = order <= 0, hasOld = order >= 0;
            const std::string& path = hasNew ? m_new[i].path : m_old[j].path;
            // An old entry out of the walk and not needed: nothing to say about it.
            const bool isSkipped = !hasNew && !m_isNeeded[j] && !isInWalk(path);
            if (!isSkipped) {
                const uint32_t entry = addEntry(path);
                TTreeEntry& e = m_m.entries[entry];
                if (hasNew) m_newEntry[i] = entry;
                if (hasOld) {
                    e.isKnown = isKnown((uint32_t)j);
                    e.isKept = m_plan.isOldKept[j];
                    e.hasOld = m_isNeeded[j] || (e.isKept && m_old[j].kind == kTreeKindFile);
                    if (e.hasOld) m_oldEntry[j] = entry;
                    e.oldSize = m_old[j].size;
                }
                if (hasNew && !e.isKnown && m_new[i].kind == kTreeKindDir) e.isWalked = m_walked.count(path) != 0;
            }
            i += hasNew;
            j += hasOld;
        }
        uint32_t place = 0;
        for (TTreeEntry& e : m_m.entries)
            if (e.isKnown) e.known = place++;
    }

    void fillNewEntries() {
        for (size_t i = 0; i < m_new.size(); ++i) {
            const TScanEntry& s = m_new[i];
            TTreeEntry& e = m_m.entries[m_newEntry[i]];
            e.mode = s.kind == kTreeKindSymlink ? 0 : s.mode;
            e.kind = s.kind;
            if (s.kind == kTreeKindSymlink) {
                e.targetOffset = m_m.pool.size();
                e.targetLength = (uint32_t)s.target.size();
                m_m.pool += s.target;
                continue;
            }
            if (s.kind != kTreeKindFile) continue;
            if (m_plan.isHardLink[i]) {
                e.kind = kTreeKindHardLink;
                e.ref = m_newEntry[m_plan.ref[i]];
                continue;
            }
            e.source = m_plan.source[i];
            e.size = s.size;
            if (e.source == kTreeSourceStream) m_m.streamSize += s.size;
            if (e.source == kTreeSourceOldOther) e.ref = m_oldEntry[m_plan.ref[i]];
            if (e.source == kTreeSourceNewCopy) e.ref = m_newEntry[m_plan.ref[i]];
        }
    }

    // The old stream: the files the covers read, and the kept files the patch has anyway; holes for
    // the other bytes.
    void layStreams(const std::vector<bool>& isSegmentRead) {
        for (size_t s = 0; s < m_plan.oldSegments.size(); ++s) {
            if (s == m_plan.keptRunBegin) m_m.keptRunBegin = (uint32_t)m_m.oldLayout.size();
            if (s == m_plan.keptRunEnd) m_m.keptRunEnd = (uint32_t)m_m.oldLayout.size();
            const uint32_t j = m_segmentFile[s];
            if (isSegmentRead[s] || m_plan.isOldKept[j]) {
                m_m.oldLayout.push_back(TTreeLayoutItem{false, m_oldEntry[j], 0});
                continue;
            }
            const uint64_t size = m_old[j].size;
            if (!m_m.oldLayout.empty() && m_m.oldLayout.back().isHole)
                m_m.oldLayout.back().holeSize += size;
            else
                m_m.oldLayout.push_back(TTreeLayoutItem{true, 0, size});
        }
        if (m_plan.keptRunBegin == m_plan.oldSegments.size()) m_m.keptRunBegin = (uint32_t)m_m.oldLayout.size();
        if (m_plan.keptRunEnd == m_plan.oldSegments.size()) m_m.keptRunEnd = (uint32_t)m_m.oldLayout.size();
        for (uint32_t i : m_plan.streamFiles) m_m.newOrder.push_back(m_newEntry[i]);
    }

    void addChecks(const TTreeTolerance& tolerance, std::vector<TTreeKnownEntry>* out_known) {
        TTreeChecks& checks = m_m.checks;
        std::vector<const TScanEntry*> oldOf(m_m.entries.size(), nullptr), newOf(m_m.entries.size(), nullptr);
        for (size_t j = 0; j < m_old.size(); ++j)
            if (m_oldEntry[j] != UINT32_MAX) oldOf[m_oldEntry[j]] = &m_old[j];
        for (size_t i = 0; i < m_new.size(); ++i) newOf[m_newEntry[i]] = &m_new[i];
        // Kept directories and symlinks are known entries with no old file.
        for (size_t i = 0; i < m_new.size(); ++i)
            if (m_plan.isKept[i]) oldOf[m_newEntry[i]] = oldAt(m_new[i].path);
        std::vector<TDigest128> directoryDigests, otherDigests;
        std::vector<size_t> directoryDepths;
        TDigestSet oldSet, newSet;
        for (size_t k = 0; k < m_m.entries.size(); ++k) {
            const TTreeEntry& e = m_m.entries[k];
            const TScanEntry* o = oldOf[k];
            if (o && (e.isKnown || e.hasOld)) {
                const TDigest128 digest = _oldEntryDigest(*o, e.isKnown);
                oldSet.add(digest);
                if (o->kind == kTreeKindDir) {
                    directoryDigests.push_back(digest);
                    directoryDepths.push_back(treePathDepth(o->path));
                } else {
                    otherDigests.push_back(digest);
                }
                if (e.isKnown) {
                    out_known->push_back(TTreeKnownEntry{o->path, o->kind, o->mode, o->size, o->target});
                    if (o->kind != kTreeKindDir) ++checks.knownOthers;
                }
            }
            if (e.kind == kTreeKindFile) newSet.add(newOf[k]->digest);
        }
        const size_t depths =
            directoryDepths.empty() ? 0 : *std::max_element(directoryDepths.begin(), directoryDepths.end());
        checks.knownDirectories.assign(depths, 0);
        for (size_t d : directoryDepths) ++checks.knownDirectories[d - 1];
        checks.directoryCapacity = depths == 0 ? 0 : tolerance.directories;
        for (size_t d = 0; d < depths; ++d)
            checks.directorySketches.emplace_back(checks.knownDirectories[d] == 0 ? 0 : (size_t)tolerance.directories);
        for (size_t k = 0; k < directoryDigests.size(); ++k)
            checks.directorySketches[directoryDepths[k] - 1].toggle(treeSketchValue(directoryDigests[k]));
        checks.otherSketch = TTreeSketch((size_t)tolerance.others);  // the root is always read
        for (const TDigest128& digest : otherDigests) checks.otherSketch.toggle(treeSketchValue(digest));
        checks.oldSetDigest = oldSet.digest();
        checks.newSetDigest = newSet.digest();
        bool hasNewFiles = false;
        for (const TTreeEntry& e : m_m.entries) hasNewFiles = hasNewFiles || e.kind == kTreeKindFile;
        checks.newSketch = TTreeSketch(hasNewFiles ? kNewSketchCapacity : 0);
        for (size_t k = 0; k < m_m.entries.size(); ++k)
            if (m_m.entries[k].kind == kTreeKindFile)
                checks.newSketch.toggle(treeSketchValue(treeNewFileDigest(m_m.path(m_m.entries[k]), newOf[k]->digest)));
    }

    const std::vector<TScanEntry>& m_old;
    const std::vector<TScanEntry>& m_new;
    const TTreePlan& m_plan;
    TTreeManifest& m_m;
    std::unordered_map<std::string_view, uint32_t> m_oldByPath;
    std::unordered_set<std::string_view> m_walked;
    std::vector<bool> m_isNeeded;
    std::vector<uint32_t> m_segmentFile;  // the old file that stands for each segment
    std::vector<uint32_t> m_newEntry;     // new scan entry -> manifest entry
    std::vector<uint32_t> m_oldEntry;     // old scan entry whose file the patch may read -> manifest entry
};

}  // namespace

TTreePlan planTreeDiff(const TTreeScan& oldTree, const TTreeScan& newTree) {
    TTreePlan plan;
    TPlanner(oldTree, newTree, plan).plan();
    return plan;
}

void buildTreeManifest(const TTreeScan& oldTree, const TTreeScan& newTree, const TTreePlan& plan,
                       const std::vector<bool>& isSegmentRead, const TTreeTolerance& tolerance, TTreeManifest* out,
                       std::vector<TTreeKnownEntry>* out_known) {
    *out = TTreeManifest();
    out_known->clear();
    TManifestBuilder(oldTree, newTree, plan, *out).build(isSegmentRead, tolerance, out_known);
}

}  // namespace vorlix
