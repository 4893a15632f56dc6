// tree_old_files.h: the old files a tree diff needs, as the patch reads them. Before anything is
// written each is opened below the old tree's root (never through a symbolic link), read once and
// hashed; together their digests must make the manifest's old set digest, and the locator names the
// ones that do not. Later reads (the content diff's old stream, the copies) open the files again
// through a small cache of descriptors and refuse a file that is no longer the one checked.
#ifndef VORLIX_TREE_OLD_FILES_H
#define VORLIX_TREE_OLD_FILES_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "call_control.h"
#include "tree/segment_stream.h"
#include "tree/tree_manifest.h"
#include "tree_paths.h"

namespace vorlix {

class TOldTreeFiles {
public:
    TOldTreeFiles(const TTreeManifest& manifest, const char* oldDir);

    // Finds every needed old file and its size, reading none; ERR_VORLIX_OLD_MISMATCH names one that
    // is missing or is no regular file.
    void measure();
    uint64_t totalSize() const { return m_totalSize; }
    // The size of entry's old file, once measured.
    uint64_t size(uint32_t entry) const { return m_files[m_ordinal[entry]].size; }
    // Reads and hashes every needed old file, as the call's pass in progress; ERR_VORLIX_OLD_MISMATCH
    // names those whose bytes are not the ones the diff was made from (or that changed meanwhile).
    void check(kavren_TCallControl* control);

    // The content diff's old stream over the manifest's layout, with the measured sizes.
    void buildOldStream(TSegmentStream* out);
    const TSegmentSource* source() const { return &m_source; }

    // A descriptor of entry's old file (owned by the cache; valid until the next call), or -1 with
    // errno set when it cannot be opened or is no longer the file checked (ESTALE).
    int descriptor(uint32_t entry);
    const std::string& rootPath() const { return m_rootPath; }

private:
    struct TCheckedFile {
        uint32_t entry;
        uint64_t size;
        dev_t device;
        ino_t inode;
        struct timespec modified;
    };

    int openChecked(const TCheckedFile& file);
    TDigest128 hashFile(const TCheckedFile& file, std::vector<kavren_byte>& buf, kavren_TCallControl* control,
                        uint64_t* inout_done);
    [[noreturn]] void throwMismatch(const std::vector<uint64_t>& named, bool isAllNamed) const;
    static kavren_BOOL _readSegment(const TSegmentSource* source, size_t segment, uint64_t offset, kavren_byte* out,
                                    kavren_byte* out_end);

    const TTreeManifest& m_manifest;
    std::string m_rootPath;
    TFd m_rootFd;
    std::vector<uint32_t> m_ordinal;  // entry -> its place among the needed old files
    std::vector<TCheckedFile> m_files;
    uint64_t m_totalSize = 0;
    std::vector<uint32_t> m_segmentEntries;  // segment of the old stream -> entry (holes: unused)
    TSegmentSource m_source;
    TDescriptorCache m_open;
};

}  // namespace vorlix

#endif
