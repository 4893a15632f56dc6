// tree_scan.h: what a directory tree holds, as the tree diff sees it: its directories (empty ones
// too), regular files with their permission bits, symbolic links as stored (their targets are read,
// never followed) and, among the files, the groups of hard links. The scan walks below the root with
// descriptors and never follows a link; a device, FIFO or socket is refused with an error naming its
// path. Owners, timestamps, extended attributes and set-id and sticky bits are not looked at.
#ifndef VORLIX_TREE_SCAN_H
#define VORLIX_TREE_SCAN_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "call_control.h"
#include "checksum/digest.h"
#include "tree/tree_manifest.h"
#include "tree_paths.h"

namespace vorlix {

struct TScanEntry {
    std::string path;  // relative, '/'-separated
    uint8_t kind;      // kTreeKindDir, kTreeKindFile or kTreeKindSymlink
    uint16_t mode;     // the permission bits
    uint64_t size;     // files
    dev_t device;
    ino_t inode;
    bool isMultiLinked;  // a file with more than one name
    struct timespec modified;
    std::string target;  // symlinks
    TDigest128 digest;   // files, once hashed
};

struct TTreeScan {
    std::string rootPath;
    TFd rootFd;
    uint16_t rootMode = 0;
    std::vector<TScanEntry> entries;  // in manifest order (treePathCompare)
    uint64_t fileBytes = 0;
};

// Scans the tree at root; whatFailed names it in errors ("old directory", "new directory").
void scanTree(const char* root, const char* whatFailed, kavren_TCallControl* control, TTreeScan* out);

// Hashes every regular file of the scan, on up to threads threads.
void hashTree(TTreeScan& scan, size_t threads, kavren_TCallControl* control);

// Opens a regular file of the scan for reading; throws when it is no longer the file scanned (another
// file, or one of another size or modification time).
int openScannedFile(const TTreeScan& scan, const TScanEntry& entry);

}  // namespace vorlix

#endif
