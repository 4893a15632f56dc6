// tree_scan.cpp: the walk of a tree and the hashing of its files.
#include "tree_scan.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "operation_error.h"
#include "parallel_tasks.h"

namespace vorlix {
namespace {

// Walks a directory tree into a flat list of entries and later fills in the digests of its regular
// files. scanTree() opens the root and keeps that descriptor in the scan, then TScanner goes down
// from it and appends what it finds. hashTree() has to run after that: it reopens the listed files
// through openScannedFile(), which compares each with what the walk recorded, so that a file
// swapped in since is refused and not hashed. Failures leave as exceptions that name the path.
const size_t kHashBufferSize = 1 << 20;

TOperationError _notInTree(const std::string& message, const std::string& path) {
    TErrorDetails details;
    details.code = errorCode::kInvalidPath;
    details.path = path;
    details.reason = "not_a_regular_file";
    return TOperationError(message, std::move(details));
}

class TScanner {
public:
    TScanner(TTreeScan& out, kavren_TCallControl* control) : m_out(out), m_control(control) {}

    // Calls itself for each subdirectory, with prefix as the path from the root to dirFd: "" at
    // the root, then "a", then "a/b". One descriptor stays open per level of depth until the
    // subtree below it is done.
    void walk(int dirFd, const std::string& prefix) {
        const std::string shownDir = treeFilePath(m_out.rootPath, prefix);
        for (const std::string& name : listDirectory(dirFd, shownDir)) {
            mordu_throwIfCanceled(m_control);
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            const std::string shown = treeFilePath(m_out.rootPath, path);
            struct stat st;
            // The name itself is examined, so a symbolic link is recorded as a link even when it
            // points to a directory.
            if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                throwSystemError("read directory failed", errno, "lstat", shown);
            TScanEntry entry{path,
                             0,
                             (uint16_t)(st.st_mode & kTreeModeMask),
                             0,
                             st.st_dev,
                             st.st_ino,
                             false,
                             modifiedTime(st),
                             std::string(),
                             TDigest128{}};
            if (S_ISDIR(st.st_mode)) {
                entry.kind = kTreeKindDir;
                // Pushed before the descent, so a directory comes ahead of everything beneath it
                // in the list.
                m_out.entries.push_back(std::move(entry));
                // The open fails if the name has become a link or a non-directory since the stat.
                TFd child(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!child.isOpen()) throwSystemError("read directory failed", errno, "open", shown);
                walk(child.get(), path);
            } else if (S_ISREG(st.st_mode)) {
                entry.kind = kTreeKindFile;
                entry.size = (uint64_t)st.st_size;
                entry.isMultiLinked = st.st_nlink > 1;
                // Counts names, not inodes: a 100-byte file with two names in the tree adds 200.
                m_out.fileBytes += entry.size;
                m_out.entries.push_back(std::move(entry));
            } else if (S_ISLNK(st.st_mode)) {
                entry.kind = kTreeKindSymlink;
                entry.target = readSymlink(dirFd, name, shown, (size_t)st.st_size);
                m_out.entries.push_back(std::move(entry));
            } else {
                throw _notInTree("'" + shown + "' is not a regular file, directory or symbolic link.", shown);
            }
        }
    }

private:
    TTreeScan& m_out;
    kavren_TCallControl* m_control;
};

TDigest128 _hashFile(const TTreeScan& scan, const TScanEntry& entry, std::vector<kavren_byte>& buf,
                     kavren_TCallControl* control) {
    TFd fd(openScannedFile(scan, entry));
    TDigest128 digest;
    if (hashDescriptor(fd.get(), entry.size, buf, control, nullptr, &digest)) return digest;
    const std::string shown = treeFilePath(scan.rootPath, entry.path);
    if (errno == ESTALE)
        throw codedError("the file '" + shown + "' changed while it was read.", errorCode::kVerifyFailed);
    throwSystemError("read file failed", errno, "read", shown);
}

}  // namespace

void scanTree(const char* root, const char* whatFailed, kavren_TCallControl* control, TTreeScan* out) {
    out->rootPath = root;
    // Without O_NOFOLLOW, unlike the opens below it: a root given as a symbolic link to a
    // directory is followed.
    out->rootFd.reset(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out->rootFd.isOpen()) throwSystemError(std::string("open ") + whatFailed + " failed", errno, "open", root);
    struct stat st;
    if (fstat(out->rootFd.get(), &st) != 0)
        throwSystemError(std::string("open ") + whatFailed + " failed", errno, "fstat", root);
    // The root gets no entry of its own, so its mode is kept apart from the list.
    out->rootMode = (uint16_t)(st.st_mode & kTreeModeMask);
    TScanner(*out, control).walk(out->rootFd.get(), "");
}

// The caller owns the returned descriptor and has to close it.
int openScannedFile(const TTreeScan& scan, const TScanEntry& entry) {
    const std::string shown = treeFilePath(scan.rootPath, entry.path);
    const int fd = openBeneath(scan.rootFd.get(), entry.path, O_RDONLY);
    if (fd < 0) throwSystemError("open file failed", errno, "open", shown);
    struct stat st;
    // Device and inode tell another file under the same name; size and modification time tell the
    // same file rewritten.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != entry.device || st.st_ino != entry.inode ||
        (uint64_t)st.st_size != entry.size || !isSameTime(modifiedTime(st), entry.modified)) {
        close(fd);
        throw codedError("the file '" + shown + "' changed while it was read.", errorCode::kVerifyFailed);
    }
    return fd;
}

void hashTree(TTreeScan& scan, size_t threads, kavren_TCallControl* control) {
    std::vector<size_t> files;
    for (size_t i = 0; i < scan.entries.size(); ++i)
        if (scan.entries[i].kind == kTreeKindFile) files.push_back(i);
    // At least one buffer, so threads == 0 still hashes everything, in a single task.
    std::vector<std::vector<kavren_byte>> buffers(std::max<size_t>(threads, 1));
    mordu_private::parallel_for(buffers.size(), buffers.size(), [&](size_t t) {
        std::vector<kavren_byte>& buf = buffers[t];
        buf.resize(kHashBufferSize);
        // Task t takes every n-th file from t on: with 3 tasks and 8 files, task 0 gets files 0,
        // 3, 6 and task 2 gets 2, 5. No two tasks touch the same entry or buffer, so no lock is
        // needed.
        for (size_t k = t; k < files.size(); k += buffers.size()) {
            TScanEntry& entry = scan.entries[files[k]];
            entry.digest = _hashFile(scan, entry, buf, control);
        }
    });
}

}  // namespace vorlix
