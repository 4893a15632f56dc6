// tree_old_walk.h: the patch's walk of the old tree, before anything is written. The diff names no
// kept entry: the walk finds them, depth by depth, reading only the directories it must (the root, the
// known directories, the listed directories it walks), never below a directory the old tree did not
// have, and never through a symbolic link. At each depth the directories it meets are told apart by
// that depth's sketch into the known ones (walked next) and the ones the old tree did not have (set
// aside with all they hold); once the walk is done, the other entries it met, hashed, and the listed
// old files (opened by their paths) are told apart the same way. An install with other entries added
// (up to what the sketches allow) or with unneeded ones removed passes; one that lacks a known entry,
// has one of another kind, mode, target or bytes, or differs in more than the sketches can tell, is
// ERR_VORLIX_OLD_MISMATCH, naming what it can.
#ifndef VORLIX_TREE_OLD_WALK_H
#define VORLIX_TREE_OLD_WALK_H

#include <sys/stat.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "call_control.h"
#include "operation_error.h"
#include "tree/manifest_reader.h"
#include "tree_paths.h"

namespace vorlix {

// An old regular file as the patch read it: enough to open it again and know it is the same one.
struct TOldFile {
    uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified = {0, 0};
    TDigest128 digest{};  // once hashed
};

// The old tree is not the one the diff was made from.
TOperationError oldTreeMismatch(const std::string& message, const std::string& path);
// An old file or directory the diff names could not be opened: one that is not there or is of
// another kind is a mismatch, anything else a failed system call.
[[noreturn]] void throwOldOpenFailure(int errorNumber, std::string_view path, const std::string& full);
// An old regular file opened again (by its path below rootFd), -1 with errno ESTALE when it is no
// longer the one read.
int openOldFile(int rootFd, std::string_view path, const TOldFile& file);

class TOldTreeWalk {
public:
    // memoryBytes: what the entries the walk meets may take (each kTreeEntryMemorySize, its path and
    // target).
    TOldTreeWalk(const TTreeDescription& description, const char* oldDir, uint64_t memoryBytes,
                 kavren_TCallControl* control);
    TOldTreeWalk(const TOldTreeWalk&) = delete;
    TOldTreeWalk& operator=(const TOldTreeWalk&) = delete;

    // Opens the listed old files, then walks the directories depth by depth.
    void walk();
    // The bytes hash() reads.
    uint64_t hashSize() const;
    // Hashes the regular files met and the listed old files, as the call's pass in progress.
    void hash();
    // Tells the known entries among the others apart from what the old tree did not have.
    void reconcile();

    // The known old entries, in path order, once reconciled; and per known entry its entry digest
    // (entry_digest.h) and what was read of a file.
    const std::vector<TTreeKnownEntry>& known() const { return m_known; }
    const std::vector<TDigest128>& knownDigests() const { return m_knownDigests; }
    const std::vector<TOldFile>& knownFiles() const { return m_knownFiles; }
    // Per listed entry with an old file (by its index among the listed entries).
    const TOldFile& listedFile(size_t listed) const { return m_listedFiles[listed]; }
    TDigest128 listedDigest(size_t listed) const;
    uint64_t memoryUsed() const { return m_memoryBytes - m_memoryLeft; }
    int rootFd() const { return m_rootFd.get(); }
    const std::string& rootPath() const { return m_rootPath; }

private:
    // An entry the walk met in a directory it read.
    struct TMet {
        std::string path;
        uint8_t kind;
        uint16_t mode;
        std::string target;
        TOldFile file;
        TDigest128 digest;  // its entry digest, once its file is hashed
    };
    // What a sketch made of the entries met.
    struct TTold {
        std::vector<bool> isExtra;          // per entry met: the old tree did not have it
        std::vector<bool> isListedChanged;  // per listed old file: not the one the diff was made from
        size_t missing = 0;                 // known entries not among those met (or met of another kind)
    };

    std::string shown(std::string_view path) const { return treeFilePath(m_rootPath, path); }
    void measureListed();
    bool isListedPath(std::string_view path, size_t* out_listed) const;
    void readDirectory(const std::string& path, bool isKnown, std::vector<TMet>* out_directories,
                       std::vector<std::string>* out_walked);
    void meet(int dirFd, const std::string& name, const std::string& path, std::vector<TMet>* out_directories);
    void takeMemory(const TMet& met);
    void tellDirectories(size_t depth, std::vector<TMet>& met);
    TTold tell(const TTreeSketch& expected, uint64_t expectedCount, const std::vector<TMet>& met,
               const std::vector<size_t>& listed) const;
    [[noreturn]] void throwMismatch(const TTold& told, const std::vector<TMet>& met) const;
    [[noreturn]] void throwTooManyDifferences() const;
    void checkWalkedReached() const;

    const TTreeDescription& m_d;
    std::string m_rootPath;
    TFd m_rootFd;
    kavren_TCallControl* m_control;
    uint64_t m_memoryBytes;
    uint64_t m_memoryLeft;
    std::unordered_map<std::string_view, size_t> m_listedByPath;
    std::vector<size_t> m_listedOld;      // the listed entries with an old file
    std::vector<TOldFile> m_listedFiles;  // per listed entry
    std::vector<bool> m_isWalkedReached;  // per listed entry
    std::vector<TMet> m_directories;      // the known directories
    std::vector<TMet> m_others;           // the other entries met
    std::vector<TTreeKnownEntry> m_known;
    std::vector<TDigest128> m_knownDigests;
    std::vector<TOldFile> m_knownFiles;
};

}  // namespace vorlix

#endif
