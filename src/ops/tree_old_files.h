// tree_old_files.h: the old files a bound tree diff reads, as the patch reads them: the known old
// files and the listed ones, which the walk (tree_old_walk) found and hashed before anything is
// written. Together the old entries' digests must make the manifest's old set digest. Later reads
// (the content diff's old stream, the copies) open the files again through a small cache of
// descriptors and refuse a file that is no longer the one hashed.
#ifndef VORLIX_TREE_OLD_FILES_H
#define VORLIX_TREE_OLD_FILES_H

#include <string>
#include <vector>

#include "tree/segment_stream.h"
#include "tree/tree_manifest.h"
#include "tree_old_walk.h"
#include "tree_paths.h"

namespace vorlix {

class TOldTreeFiles {
public:
    TOldTreeFiles(const TTreeManifest& manifest, const TOldTreeWalk& walk);
    TOldTreeFiles(const TOldTreeFiles&) = delete;
    TOldTreeFiles& operator=(const TOldTreeFiles&) = delete;

    // ERR_VORLIX_OLD_MISMATCH unless the old entries found make the old set digest.
    void checkSetDigest() const;
    // The size of entry's old file.
    uint64_t size(uint32_t entry) const { return m_files[entry]->size; }

    // The content diff's old stream over the manifest's layout.
    void buildOldStream(TSegmentStream* out);

    // A descriptor of entry's old file (owned by the cache; valid until the next call), or -1 with
    // errno set when it cannot be opened or is no longer the file hashed (ESTALE).
    int descriptor(uint32_t entry);
    const std::string& rootPath() const { return m_walk.rootPath(); }

private:
    static kavren_BOOL _readSegment(const TSegmentSource* source, size_t segment, uint64_t offset, kavren_byte* out,
                                    kavren_byte* out_end);

    const TTreeManifest& m_manifest;
    const TOldTreeWalk& m_walk;
    std::vector<const TOldFile*> m_files;    // entry -> its old file (null: none)
    std::vector<TDigest128> m_entryDigests;  // of the old entries, in entry order
    std::vector<uint32_t> m_segmentEntries;  // segment of the old stream -> entry (holes: unused)
    TSegmentSource m_source;
    TDescriptorCache m_open;
};

}  // namespace vorlix

#endif
