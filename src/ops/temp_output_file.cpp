// temp_output_file.cpp: creation through one descriptor, and the commit: mode, sync, link or check,
// rename, directory sync.
#include "temp_output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "operation_error.h"

namespace vorlix {

// Random names make a collision with another writer of the same target unlikely; exclusive
// creation makes one harmless.
static const int kCreateAttempts = 16;
// The mode of the file while it is written: nobody else may read a half-written output.
static const mode_t kPrivateMode = 0600;

// A failed system call: the message ends with the system's text for the error.
static TOperationError _systemError(const char* what, int errorNumber, const char* syscall, const std::string& path,
                                    const std::string& dest = std::string()) {
    TErrorDetails details = systemErrorDetails(errorNumber, syscall, path);
    details.dest = dest;
    const std::string message = what + details.systemMessage;
    return TOperationError(message, std::move(details));
}

// File systems that cannot sync say so with EINVAL or EOPNOTSUPP; there is nothing to wait for.
static bool _isSyncError(int errorNumber) {
    return errorNumber != 0 && errorNumber != EINVAL && errorNumber != EOPNOTSUPP;
}

// Where the target's name and the random suffix are longer than the file system takes, the target's
// name is cut short first (never inside a UTF-8 sequence), so that every target the directory can
// hold has a temporary name.
std::string temporaryName(const std::string& base, uint64_t r, size_t nameMax, const char* kind) {
    char suffix[32];
    const size_t suffixLength = (size_t)snprintf(suffix, sizeof(suffix), ".%016llx%s", (unsigned long long)r, kind);
    size_t keep = nameMax > suffixLength ? std::min(base.size(), nameMax - suffixLength) : 0;
    while (keep > 0 && keep < base.size() && ((unsigned char)base[keep] & 0xc0) == 0x80) --keep;
    return base.substr(0, keep) + suffix;
}

size_t directoryNameMax(int dirFd) {
    const long nameMax = fpathconf(dirFd, _PC_NAME_MAX);
    return nameMax > 0 ? (size_t)nameMax : NAME_MAX;
}

// The kernel's random source, read with getrandom rather than through std::random_device: the
// static libstdc++ of the prebuilt module would implement that with arc4random, which glibc has only
// since 2.36, while the module must load on 2.31. Eight bytes never come short once the source is
// ready; before that the call waits, and a signal may interrupt it.
uint64_t temporaryNameValue(const char* what, const std::string& path) {
    uint64_t value = 0;
    ssize_t got;
    do {
        got = getrandom(&value, sizeof(value), 0);
    } while (got < 0 && errno == EINTR);
    if (got != (ssize_t)sizeof(value)) throw _systemError(what, got < 0 ? errno : EIO, "getrandom", path);
    return value;
}

TempOutputFile::TempOutputFile(TempOutputFile&& other) noexcept { *this = std::move(other); }

TempOutputFile& TempOutputFile::operator=(TempOutputFile&& other) noexcept {
    std::swap(m_targetPath, other.m_targetPath);
    std::swap(m_baseName, other.m_baseName);
    std::swap(m_dirPath, other.m_dirPath);
    std::swap(m_tempName, other.m_tempName);
    std::swap(m_tempPath, other.m_tempPath);
    std::swap(m_dirFd, other.m_dirFd);
    std::swap(m_fd, other.m_fd);
    std::swap(m_nameMax, other.m_nameMax);
    std::swap(m_newFileMode, other.m_newFileMode);
    std::swap(m_device, other.m_device);
    std::swap(m_inode, other.m_inode);
    std::swap(m_committed, other.m_committed);
    return *this;
}

void TempOutputFile::setTempName(const std::string& name) {
    m_tempName = name;
    m_tempPath = name.empty() ? std::string() : m_dirPath + "/" + name;
}

// Whether name in the directory is still the file this object created.
bool TempOutputFile::isOurName(const std::string& name) const {
    struct stat st;
    return fstatat(m_dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m_device &&
           st.st_ino == m_inode;
}

void TempOutputFile::createNamed() {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const std::string name =
            temporaryName(m_baseName, temporaryNameValue("create temp output file failed: ", m_targetPath), m_nameMax);
        m_fd = openat(m_dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            setTempName(name);
            return;
        }
        if (errno != EEXIST)
            throw _systemError("create temp output file failed: ", errno, "open", m_dirPath + "/" + name);
    }
    throw TOperationError("create temp output file failed (too many collisions).",
                          systemErrorDetails(EEXIST, "open", m_targetPath));
}

// An unnamed file can be linked in only through its /proc entry (or with the privilege of linking a
// descriptor directly); without either, a named file is used.
static bool _canLinkUnnamed(int fd) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    return access(path, F_OK) == 0;
}

void TempOutputFile::create(const char* target, Naming naming) {
    if (!target || !*target) throw codedError("Invalid file path.", errorCode::kInvalidPath);
    m_targetPath = target;
    const size_t slash = m_targetPath.rfind('/');
    m_dirPath = slash == std::string::npos ? "." : slash == 0 ? "/" : m_targetPath.substr(0, slash);
    m_baseName = slash == std::string::npos ? m_targetPath : m_targetPath.substr(slash + 1);
    if (m_baseName.empty()) throw _systemError("create temp output file failed: ", EISDIR, "open", m_targetPath);
    m_dirFd = open(m_dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0) throw _systemError("create temp output file failed: ", errno, "open", m_dirPath);
    // An unnamed file meets the target's name only at the rename: a name too long is refused now,
    // before the operation's work, not after it.
    m_nameMax = directoryNameMax(m_dirFd);
    if (m_baseName.size() > m_nameMax)
        throw _systemError("create temp output file failed: ", ENAMETOOLONG, "open", m_targetPath);
#ifdef O_TMPFILE
    if (naming == Naming::unnamedWherePossible) m_fd = openat(m_dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (m_fd >= 0 && !_canLinkUnnamed(m_fd)) {
        close(m_fd);
        m_fd = -1;
    }
#else
    (void)naming;
#endif
    if (m_fd < 0) createNamed();
    struct stat st;
    if (fstat(m_fd, &st) != 0 || fchmod(m_fd, kPrivateMode) != 0)
        throw _systemError("create temp output file failed: ", errno, "fchmod", m_targetPath);
    m_newFileMode = st.st_mode & 07777;
    m_device = st.st_dev;
    m_inode = st.st_ino;
}

void TempOutputFile::sync() {
    if (!isCreated()) throw codedError("temp output file not created.", errorCode::kInternal);
    const int syncError = fsync(m_fd) == 0 ? 0 : errno;
    if (_isSyncError(syncError)) throw _systemError("sync temp output file failed: ", syncError, "fsync", m_targetPath);
}

// Gives the unnamed file a random name in the directory.
void TempOutputFile::linkIn() {
    char procPath[64];
    snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", m_fd);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const std::string name = temporaryName(
            m_baseName, temporaryNameValue("commit output file failed (link): ", m_targetPath), m_nameMax);
        if (linkat(m_fd, "", m_dirFd, name.c_str(), AT_EMPTY_PATH) == 0 ||
            linkat(AT_FDCWD, procPath, m_dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            setTempName(name);
            return;
        }
        if (errno != EEXIST) throw _systemError("commit output file failed (link): ", errno, "link", m_targetPath);
    }
    throw TOperationError("commit output file failed (link): too many collisions.",
                          systemErrorDetails(EEXIST, "link", m_targetPath));
}

// Under root the file gets the owner and group of the target it replaces, so that root updating a
// user's file leaves it that user's, as install and cp -p do.
static void _takeOwnerOf(int fd, const struct stat& target) {
    if (geteuid() != 0) return;
    if (fchown(fd, target.st_uid, target.st_gid) != 0) {
        // Refused (a file system that squashes root, ids a user namespace does not map): the file
        // stays root's, and loses the set-id bits below.
    }
}

// The mode of the target, without its set-user-ID and set-group-ID bits when the file's owner or
// group is not the target's: a set-id program must not become one that runs as somebody else.
static mode_t _replacingMode(int fd, const struct stat& target) {
    struct stat file;
    const bool isSameOwner = fstat(fd, &file) == 0 && file.st_uid == target.st_uid && file.st_gid == target.st_gid;
    return target.st_mode & (isSameOwner ? 07777 : 01777);
}

void TempOutputFile::publish() {
    if (!isCreated()) throw codedError("temp output file not created.", errorCode::kInternal);
    // The owner and mode of the file it replaces; a regular file only, since a rename replaces a link
    // itself. The owner first: changing it clears the set-id bits.
    struct stat target;
    const bool isReplacing = fstatat(m_dirFd, m_baseName.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode);
    if (isReplacing) _takeOwnerOf(m_fd, target);
    if (fchmod(m_fd, isReplacing ? _replacingMode(m_fd, target) : m_newFileMode) != 0)
        throw _systemError("commit output file failed (chmod): ", errno, "fchmod", m_targetPath);
    if (m_tempName.empty()) linkIn();
    if (!isOurName(m_tempName)) {
        setTempName("");  // someone else's file now: not ours to rename or remove
        throw codedError("commit output file failed: the temporary file was replaced.", errorCode::kIo);
    }
    if (renameat(m_dirFd, m_tempName.c_str(), m_dirFd, m_baseName.c_str()) != 0)
        throw _systemError("commit output file failed (rename): ", errno, "rename", m_tempPath, m_targetPath);
    m_committed = true;
    setTempName("");
    const int syncError = fsync(m_dirFd) == 0 ? 0 : errno;
    if (_isSyncError(syncError)) throw _systemError("sync output directory failed: ", syncError, "fsync", m_dirPath);
}

void TempOutputFile::commit() {
    sync();
    publish();
}

void finishTempOutput(TempOutputFile&& file, TempOutputFile* out_unpublished) {
    file.sync();
    if (out_unpublished)
        *out_unpublished = std::move(file);
    else
        file.publish();
}

TempOutputFile::~TempOutputFile() {
    if (!m_committed && !m_tempName.empty() && isOurName(m_tempName)) unlinkat(m_dirFd, m_tempName.c_str(), 0);
    if (m_fd >= 0) close(m_fd);
    if (m_dirFd >= 0) close(m_dirFd);
}

}  // namespace vorlix
