// tree_old_files.cpp: the check of the needed old files and the cache of their descriptors.
#include "tree_old_files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "operation_error.h"

namespace vorlix {
namespace {

// Descriptors of old files held open at once for the old stream and the copies.
const size_t kMaxOpenOldFiles = 8;
const size_t kHashBufferSize = 1 << 20;
const uint32_t kNoOrdinal = UINT32_MAX;

bool _isSameFile(const struct stat& st, dev_t device, ino_t inode, uint64_t size, const struct timespec& modified) {
    return st.st_dev == device && st.st_ino == inode && (uint64_t)st.st_size == size &&
           isSameTime(modifiedTime(st), modified);
}

TOperationError _mismatch(const std::string& message, const std::string& path) {
    TErrorDetails details;
    details.code = errorCode::kOldMismatch;
    details.path = path;
    return TOperationError(message, std::move(details));
}

// The open of an old file failed: a file that is not there, or not a regular file, is a mismatch;
// anything else a failed system call.
[[noreturn]] void _throwOpenFailure(int errorNumber, const std::string& shown, const std::string& path) {
    if (errorNumber == ENOENT || errorNumber == ENOTDIR)
        throw _mismatch("the old tree lacks '" + shown + "', which this diff needs", path);
    if (errorNumber == ELOOP || errorNumber == EXDEV)  // a symbolic link on the way, or at the file itself
        throw _mismatch("the old file '" + shown + "' is not a regular file", path);
    throwSystemError("open old file failed", errorNumber, "open", path);
}

}  // namespace

TOldTreeFiles::TOldTreeFiles(const TTreeManifest& manifest, const char* oldDir)
    : m_manifest(manifest), m_rootPath(oldDir), m_ordinal(manifest.entries.size(), kNoOrdinal), m_open(kMaxOpenOldFiles) {
    m_rootFd.reset(open(oldDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_rootFd.isOpen()) throwSystemError("open old directory failed", errno, "open", m_rootPath);
    for (uint32_t i = 0; i < manifest.entries.size(); ++i) {
        if (!manifest.entries[i].hasOld) continue;
        m_ordinal[i] = (uint32_t)m_files.size();
        m_files.push_back(TCheckedFile{i, 0, 0, 0, {0, 0}});
    }
    m_source.handle = this;
    m_source.read = _readSegment;
}

void TOldTreeFiles::measure() {
    m_totalSize = 0;
    for (TCheckedFile& file : m_files) {
        const std::string_view path = m_manifest.path(m_manifest.entries[file.entry]);
        const std::string full = treeFilePath(m_rootPath, path);
        TFd fd(openBeneath(m_rootFd.get(), path, O_RDONLY));
        if (!fd.isOpen()) _throwOpenFailure(errno, std::string(path), full);
        struct stat st;
        if (fstat(fd.get(), &st) != 0) throwSystemError("open old file failed", errno, "fstat", full);
        if (!S_ISREG(st.st_mode)) throw _mismatch("the old file '" + std::string(path) + "' is not a regular file", full);
        file.size = (uint64_t)st.st_size;
        file.device = st.st_dev;
        file.inode = st.st_ino;
        file.modified = modifiedTime(st);
        m_totalSize += file.size;
    }
}

// Opens a measured file again; -1 with errno ESTALE when it is no longer the one measured.
int TOldTreeFiles::openChecked(const TCheckedFile& file) {
    TFd fd(openBeneath(m_rootFd.get(), m_manifest.path(m_manifest.entries[file.entry]), O_RDONLY));
    if (!fd.isOpen()) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!_isSameFile(st, file.device, file.inode, file.size, file.modified)) {
        errno = ESTALE;
        return -1;
    }
    return fd.release();
}

TDigest128 TOldTreeFiles::hashFile(const TCheckedFile& file, std::vector<kavren_byte>& buf,
                                   kavren_TCallControl* control, uint64_t* inout_done) {
    const std::string_view path = m_manifest.path(m_manifest.entries[file.entry]);
    const std::string full = treeFilePath(m_rootPath, path);
    TFd fd(openChecked(file));
    if (!fd.isOpen()) {
        if (errno == ESTALE) throw _mismatch("the old file '" + std::string(path) + "' changed while it was read", full);
        _throwOpenFailure(errno, std::string(path), full);
    }
    TDigest128Hasher hasher;
    for (uint64_t size = 0; size < file.size;) {
        mordu_throwIfCanceled(control);
        const ssize_t n = read(fd.get(), buf.data(), (size_t)std::min<uint64_t>(buf.size(), file.size - size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwSystemError("read old file failed", errno, "read", full);
        if (n == 0) throw _mismatch("the old file '" + std::string(path) + "' changed while it was read", full);
        hasher.update(buf.data(), (size_t)n);
        size += (uint64_t)n;
        *inout_done += (uint64_t)n;
        kavren_TCallControl_reportPass(control, *inout_done, m_totalSize);
    }
    return hasher.digest();
}

void TOldTreeFiles::check(kavren_TCallControl* control) {
    std::vector<kavren_byte> buf(kHashBufferSize);
    TDigestSet set;
    TDigestLocator found;
    found.init(m_manifest.oldLocator.elementCount(), m_manifest.oldLocator.cells().size());
    uint64_t done = 0;
    for (size_t k = 0; k < m_files.size(); ++k) {
        const TDigest128 digest = hashFile(m_files[k], buf, control, &done);
        set.add(digest);
        found.add(k, digest);
    }
    if (set.digest() == m_manifest.oldSetDigest) return;
    std::vector<uint64_t> named;
    const bool isAllNamed = TDigestLocator::locate(m_manifest.oldLocator, found, &named);
    throwMismatch(named, isAllNamed);
}

void TOldTreeFiles::throwMismatch(const std::vector<uint64_t>& named, bool isAllNamed) const {
    if (named.empty())
        throw _mismatch("old files of the tree are not the ones this diff was made from (more than the diff can name)",
                        m_rootPath);
    const std::string_view path = m_manifest.path(m_manifest.entries[m_files[(size_t)named[0]].entry]);
    std::string message = "the old file '" + std::string(path) + "' is not the one this diff was made from";
    if (named.size() > 1 || !isAllNamed)
        message += " (and " + std::string(isAllNamed ? "" : "at least ") + std::to_string(named.size() - 1) +
                   " other" + (named.size() == 2 && isAllNamed ? "" : "s") + ")";
    throw _mismatch(message, treeFilePath(m_rootPath, path));
}

void TOldTreeFiles::buildOldStream(TSegmentStream* out) {
    std::vector<uint32_t>& entries = m_segmentEntries;
    entries.clear();
    for (const TTreeLayoutItem& item : m_manifest.oldLayout) {
        if (item.isHole) {
            out->addSegment(item.holeSize, true);
            entries.push_back(0);
        } else {
            out->addSegment(size(item.entry));
            entries.push_back(item.entry);
        }
    }
    out->setSource(&m_source);
}

int TOldTreeFiles::descriptor(uint32_t entry) {
    return m_open.get(entry, [&] { return openChecked(m_files[m_ordinal[entry]]); });
}

kavren_BOOL TOldTreeFiles::_readSegment(const TSegmentSource* source, size_t segment, uint64_t offset, kavren_byte* out,
                                        kavren_byte* out_end) {
    TOldTreeFiles* self = (TOldTreeFiles*)source->handle;
    const int fd = self->descriptor(self->m_segmentEntries[segment]);
    return fd >= 0 && preadAll(fd, out, out_end, offset);
}

}  // namespace vorlix
