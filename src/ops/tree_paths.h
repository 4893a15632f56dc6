// tree_paths.h: the file-system calls of the tree operations. Every path below a tree's root is
// opened relative to a directory descriptor, and never through a symbolic link: with openat2's
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel has it, else one component at a time
// with O_NOFOLLOW. The paths given are relative and hold no "." or ".." components (the trees'
// scans and the manifest's checks see to that), so nothing opened here lies outside the root.
#ifndef VORLIX_TREE_PATHS_H
#define VORLIX_TREE_PATHS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "call_control.h"
#include "checksum/digest.h"

namespace vorlix {

// A descriptor that closes itself.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : m_fd(fd) {}
    ~TFd() { reset(); }
    TFd(TFd&& other) noexcept : m_fd(other.release()) {}
    TFd& operator=(TFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// A few descriptors kept open for reuse, the least recently used closed first: what lets a stream
// over thousands of files read them with a bounded number of descriptors.
class TDescriptorCache {
public:
    explicit TDescriptorCache(size_t capacity) : m_capacity(capacity) {}
    // The descriptor kept for key, else the one open() returns (kept; -1 is returned as it is).
    template <class TOpen>
    int get(uint32_t key, TOpen&& open) {
        ++m_useCount;
        for (TSlot& slot : m_slots)
            if (slot.key == key) {
                slot.lastUse = m_useCount;
                return slot.fd.get();
            }
        TFd fd(open());
        if (!fd.isOpen()) return -1;
        return keep(key, std::move(fd));
    }

private:
    struct TSlot {
        uint32_t key;
        TFd fd;
        uint64_t lastUse;
    };
    int keep(uint32_t key, TFd fd);

    size_t m_capacity;
    std::vector<TSlot> m_slots;
    uint64_t m_useCount = 0;
};

// Opens path below dirFd with flags (O_NOFOLLOW and O_CLOEXEC are added; for O_CREAT, mode), no
// symbolic link followed on the way; -1 with errno on failure.
int openBeneath(int dirFd, std::string_view path, int flags, mode_t mode = 0);

// Opens the directory below rootFd that holds path's last component (rootFd itself, duplicated,
// for a path of one component) and gives that component; -1 with errno on failure.
int openParentBeneath(int rootFd, std::string_view path, std::string_view* out_name);

// Removes name in dirFd and everything below it, without following symbolic links and with at most
// three descriptors open at once, whatever the depth; directories that deny their owner access are
// opened up first. False with errno on failure (what was removed stays removed).
bool removeTree(int dirFd, const std::string& name);

// When a file was last modified, as its status says.
struct timespec modifiedTime(const struct stat& st);
inline bool isSameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads exactly [out, out_end) from fd at offset; false with errno (EIO for a file that ends
// first) otherwise.
bool preadAll(int fd, unsigned char* out, unsigned char* out_end, uint64_t offset);

// The names in the directory open at fd, sorted byte by byte (which, directory by directory, is
// the manifest's order); shown names the directory in errors.
std::vector<std::string> listDirectory(int fd, const std::string& shown);

// The target of the symbolic link name in dirFd, as stored.
std::string readSymlink(int dirFd, const std::string& name, const std::string& shown, size_t sizeHint);

// The digest of the first size bytes of the file open at fd (read from its offset on, through buf,
// onRead told of each read); false with errno, ESTALE when the file ends first. Stops a canceled call.
bool hashDescriptor(int fd, uint64_t size, std::vector<unsigned char>& buf, kavren_TCallControl* control,
                    const std::function<void(uint64_t)>& onRead, TDigest128* out_digest);

// The error of a failed system call: message + ": " + the system's text, with the call's details.
[[noreturn]] void throwSystemError(const std::string& message, int errorNumber, const char* syscall,
                                   const std::string& path);

// A path of a tree as errors name it: the tree's root path, '/', the path inside.
std::string treeFilePath(const std::string& root, std::string_view path);

}  // namespace vorlix

#endif
