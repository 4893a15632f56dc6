// tree_new_files.h: building the new tree in the staging directory, from the bound manifest (its
// kept entries as the walk found them). Directories come first (mode
// 0700 while the tree is built), then the copies of old files (reflinked where the file system can,
// never hard-linked to the old tree), then the files of the content diff's new stream as the patcher
// writes it, then copies of new files, hard links and, last, symbolic links, so that nothing is ever
// written through one. Every file is created exclusively below the staging root without following a
// link, and hashed as it is written; the digests must make the manifest's new set digest (the new
// sketch names a file that does not) before the directories get their modes, deepest first.
#ifndef VORLIX_TREE_NEW_FILES_H
#define VORLIX_TREE_NEW_FILES_H

#include <string>
#include <vector>

#include "call_control.h"
#include "operation_error.h"
#include "tree/tree_manifest.h"
#include "tree_old_files.h"
#include "tree_paths.h"

namespace vorlix {

class TNewTreeWriter {
public:
    // shownRoot: how errors name the new tree's files (the target path); newBytes: what newBytes()
    // says, by which the progress of the pass in progress is told.
    TNewTreeWriter(const TTreeManifest& manifest, int rootFd, std::string shownRoot, uint64_t newBytes,
                   kavren_TCallControl* control);
    TNewTreeWriter(const TNewTreeWriter&) = delete;
    TNewTreeWriter& operator=(const TNewTreeWriter&) = delete;

    // The bytes of every new file, from the stream sizes and the old files' (measured) sizes.
    static uint64_t newBytes(const TTreeManifest& manifest, const TOldTreeFiles& old);

    void makeDirectories();
    void copyOldFiles(TOldTreeFiles& old);
    // The output the content diff is patched into: its bytes become the stream files in order.
    const kavren_TStreamOutput* streamOutput() { return &m_stream; }
    // Throws the failure of the last write to the stream, if one failed on a system call.
    void throwIfStreamFailed() const;
    // The stream's bytes handed over so far, and the writing out of those still buffered (false when
    // that fails), for reading them back.
    uint64_t streamWritten() const { return m_streamWritten; }
    bool flushStream() { return !m_current || flushStreamBuffer(); }
    // After the patch: every stream file is complete.
    void finishStream();
    void copyNewFiles();
    void makeLinks();
    void checkDigests() const;
    void setModes();
    void sync();

private:
    struct TStreamOutput : public kavren_TStreamOutput {
        TNewTreeWriter* writer;
    };

    int createFile(const TTreeEntry& entry, int flags);
    std::string shown(const TTreeEntry& entry) const;
    void finishFile(const TTreeEntry& entry, int fd, const TDigest128Hasher& hasher);
    void copyInto(int from, int to, const TTreeEntry& entry, uint64_t size);
    void reportWritten(uint64_t bytes);
    bool openNextStreamFile();
    bool writeStream(const kavren_byte* data, size_t size);
    bool flushStreamBuffer();
    bool failStream(const TOperationError& error);
    bool failStream(const char* message, int errorNumber, const char* syscall, const TTreeEntry& entry);
    static kavren_BOOL _write(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                              const kavren_byte* data, const kavren_byte* data_end);

    const TTreeManifest& m_manifest;
    int m_rootFd;
    std::string m_shownRoot;
    uint64_t m_newBytes;
    kavren_TCallControl* m_control;
    std::vector<uint32_t> m_fileOrdinal;  // entry -> its place among the file entries
    std::vector<TDigest128> m_digests;    // of the file entries, once written
    uint64_t m_written = 0;
    std::vector<kavren_byte> m_copyBuffer;  // the copies' reads and writes, and their hashing

    // The stream files: the one being written, and a buffer that gathers the patcher's small writes.
    TStreamOutput m_stream;
    size_t m_nextStreamFile = 0;
    const TTreeEntry* m_current = nullptr;
    TFd m_currentFd;
    uint64_t m_currentLeft = 0;
    TDigest128Hasher m_currentHasher;
    std::vector<kavren_byte> m_buffer;
    uint64_t m_streamWritten = 0;
    TErrorDetails m_streamFailure;
    std::string m_streamFailureMessage;
};

}  // namespace vorlix

#endif
