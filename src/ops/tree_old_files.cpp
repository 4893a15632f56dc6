// tree_old_files.cpp: the old set digest, the old stream and the cache of the old files' descriptors.
#include "tree_old_files.h"

#include <errno.h>

namespace vorlix {
namespace {

// Descriptors of old files held open at once for the old stream and the copies.
const size_t kMaxOpenOldFiles = 8;

}  // namespace

// Stores pointers into the walk's results, so the walk must be finished and must outlive this
// object unchanged.
TOldTreeFiles::TOldTreeFiles(const TTreeManifest& manifest, const TOldTreeWalk& walk)
    : m_manifest(manifest), m_walk(walk), m_files(manifest.entries.size(), nullptr), m_open(kMaxOpenOldFiles) {
    size_t listed = 0;
    for (size_t i = 0; i < manifest.entries.size(); ++i) {
        const TTreeEntry& e = manifest.entries[i];
        if (e.isKnown) {
            m_entryDigests.push_back(walk.knownDigests()[e.known]);
            if (e.hasOld) m_files[i] = &walk.knownFiles()[e.known];
        } else {
            if (e.hasOld) {
                m_entryDigests.push_back(walk.listedDigest(listed));
                m_files[i] = &walk.listedFile(listed);
            }
            // Counts every entry that is not known, with or without an old file, to stay in step
            // with the walk's list. Entries known, listed, known, listed use listed indexes 0 and
            // 1.
            ++listed;
        }
    }
    m_source.handle = this;
    m_source.read = _readSegment;
}

void TOldTreeFiles::checkSetDigest() const {
    TDigestSet set;
    for (const TDigest128& digest : m_entryDigests) set.add(digest);
    if (set.digest() != m_manifest.checks.oldSetDigest)
        throw oldTreeMismatch("old files of the tree are not the ones this diff was made from", m_walk.rootPath());
}

void TOldTreeFiles::buildOldStream(TSegmentStream* out) {
    std::vector<uint32_t>& entries = m_segmentEntries;
    entries.clear();
    for (const TTreeLayoutItem& item : m_manifest.oldLayout) {
        if (item.isHole) {
            out->addSegment(item.holeSize, true);
            // A placeholder that keeps segment numbers equal to positions here. For file, hole,
            // file, the second file is segment 2.
            entries.push_back(0);
        } else {
            out->addSegment(size(item.entry));
            entries.push_back(item.entry);
        }
    }
    out->setSource(&m_source);
}

// The entry must have an old file, as its pointer is dereferenced when the cache has to open it.
int TOldTreeFiles::descriptor(uint32_t entry) {
    return m_open.get(entry, [&] {
        return openOldFile(m_walk.rootFd(), m_manifest.path(m_manifest.entries[entry]), *m_files[entry]);
    });
}

kavren_BOOL TOldTreeFiles::_readSegment(const TSegmentSource* source, size_t segment, uint64_t offset, kavren_byte* out,
                                        kavren_byte* out_end) {
    TOldTreeFiles* self = (TOldTreeFiles*)source->handle;
    const int fd = self->descriptor(self->m_segmentEntries[segment]);
    // Runs as the stream's callback, so a file that cannot be opened or fully read becomes a false
    // result, not an exception.
    return fd >= 0 && preadAll(fd, out, out_end, offset);
}

}  // namespace vorlix
