// tree_staging.cpp: creating, locking, publishing and cleaning up staging directories.
#include "tree_staging.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include "operation_error.h"
#include "temp_output_file.h"

namespace vorlix {
namespace {

// Builds a new tree under a temporary name beside its target and swaps it in by renames within one
// directory. create() splits the target path, clears what earlier calls left, and makes and locks
// a fresh directory; the caller fills it through rootFd(), and publish() then gives it the
// target's name. The lock belongs to the open descriptor m_rootFd, and clean-up takes a held lock
// to mean that the directory is in use. Names are worked on relative to m_dirFd, so both
// descriptors must stay open until discard() has run.
const int kCreateAttempts = 16;
const char kStagingSuffix[] = ".vlxtmp";
const char kAsideSuffix[] = ".vlxold";
const size_t kHexDigits = 16;
// 1 + 16 + 7 = 24. Both suffixes have to stay 7 characters long, as create() cuts this many off a
// name to get the prefix that clean-up uses for both kinds.
const size_t kSuffixLength = 1 + kHexDigits + 7;  // ".", the digits, ".vlxtmp" or ".vlxold"
// renameat2's flags (Linux).
const unsigned kRenameNoReplace = 1;
const unsigned kRenameExchange = 2;

std::string _randomName(const std::string& base, size_t nameMax, const char* kind, const std::string& target) {
    return temporaryName(base, temporaryNameValue("create staging directory failed: ", target), nameMax, kind);
}

// Whether name is base + "." + 16 lower-case hexadecimal digits + suffix (base as cut for the names).
bool _isNameOf(const std::string& name, const std::string& base, const char* suffix) {
    // For base "out" and ".vlxtmp" only names of 3 + 1 + 16 + 7 = 27 characters pass, so "out.bak"
    // with such an ending, 31 long, is not taken for one of "out". The length test also keeps the
    // indexes below in range.
    const std::string tail(suffix);
    if (name.size() != base.size() + 1 + kHexDigits + tail.size()) return false;
    if (name.compare(0, base.size(), base) != 0 || name[base.size()] != '.') return false;
    if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
    for (size_t i = base.size() + 1; i < base.size() + 1 + kHexDigits; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

// Renames from to to in dirFd, with renameat2's flags; ENOSYS or EINVAL when it has no such mode.
int _rename2(int dirFd, const std::string& from, const std::string& to, unsigned flags) {
#ifdef __linux__
    return (int)syscall(SYS_renameat2, dirFd, from.c_str(), dirFd, to.c_str(), flags);
#else
    (void)dirFd, (void)from, (void)to, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// These errors mean that the kernel or file system lacks the rename mode, so callers fall back to
// another way; other errors are real failures.
bool _isUnsupported(int errorNumber) {
    return errorNumber == ENOSYS || errorNumber == EINVAL || errorNumber == ENOTSUP;
}

// Whether name in dirFd is still the directory open at fd.
bool _isSameDirectory(int dirFd, const std::string& name, int fd) {
    // Compares device and inode. A name that is gone, or now a symbolic link, counts as not the
    // same.
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstatat(dirFd, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

void _syncDirectory(int dirFd, const std::string& dirPath) {
    // Some file systems cannot sync a directory and answer with these two errors, which are let
    // pass.
    if (fsync(dirFd) != 0 && errno != EINVAL && errno != EOPNOTSUPP)
        throwSystemError("sync output directory failed", errno, "fsync", dirPath);
}

}  // namespace

TTreeStaging& TTreeStaging::operator=(TTreeStaging&& other) noexcept {
    // Without this test, discard() would remove the very directory being kept. It runs before the
    // members are overwritten because it needs the old name and descriptors.
    if (this == &other) return *this;
    discard();
    m_target = std::move(other.m_target);
    m_baseName = std::move(other.m_baseName);
    m_dirPath = std::move(other.m_dirPath);
    m_namePrefix = std::move(other.m_namePrefix);
    m_nameMax = other.m_nameMax;
    m_name = std::move(other.m_name);
    m_path = std::move(other.m_path);
    m_dirFd = std::move(other.m_dirFd);
    m_rootFd = std::move(other.m_rootFd);
    m_isPublished = other.m_isPublished;
    return *this;
}

void TTreeStaging::create(const char* target) {
    m_target = target ? target : "";
    while (m_target.size() > 1 && m_target.back() == '/') m_target.pop_back();
    const size_t slash = m_target.rfind('/');
    // "/srv/out/" becomes directory "/srv" and name "out"; "out" alone lies in "."; "/out" lies in
    // "/". "/" and a null target end with an empty name and are refused below.
    m_dirPath = slash == std::string::npos ? "." : slash == 0 ? "/" : m_target.substr(0, slash);
    m_baseName = slash == std::string::npos ? m_target : m_target.substr(slash + 1);
    if (m_baseName.empty() || m_baseName == "." || m_baseName == "..")
        throw codedError("Invalid directory path.", errorCode::kInvalidPath);
    m_dirFd.reset(open(m_dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_dirFd.isOpen()) throwSystemError("create staging directory failed", errno, "open", m_dirPath);
    m_nameMax = directoryNameMax(m_dirFd.get());
    if (m_baseName.size() > m_nameMax)
        throwSystemError("create staging directory failed", ENAMETOOLONG, "open", m_target);
    // The names of this target's staging directories begin with its name, cut short for long ones.
    const std::string any = temporaryName(m_baseName, 0, m_nameMax, kStagingSuffix);
    // "out" gives a 27-character name, and without its last 24 characters "out" is left again.
    m_namePrefix = any.substr(0, any.size() - kSuffixLength);
    struct stat st;
    // A symbolic link to a directory is refused too, since the link itself is examined. An absent
    // target is fine.
    if (fstatat(m_dirFd.get(), m_baseName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        throwSystemError("the output is not a directory", ENOTDIR, "open", m_target);
    cleanUpLeftovers();
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const std::string name = _randomName(m_baseName, m_nameMax, kStagingSuffix, m_target);
        if (mkdirat(m_dirFd.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            throwSystemError("create staging directory failed", errno, "mkdir", treeFilePath(m_dirPath, name));
        }
        m_name = name;
        m_path = treeFilePath(m_dirPath, name);
        TFd fd(openat(m_dirFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Another call's clean-up may have taken the fresh directory's lock first and removed it.
        if (!fd.isOpen() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !_isSameDirectory(m_dirFd.get(), name, fd.get()))
            continue;
        if (fchmod(fd.get(), 0700) != 0)  // whatever the umask took away
            throwSystemError("create staging directory failed", errno, "fchmod", m_path);
        // From here on isCreated() is true and the lock lasts as long as m_rootFd. The retries
        // above close fd and so drop any lock they took.
        m_rootFd = std::move(fd);
        return;
    }
    throw TOperationError("create staging directory failed (too many collisions).",
                          systemErrorDetails(EEXIST, "mkdir", m_target));
}

void TTreeStaging::cleanUpLeftovers() {
    // closedir() closes the descriptor the stream was given, so it gets a duplicate and m_dirFd
    // stays usable.
    const int listFd = fcntl(m_dirFd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) close(listFd);
        return;  // nothing can be cleaned; the call itself still works
    }
    // Names are collected first, so that the directory does not change while it is being read.
    std::vector<std::string> names;
    for (struct dirent* entry; (entry = readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (_isNameOf(name, m_namePrefix, kStagingSuffix) || _isNameOf(name, m_namePrefix, kAsideSuffix))
            names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        TFd fd(openat(m_dirFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd.isOpen() || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) continue;
        // A lock that cannot be had means a call still at work. The name is checked after locking,
        // as it may have been moved or removed since the open.
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !_isSameDirectory(m_dirFd.get(), name, fd.get())) continue;
        struct stat target;
        // Looked up anew for each name: once one old tree is put back the target exists, and a
        // second one aside is removed.
        const bool isTargetMissing =
            fstatat(m_dirFd.get(), m_baseName.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        // An old tree aside is put back only where its name says whose it is (not cut short).
        if (_isNameOf(name, m_namePrefix, kAsideSuffix) && m_namePrefix == m_baseName && isTargetMissing &&
            renameat(m_dirFd.get(), name.c_str(), m_dirFd.get(), m_baseName.c_str()) == 0)
            continue;
        removeTree(m_dirFd.get(), name);
    }
}

void TTreeStaging::publish(bool canExchange) {
    if (!isCreated()) throw codedError("staging directory not created.", errorCode::kInternal);
    replaceTarget(canExchange);
    // Set before the sync, which can still throw when the new tree is already in place.
    m_isPublished = true;
    _syncDirectory(m_dirFd.get(), m_dirPath);
}

void TTreeStaging::replaceTarget(bool canExchange) {
    struct stat st;
    if (fstatat(m_dirFd.get(), m_baseName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) throwSystemError("commit new tree failed", errno, "stat", m_target);
        // The no-replace mode fails if a target has appeared since the stat. The plain rename is
        // tried only where that mode is unsupported.
        const bool isRenamed =
            _rename2(m_dirFd.get(), m_name, m_baseName, kRenameNoReplace) == 0 ||
            (_isUnsupported(errno) && renameat(m_dirFd.get(), m_name.c_str(), m_dirFd.get(), m_baseName.c_str()) == 0);
        if (!isRenamed) throwSystemError("commit new tree failed (rename)", errno, "rename", m_path);
        return;
    }
    if (!S_ISDIR(st.st_mode)) throwSystemError("the output is not a directory", ENOTDIR, "rename", m_target);
    // The old tree stays locked while it is removed, so that no other call's clean-up takes it.
    TFd targetFd(openat(m_dirFd.get(), m_baseName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Waits, unlike the other locks here: a call that has just published holds this lock through
    // its m_rootFd until it discards.
    if (!targetFd.isOpen() || flock(targetFd.get(), LOCK_EX) != 0)
        throwSystemError("commit new tree failed", errno, "open", m_target);
    if (canExchange && _rename2(m_dirFd.get(), m_name, m_baseName, kRenameExchange) == 0) {
        // After the exchange m_name is the name of the old tree.
        removeTree(m_dirFd.get(), m_name);  // what cannot be removed now, a later call removes
        return;
    }
    if (canExchange && !_isUnsupported(errno))
        throwSystemError("commit new tree failed (exchange)", errno, "rename", m_path);
    renameAside();
}

// Without an exchange: the old tree goes aside, the new one in its place. Between the two renames the
// target is missing; a call killed there leaves the old tree aside, which the next call puts back.
void TTreeStaging::renameAside() {
    std::string aside;
    for (int attempt = 0; attempt < kCreateAttempts && aside.empty(); ++attempt) {
        const std::string name = _randomName(m_baseName, m_nameMax, kAsideSuffix, m_target);
        if (_rename2(m_dirFd.get(), m_baseName, name, kRenameNoReplace) == 0) {
            aside = name;
        } else if (errno == EEXIST) {
            continue;
        } else if (_isUnsupported(errno)) {
            struct stat st;
            // A plain rename can silently replace an empty directory, so the name is first checked
            // to be free.
            if (fstatat(m_dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
            if (renameat(m_dirFd.get(), m_baseName.c_str(), m_dirFd.get(), name.c_str()) != 0)
                throwSystemError("commit new tree failed (rename)", errno, "rename", m_target);
            aside = name;
        } else {
            throwSystemError("commit new tree failed (rename)", errno, "rename", m_target);
        }
    }
    if (aside.empty()) throwSystemError("commit new tree failed (rename)", EEXIST, "rename", m_target);
    if (renameat(m_dirFd.get(), m_name.c_str(), m_dirFd.get(), m_baseName.c_str()) != 0) {
        // Kept because putting the old tree back may overwrite errno.
        const int failure = errno;
        renameat(m_dirFd.get(), aside.c_str(), m_dirFd.get(), m_baseName.c_str());
        throwSystemError("commit new tree failed (rename)", failure, "rename", m_path);
    }
    // The old tree is still locked here by replaceTarget()'s descriptor.
    removeTree(m_dirFd.get(), aside);
}

void TTreeStaging::discard() {
    // Removes the directory only while m_name still leads to the one open at m_rootFd, and before
    // the reset below gives up the lock.
    if (!m_isPublished && m_rootFd.isOpen() && _isSameDirectory(m_dirFd.get(), m_name, m_rootFd.get()))
        removeTree(m_dirFd.get(), m_name);
    m_rootFd.reset();
    m_dirFd.reset();
}

TTreeStaging::~TTreeStaging() { discard(); }

}  // namespace vorlix
