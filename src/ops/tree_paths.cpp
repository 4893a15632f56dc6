// tree_paths.cpp: opening beneath a root, and removing a tree, without following links.
#include "tree_paths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
// The C libraries before glibc 2.32 have no name for openat2's number, which is the same on the
// architectures vorlix is built for (the common table of Linux 5.6).
#if !defined(SYS_openat2) && (defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__))
#define SYS_openat2 437
#endif
#endif

#include "operation_error.h"

namespace vorlix {

// The held descriptor is closed before the new one is taken, so fd must not be the one already
// held. A negative held value means nothing is open and nothing is closed.
void TFd::reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
}

// Takes ownership of fd and hands back its number, good until a later call evicts that slot. Below
// capacity a slot is added; at capacity the slot with the smallest lastUse is overwritten. The
// search starts at slot 0, so the capacity must be at least one.
int TDescriptorCache::keep(uint32_t key, TFd fd) {
    if (m_slots.size() < m_capacity) {
        m_slots.push_back(TSlot{key, std::move(fd), m_useCount});
        return m_slots.back().fd.get();
    }
    TSlot* oldest = &m_slots[0];
    for (TSlot& slot : m_slots)
        if (slot.lastUse < oldest->lastUse) oldest = &slot;
    *oldest = TSlot{key, std::move(fd), m_useCount};
    return oldest->fd.get();
}

namespace {

#ifdef SYS_openat2
// Cleared once the kernel says it has no openat2.
std::atomic<bool> g_hasOpenat2{true};

int _openat2(int dirFd, const std::string& path, int flags, mode_t mode) {
    struct open_how how = {};
    how.flags = (uint64_t)(flags | O_NOFOLLOW | O_CLOEXEC);
    // The kernel refuses a nonzero mode with EINVAL when the flags create nothing, so the mode is
    // dropped there.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return (int)syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof(how));
}
#endif

// One component at a time: every directory on the way is opened with O_NOFOLLOW.
int _openByComponents(int dirFd, std::string_view path, int flags, mode_t mode) {
    TFd current;
    int at = dirFd;
    for (;;) {
        const size_t slash = path.find('/');
        const std::string component(path.substr(0, slash));
        // The last component gets the caller's flags and mode. For "a/b/c", a and b are opened as
        // directories and c is opened this way.
        if (slash == std::string_view::npos) return openat(at, component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        const int next = openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        // Closes the previous directory once the next one is open. The caller's dirFd is never put
        // in current, so it stays open.
        current.reset(next);
        at = next;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

int openBeneath(int dirFd, std::string_view path, int flags, mode_t mode) {
#ifdef SYS_openat2
    if (g_hasOpenat2.load(std::memory_order_relaxed)) {
        const int fd = _openat2(dirFd, std::string(path), flags, mode);
        // Any failure but ENOSYS is the answer itself; falling back on it would retry a path the
        // kernel has just refused.
        if (fd >= 0 || errno != ENOSYS) return fd;
        // The flag goes one way, from true to false, so relaxed order is enough: a thread that
        // reads it late makes one more call that fails with ENOSYS.
        g_hasOpenat2.store(false, std::memory_order_relaxed);
    }
#endif
    return _openByComponents(dirFd, path, flags, mode);
}

// For "a/b/c" opens "a/b" and names "c". The name is a view into path's bytes, which must outlive
// it.
int openParentBeneath(int rootFd, std::string_view path, std::string_view* out_name) {
    const size_t slash = path.rfind('/');
    *out_name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A duplicate of the root, so that the caller owns the result in both cases and can close it
    // without losing rootFd.
    if (slash == std::string_view::npos) return fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    return openBeneath(rootFd, path.substr(0, slash), O_RDONLY | O_DIRECTORY);
}

namespace {

std::string _join(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& c : components) {
        if (!path.empty()) path += '/';
        path += c;
    }
    return path;
}

// Opens the directory at components below dirFd; one its owner may not enter is opened up first.
int _openDirectory(int dirFd, const std::vector<std::string>& components) {
    const std::string path = _join(components);
    int fd = openBeneath(dirFd, path, O_RDONLY | O_DIRECTORY);
#ifdef O_PATH
    if (fd >= 0 || errno != EACCES) return fd;
    // An O_PATH open needs no permission on the directory itself, so it works where the read open
    // got EACCES. fchmod refuses such a descriptor, hence the chmod through its /proc name.
    const int pathFd = openBeneath(dirFd, path, O_PATH | O_DIRECTORY);
    if (pathFd < 0) return -1;
    char procPath[64];
    snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", pathFd);
    const int chmodResult = chmod(procPath, 0700);  // the directory itself: the descriptor pins it
    close(pathFd);
    if (chmodResult != 0) {
        // The chmod or close may have left another errno, such as ENOENT without /proc; the caller
        // is told of the original refusal.
        errno = EACCES;
        return -1;
    }
    fd = openBeneath(dirFd, path, O_RDONLY | O_DIRECTORY);
#endif
    return fd;
}

bool _isDirectory(int dirFd, const struct dirent* entry) {
    // Some file systems leave the type unknown, and then the entry is looked up. A link to a
    // directory does not count as one, so it is unlinked and not entered.
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat st;
    return fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Unlinks what the directory holds but subdirectories; the name of the first subdirectory found, or
// "" when none is left. False with errno on failure.
bool _emptyOutFiles(int fd, std::string* out_subdirectory) {
    // closedir closes the descriptor given to fdopendir, while fd is still needed for unlinkat and
    // fchmod.
    const int listFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return false;
    DIR* dir = fdopendir(listFd);
    if (!dir) {
        close(listFd);
        return false;
    }
    bool isOpenedUp = false;
    out_subdirectory->clear();
    int failure = 0;
    for (struct dirent* entry; failure == 0 && (entry = readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (_isDirectory(fd, entry)) {
            *out_subdirectory = name;
            break;
        }
        if (unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // A directory that denies its owner writing is opened up once.
        if (errno == EACCES && !isOpenedUp && fchmod(fd, 0700) == 0) {
            isOpenedUp = true;
            if (unlinkat(fd, name.c_str(), 0) == 0) continue;
        }
        failure = errno;
    }
    closedir(dir);
    // Set after closedir, which may change errno itself.
    errno = failure;
    return failure == 0;
}

}  // namespace

// With a directory t holding t/a, the first pass finds a and pushes it, the second empties t/a and
// removes it from t, and the third finds t empty and removes it from dirFd. A name that does not
// exist counts as removed.
bool removeTree(int dirFd, const std::string& name) {
    if (unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    // Unlinking a directory gives EISDIR on Linux and EPERM under POSIX. EPERM can also come from
    // a file, in which case opening it as a directory fails below.
    if (errno != EISDIR && errno != EPERM) return false;
    // Depth first, holding only the directory being emptied: after a subdirectory is gone its parent
    // is opened again from dirFd.
    std::vector<std::string> components{name};
    while (!components.empty()) {
        TFd fd(_openDirectory(dirFd, components));
        if (!fd.isOpen()) return false;
        std::string subdirectory;
        if (!_emptyOutFiles(fd.get(), &subdirectory)) return false;
        if (!subdirectory.empty()) {
            components.push_back(subdirectory);
            continue;
        }
        // Closed before the parent is opened, so the descriptors held do not grow with the tree's
        // depth.
        fd.reset();
        const std::string leaf = components.back();
        components.pop_back();
        TFd parent(components.empty() ? fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : _openDirectory(dirFd, components));
        if (!parent.isOpen()) return false;
        if (unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) == 0) continue;
        // Only a directory of the tree is opened up, never the one the tree lies in.
        if (errno != EACCES || components.empty() || fchmod(parent.get(), 0700) != 0 ||
            unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) != 0)
            return false;
    }
    return true;
}

struct timespec modifiedTime(const struct stat& st) {
#ifdef __APPLE__
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

// Fills the whole range without moving fd's position, going on after short reads: 10 bytes wanted
// at 100 with 4 read leaves 6 wanted at 104. An empty range succeeds.
bool preadAll(int fd, unsigned char* out, unsigned char* out_end, uint64_t offset) {
    while (out < out_end) {
        const ssize_t n = pread(fd, out, (size_t)(out_end - out), (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // At the end of the file pread sets no errno, so one is given here for the caller to
            // report.
            if (n == 0) errno = EIO;
            return false;
        }
        out += n;
        offset += (uint64_t)n;
    }
    return true;
}

std::vector<std::string> listDirectory(int fd, const std::string& shown) {
    // The duplicate shares its read position with fd, so the listing starts where fd stands and
    // leaves it moved.
    const int listFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir) {
        const int failure = errno;
        if (listFd >= 0) close(listFd);
        throwSystemError("read directory failed", failure, "opendir", shown);
    }
    std::vector<std::string> names;
    errno = 0;
    // readdir returns null both at the end and on failure; clearing errno before each call tells
    // the two apart.
    for (struct dirent* entry; (entry = readdir(dir)) != nullptr; errno = 0) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int failure = errno;
    closedir(dir);
    if (failure != 0) throwSystemError("read directory failed", failure, "readdir", shown);
    // The order readdir gives depends on the file system; sorting makes it the same everywhere.
    std::sort(names.begin(), names.end());
    return names;
}

std::string readSymlink(int dirFd, const std::string& name, const std::string& shown, size_t sizeHint) {
    // The spare byte lets a target of exactly sizeHint bytes fit at the first try: a hint of 300
    // gives 301 bytes, a hint of 10 gives 256.
    std::vector<char> buf(sizeHint + 1 > 256 ? sizeHint + 1 : 256);
    for (;;) {
        const ssize_t n = readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
        if (n < 0) throwSystemError("read symbolic link failed", errno, "readlink", shown);
        // readlinkat cuts a long target without saying so, so a full buffer may hold part of one
        // and is doubled, from 256 to 512.
        if ((size_t)n < buf.size()) return std::string(buf.data(), (size_t)n);
        buf.resize(buf.size() * 2);
    }
}

// Reads size bytes from fd's current position, so the caller places it first. buf sets the largest
// read and must not be empty: with 4 bytes, a size of 10 is read as 4, 4 and 2. The digest is
// written on success alone, and cancellation leaves by exception.
bool hashDescriptor(int fd, uint64_t size, std::vector<unsigned char>& buf, kavren_TCallControl* control,
                    const std::function<void(uint64_t)>& onRead, TDigest128* out_digest) {
    TDigest128Hasher hasher;
    for (uint64_t done = 0; done < size;) {
        mordu_throwIfCanceled(control);
        const ssize_t n = read(fd, buf.data(), (size_t)std::min<uint64_t>(buf.size(), size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The file ended before size bytes, so it is shorter than when it was measured.
            if (n == 0) errno = ESTALE;
            return false;
        }
        hasher.update(buf.data(), (size_t)n);
        done += (uint64_t)n;
        if (onRead) onRead((uint64_t)n);
    }
    *out_digest = hasher.digest();
    return true;
}

void throwSystemError(const std::string& message, int errorNumber, const char* syscall, const std::string& path) {
    TErrorDetails details = systemErrorDetails(errorNumber, syscall, path);
    // Built before details is moved into the exception, since it reads systemMessage from it.
    const std::string text = message + ": " + details.systemMessage;
    throw TOperationError(text, std::move(details));
}

// "/a" and "/a/" both give "/a/b" for "b"; an empty root leaves the path as it is.
std::string treeFilePath(const std::string& root, std::string_view path) {
    std::string full = root;
    if (!full.empty() && full.back() != '/') full += '/';
    full.append(path.data(), path.size());
    return full;
}

}  // namespace vorlix
