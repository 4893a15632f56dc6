// tree_plan.cpp: the sources of the new files, the order of the two streams, and the manifest.
#include "tree_plan.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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
        orderOldStream();
    }

private:
    void indexOld() {
        for (uint32_t j = 0; j < m_old.size(); ++j) {
            const TScanEntry& e = m_old[j];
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
            if (e.size > 0 && chooseCopy(i)) continue;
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

    // A copy of an old file with the same bytes: the one at the same path where it has them.
    bool chooseCopy(uint32_t i) {
        const TScanEntry& e = m_new[i];
        const auto same = m_oldByPath.find(e.path);
        if (same != m_oldByPath.end() && m_old[same->second].digest == e.digest) {
            m_plan.source[i] = kTreeSourceOldSame;
            m_plan.ref[i] = same->second;
        } else {
            const auto any = m_oldByDigest.find(e.digest);
            if (any == m_oldByDigest.end()) return false;
            m_plan.source[i] = kTreeSourceOldOther;
            m_plan.ref[i] = any->second;
        }
        m_plan.isCopySource[m_plan.ref[i]] = true;
        return true;
    }

    void place(uint32_t j) {
        const TScanEntry& e = m_old[j];
        if (e.kind != kTreeKindFile || e.size == 0) return;
        const uint32_t representative = m_oldByDigest.at(e.digest);
        if (!m_placed.insert(representative).second) return;
        m_plan.oldSegments.push_back(representative);
        m_plan.oldStreamSize += e.size;
    }

    void orderOldStream() {
        for (uint32_t i : m_plan.streamFiles) {
            const auto same = m_oldByPath.find(m_new[i].path);
            if (same != m_oldByPath.end()) {
                place(same->second);
                continue;
            }
            const auto stem = m_oldByStem.find(_stem(m_new[i].path));
            if (stem == m_oldByStem.end() || stem->second.size() > kMaxStemCandidates) continue;
            for (uint32_t j : stem->second) place(j);
        }
        for (uint32_t j = 0; j < m_old.size(); ++j) place(j);
    }

    const std::vector<TScanEntry>& m_old;
    const std::vector<TScanEntry>& m_new;
    TTreePlan& m_plan;
    std::unordered_map<std::string_view, uint32_t> m_oldByPath;
    TByDigest<uint32_t> m_oldByDigest;
    std::unordered_map<std::string_view, std::vector<uint32_t>> m_oldByStem;
    std::unordered_set<uint32_t> m_placed;
};

// ---- the manifest

class TManifestBuilder {
public:
    TManifestBuilder(const TTreeScan& oldTree, const TTreeScan& newTree, const TTreePlan& plan, TTreeManifest& out)
        : m_old(oldTree.entries), m_new(newTree.entries), m_plan(plan), m_m(out) {
        m_m.rootMode = newTree.rootMode;
    }

    void build(const std::vector<bool>& isSegmentRead) {
        chooseNeeded(isSegmentRead);
        mergeEntries();
        fillNewEntries();
        layStreams(isSegmentRead);
        addDigests();
    }

private:
    // The needed old files: the copies' sources, and for each segment the covers read, an old file
    // with its bytes (one already needed where there is one).
    void chooseNeeded(const std::vector<bool>& isSegmentRead) {
        m_isNeeded = m_plan.isCopySource;
        TByDigest<uint32_t> neededByDigest;
        for (uint32_t j = 0; j < m_old.size(); ++j)
            if (m_isNeeded[j]) neededByDigest.emplace(m_old[j].digest, j);
        m_segmentFile.resize(m_plan.oldSegments.size());
        for (size_t s = 0; s < m_plan.oldSegments.size(); ++s) {
            uint32_t j = m_plan.oldSegments[s];
            const auto needed = neededByDigest.find(m_old[j].digest);
            if (needed != neededByDigest.end()) j = needed->second;
            m_segmentFile[s] = j;
            if (isSegmentRead[s]) m_isNeeded[j] = true;
        }
    }

    uint32_t addEntry(const std::string& path) {
        TTreeEntry e{};
        e.pathOffset = m_m.pool.size();
        e.pathLength = (uint32_t)path.size();
        m_m.pool += path;
        m_m.entries.push_back(e);
        return (uint32_t)(m_m.entries.size() - 1);
    }

    // One list of the new entries and the needed old files, in tree order; a path in both is one entry.
    void mergeEntries() {
        m_newEntry.assign(m_new.size(), 0);
        m_oldEntry.assign(m_old.size(), UINT32_MAX);
        size_t i = 0, j = 0;
        const auto nextNeeded = [&] {
            while (j < m_old.size() && !m_isNeeded[j]) ++j;
        };
        nextNeeded();
        while (i < m_new.size() || j < m_old.size()) {
            const int order = i == m_new.size()   ? 1
                              : j == m_old.size() ? -1
                                                  : treePathCompare(m_new[i].path, m_old[j].path);
            const uint32_t entry = addEntry(order <= 0 ? m_new[i].path : m_old[j].path);
            if (order <= 0) m_newEntry[i++] = entry;
            if (order >= 0) {
                m_oldEntry[j++] = entry;
                m_m.entries[entry].hasOld = true;
                nextNeeded();
            }
        }
    }

    void fillNewEntries() {
        for (size_t i = 0; i < m_new.size(); ++i) {
            const TScanEntry& s = m_new[i];
            TTreeEntry& e = m_m.entries[m_newEntry[i]];
            e.mode = s.mode;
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
            if (e.source == kTreeSourceOldOther) e.ref = m_oldEntry[m_plan.ref[i]];
            if (e.source == kTreeSourceNewCopy) e.ref = m_newEntry[m_plan.ref[i]];
        }
    }

    void layStreams(const std::vector<bool>& isSegmentRead) {
        for (size_t s = 0; s < m_plan.oldSegments.size(); ++s) {
            if (isSegmentRead[s]) {
                m_m.oldLayout.push_back(TTreeLayoutItem{false, m_oldEntry[m_segmentFile[s]], 0});
                continue;
            }
            const uint64_t size = m_old[m_plan.oldSegments[s]].size;
            if (!m_m.oldLayout.empty() && m_m.oldLayout.back().isHole)
                m_m.oldLayout.back().holeSize += size;
            else
                m_m.oldLayout.push_back(TTreeLayoutItem{true, 0, size});
        }
        for (uint32_t i : m_plan.streamFiles) m_m.newOrder.push_back(m_newEntry[i]);
    }

    void addDigests() {
        std::vector<const TDigest128*> oldDigests(m_m.entries.size(), nullptr), newDigests(m_m.entries.size(), nullptr);
        for (size_t j = 0; j < m_old.size(); ++j)
            if (m_oldEntry[j] != UINT32_MAX) oldDigests[m_oldEntry[j]] = &m_old[j].digest;
        for (size_t i = 0; i < m_new.size(); ++i)
            if (m_m.entries[m_newEntry[i]].kind == kTreeKindFile) newDigests[m_newEntry[i]] = &m_new[i].digest;
        addSet(oldDigests, kTreeOldLocatorCells, &m_m.oldSetDigest, &m_m.oldLocator);
        addSet(newDigests, kTreeNewLocatorCells, &m_m.newSetDigest, &m_m.newLocator);
    }

    static void addSet(const std::vector<const TDigest128*>& digests, size_t maxCells, TDigest128* out_digest,
                       TDigestLocator* out_locator) {
        uint64_t count = 0;
        for (const TDigest128* d : digests) count += d ? 1 : 0;
        out_locator->init(count, locatorCellCount(count, maxCells));
        TDigestSet set;
        uint64_t k = 0;
        for (const TDigest128* d : digests) {
            if (!d) continue;
            set.add(*d);
            out_locator->add(k++, *d);
        }
        *out_digest = set.digest();
    }

    const std::vector<TScanEntry>& m_old;
    const std::vector<TScanEntry>& m_new;
    const TTreePlan& m_plan;
    TTreeManifest& m_m;
    std::vector<bool> m_isNeeded;
    std::vector<uint32_t> m_segmentFile;  // the old file that stands for each segment
    std::vector<uint32_t> m_newEntry;     // new scan entry -> manifest entry
    std::vector<uint32_t> m_oldEntry;     // needed old scan entry -> manifest entry
};

}  // namespace

TTreePlan planTreeDiff(const TTreeScan& oldTree, const TTreeScan& newTree) {
    TTreePlan plan;
    TPlanner(oldTree, newTree, plan).plan();
    return plan;
}

void buildTreeManifest(const TTreeScan& oldTree, const TTreeScan& newTree, const TTreePlan& plan,
                       const std::vector<bool>& isSegmentRead, TTreeManifest* out) {
    *out = TTreeManifest();
    TManifestBuilder(oldTree, newTree, plan, *out).build(isSegmentRead);
}

}  // namespace vorlix
