// tree_new_files.cpp: creating the new tree's entries in the staging directory.
#include "tree_new_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "operation_error.h"
#include "tree/entry_digest.h"

namespace vorlix {
namespace {

// Builds each part of the new tree below m_rootFd and records a digest for every regular file.
// File contents arrive by three routes, copies from the old tree, bytes pushed by the patcher
// through _write, and copies of finished new files; the three meet in finishFile, which sets the
// mode and stores the digest under the entry's ordinal. They also share m_written, so progress
// runs on across them against one total. Directories must exist before files, sources before their
// copies and hard links, and every file must be finished before checkDigests compares the results.
const uint32_t kNoOrdinal = UINT32_MAX;
// Also the size from which a piece of the stream goes to its file directly, without passing
// through m_buffer.
const size_t kStreamBufferSize = 256 << 10;
const size_t kCopyBufferSize = 1 << 20;

TOperationError _checksumMismatch(const std::string& message, const std::string& path) {
    TErrorDetails details;
    details.code = errorCode::kChecksumMismatch;
    details.path = path;
    return TOperationError(message, std::move(details));
}

// A short write only moves data forward and goes round again; an interrupted call is retried.
// Other failures return false and leave errno for the caller's error.
bool _writeAll(int fd, const kavren_byte* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Copies size bytes from the start of from to the empty file to: a reflink where the file system
// shares extents, else copy_file_range, else reads and writes through buf. False with errno on failure.
bool _copyBytes(int from, int to, uint64_t size, std::vector<kavren_byte>& buf) {
#ifdef __linux__
    // The clone takes the whole source file whatever size says, so callers must pass the source's
    // full size.
    if (ioctl(to, FICLONE, from) == 0) return true;
    // Explicit offsets: the source's descriptor is shared with other reads of the same old file.
    for (loff_t in = 0, out = 0;;) {
        // An empty file ends here before any call is made, so the zero return below can only mean
        // a source that ended early.
        if ((uint64_t)in == size) return true;
        // The kernel advances in and out itself, so a partial copy needs no bookkeeping. Each
        // request is capped at 1 GiB.
        const ssize_t n = copy_file_range(from, &in, to, &out, (size_t)std::min<uint64_t>(size - in, 1 << 30), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // Once bytes have been copied, or the source has ended, there is no falling back. With
        // size 10 and a source cut to 6, the first call returns 6 and the next 0, which becomes
        // EIO because an end of file sets no errno.
        if (in != 0 || n == 0) return n == 0 ? (errno = EIO, false) : false;
        break;  // no copy_file_range between these files: read and write
    }
#endif
    // Writes go to the descriptor's own position, so the target must be freshly created. The
    // explicit offsets used above leave that position at 0, which is why this loop can start from
    // the beginning.
    for (uint64_t offset = 0; offset < size;) {
        const ssize_t n = pread(from, buf.data(), (size_t)std::min<uint64_t>(buf.size(), size - offset), (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? (errno = EIO, false) : false;
        if (!_writeAll(to, buf.data(), (size_t)n)) return false;
        offset += (uint64_t)n;
    }
    return true;
}

}  // namespace

// Keeps a reference to the manifest, which must outlive the writer, and stores rootFd without
// taking ownership of it.
TNewTreeWriter::TNewTreeWriter(const TTreeManifest& manifest, int rootFd, std::string shownRoot, uint64_t newBytes,
                               kavren_TCallControl* control)
    : m_manifest(manifest),
      m_rootFd(rootFd),
      m_shownRoot(std::move(shownRoot)),
      m_newBytes(newBytes),
      m_control(control),
      m_fileOrdinal(manifest.entries.size(), kNoOrdinal) {
    // Digests are stored for files only. Entries directory, file, symbolic link, file get the
    // ordinals none, 0, none, 1.
    for (size_t i = 0; i < manifest.entries.size(); ++i) {
        if (manifest.entries[i].kind != kTreeKindFile) continue;
        m_fileOrdinal[i] = (uint32_t)m_digests.size();
        m_digests.push_back(TDigest128{});
    }
    // The handle leads _write from the C callback back to this object. Both pointers refer to the
    // object's own address, so it must stay where it was constructed.
    m_stream.streamHandle = &m_stream;
    m_stream.streamSize = kavren_kNullStreamPos;
    m_stream.read_writed = nullptr;
    m_stream.write = _write;
    m_stream.writer = this;
}

// Keeps a size for each entry as well as the sum, because a copy of a new file has its size only
// through the entry it refers to.
uint64_t TNewTreeWriter::newBytes(const TTreeManifest& manifest, const TOldTreeFiles& old) {
    std::vector<uint64_t> sizes(manifest.entries.size(), 0);
    uint64_t total = 0;
    for (size_t i = 0; i < manifest.entries.size(); ++i) {
        const TTreeEntry& e = manifest.entries[i];
        if (e.kind != kTreeKindFile) continue;
        switch (e.source) {
            case kTreeSourceStream:
                sizes[i] = e.size;
                break;
            case kTreeSourceOldSame:
                sizes[i] = old.size((uint32_t)i);
                break;
            case kTreeSourceOldOther:
                sizes[i] = old.size(e.ref);
                break;
            default:
                // Relies on ref naming an entry already passed in this loop; a later one would
                // still count as 0.
                sizes[i] = sizes[e.ref];
                break;  // an earlier file
        }
        // An unsigned sum that wraps comes out smaller than total, and is replaced by the null
        // position instead of a small, false total.
        total = total + sizes[i] < total ? kavren_kNullStreamPos : total + sizes[i];
    }
    return total;
}

std::string TNewTreeWriter::shown(const TTreeEntry& entry) const {
    return treeFilePath(m_shownRoot, m_manifest.path(entry));
}

// The caller owns the descriptor; -1 means that the parent or the file could not be opened. O_EXCL
// makes a name that already exists an error, and mode 0600 holds until finishFile sets the real
// one.
int TNewTreeWriter::createFile(const TTreeEntry& entry, int flags) {
    std::string_view name;
    TFd parent(openParentBeneath(m_rootFd, m_manifest.path(entry), &name));
    if (!parent.isOpen()) return -1;
    return openat(parent.get(), std::string(name).c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Each parent is opened from the staging root, so a directory's entry must come after its parent's
// in the manifest.
void TNewTreeWriter::makeDirectories() {
    for (const TTreeEntry& e : m_manifest.entries) {
        if (e.kind != kTreeKindDir) continue;
        mordu_throwIfCanceled(m_control);
        std::string_view name;
        TFd parent(openParentBeneath(m_rootFd, m_manifest.path(e), &name));
        const std::string leaf(name);
        if (!parent.isOpen() || mkdirat(parent.get(), leaf.c_str(), 0700) != 0 ||
            fchmodat(parent.get(), leaf.c_str(), 0700, 0) != 0)  // whatever the umask took away
            throwSystemError("create new directory failed", errno, "mkdir", shown(e));
    }
}

// Takes an increment but reports the running sum over all routes.
void TNewTreeWriter::reportWritten(uint64_t bytes) {
    m_written += bytes;
    kavren_TCallControl_reportPass(m_control, m_written, m_newBytes);
}

void TNewTreeWriter::finishFile(const TTreeEntry& entry, int fd, const TDigest128Hasher& hasher) {
    // Changing the mode through the open descriptor works even when the new mode denies the owner
    // access, and does not disturb the descriptor already held.
    if (fchmod(fd, entry.mode) != 0) throwSystemError("set new file mode failed", errno, "fchmod", shown(entry));
#ifndef __linux__
    // Outside Linux sync() does nothing, so each file is synced here while it is still open.
    // EINVAL is accepted from files that do not support syncing.
    if (fsync(fd) != 0 && errno != EINVAL) throwSystemError("sync new file failed", errno, "fsync", shown(entry));
#endif
    // The index comes from the entry's address, so entry must be a reference into
    // m_manifest.entries; a copy of the entry would give a meaningless index.
    m_digests[m_fileOrdinal[&entry - m_manifest.entries.data()]] = hasher.digest();
}

// Works in two passes, copying and then reading the target back, so to must be open for reading
// too. A cloned file never passes through memory, so only the second pass can hash it, and that
// pass is the one that reports progress.
void TNewTreeWriter::copyInto(int from, int to, const TTreeEntry& entry, uint64_t size) {
    std::vector<kavren_byte>& buf = m_copyBuffer;
    // Sized before the copy because both _copyBytes and the loop below ask for buf.size() bytes
    // per read.
    buf.resize(kCopyBufferSize);
    if (!_copyBytes(from, to, size, buf)) throwSystemError("copy file failed", errno, "copy", shown(entry));
    // The copy is hashed as it lies in the new tree.
    TDigest128Hasher hasher;
    for (uint64_t offset = 0; offset < size;) {
        mordu_throwIfCanceled(m_control);
        const ssize_t n = pread(to, buf.data(), (size_t)std::min<uint64_t>(buf.size(), size - offset), (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throwSystemError("read new file failed", n == 0 ? EIO : errno, "read", shown(entry));
        hasher.update(buf.data(), (size_t)n);
        offset += (uint64_t)n;
        reportWritten((uint64_t)n);
    }
    finishFile(entry, to, hasher);
}

void TNewTreeWriter::copyOldFiles(TOldTreeFiles& old) {
    for (size_t i = 0; i < m_manifest.entries.size(); ++i) {
        const TTreeEntry& e = m_manifest.entries[i];
        if (e.kind != kTreeKindFile || (e.source != kTreeSourceOldSame && e.source != kTreeSourceOldOther)) continue;
        mordu_throwIfCanceled(m_control);
        // A file kept at its own path reads the old file of its own entry; otherwise ref names the
        // entry whose old file is the source.
        const uint32_t source = e.source == kTreeSourceOldSame ? (uint32_t)i : e.ref;
        // This descriptor belongs to the cache and must not be closed here. It is used up before
        // the next call can replace it.
        const int from = old.descriptor(source);
        if (from < 0)
            throwSystemError("open old file failed", errno, "open",
                             treeFilePath(old.rootPath(), m_manifest.path(m_manifest.entries[source])));
        TFd to(createFile(e, O_RDWR));
        if (!to.isOpen()) throwSystemError("create new file failed", errno, "open", shown(e));
        copyInto(from, to.get(), e, old.size(source));
    }
}

// A source may be a stream file or an earlier copy made by this same loop, so this must run after
// finishStream and in entry order.
void TNewTreeWriter::copyNewFiles() {
    for (const TTreeEntry& e : m_manifest.entries) {
        if (e.kind != kTreeKindFile || e.source != kTreeSourceNewCopy) continue;
        mordu_throwIfCanceled(m_control);
        const TTreeEntry& source = m_manifest.entries[e.ref];
        TFd from(openBeneath(m_rootFd, m_manifest.path(source), O_RDONLY));
        struct stat st;
        if (!from.isOpen() || fstat(from.get(), &st) != 0)
            throwSystemError("open new file failed", errno, "open", shown(source));
        TFd to(createFile(e, O_RDWR));
        if (!to.isOpen()) throwSystemError("create new file failed", errno, "open", shown(e));
        // The size is measured on the file itself, since a source that was copied from the old
        // tree takes its size from there and not from its entry.
        copyInto(from.get(), to.get(), e, (uint64_t)st.st_size);
    }
}

// ---- the stream files

// Keeps the first failure of a write to the stream, which the patcher only sees as false.
bool TNewTreeWriter::failStream(const TOperationError& error) {
    // An empty code means that nothing has failed yet. Later errors are dropped, as they are
    // usually consequences of the first.
    if (m_streamFailure.code.empty()) {
        m_streamFailure = error.details();
        m_streamFailureMessage = error.what();
    }
    return false;
}

// Throws and catches at once so that the stored details are the ones throwSystemError builds,
// without letting an exception pass through the patcher's callback.
bool TNewTreeWriter::failStream(const char* message, int errorNumber, const char* syscall, const TTreeEntry& entry) {
    try {
        throwSystemError(message, errorNumber, syscall, shown(entry));
    } catch (const TOperationError& error) {
        return failStream(error);
    }
}

// Cancellation and a write at the wrong position record nothing, so this returns quietly after
// those and the caller must still act on the patcher's result.
void TNewTreeWriter::throwIfStreamFailed() const {
    if (!m_streamFailure.code.empty()) throw TOperationError(m_streamFailureMessage, m_streamFailure);
}

// Starts the next stream file, completing empty ones on the way; false when none is left or one
// cannot be created.
bool TNewTreeWriter::openNextStreamFile() {
    while (m_nextStreamFile < m_manifest.newOrder.size()) {
        const TTreeEntry& e = m_manifest.entries[m_manifest.newOrder[m_nextStreamFile++]];
        TFd fd(createFile(e, O_WRONLY));
        if (!fd.isOpen()) return failStream("create new file failed", errno, "open", e);
        // No byte will ever arrive for an empty file, so it is finished on the spot with the
        // digest of no data. With sizes 0, 5, 0 the first call completes the first file and opens
        // the second.
        if (e.size == 0) {
            try {
                finishFile(e, fd.get(), TDigest128Hasher());
            } catch (const TOperationError& error) {
                return failStream(error);
            }
            continue;
        }
        m_current = &e;
        m_currentFd = std::move(fd);
        m_currentLeft = e.size;
        m_currentHasher = TDigest128Hasher();
        return true;
    }
    return false;
}

bool TNewTreeWriter::flushStreamBuffer() {
    // With nothing buffered there may be no open file either, so this returns before touching
    // m_current or m_currentFd.
    if (m_buffer.empty()) return true;
    if (!_writeAll(m_currentFd.get(), m_buffer.data(), m_buffer.size()))
        return failStream("write new file failed", errno, "write", *m_current);
    m_buffer.clear();
    return true;
}

// Cuts the incoming bytes at file boundaries. For files of 3 and 4 bytes, a write of 5 completes
// the first with 3 and leaves the second open with 2 bytes still to come.
bool TNewTreeWriter::writeStream(const kavren_byte* data, size_t size) {
    if (kavren_TCallControl_isCanceled(m_control)) return false;
    while (size > 0) {
        // Also ends the write when the stream holds more bytes than the manifest's files; no
        // failure is recorded in that case.
        if (!m_current && !openNextStreamFile()) return false;
        const size_t n = (size_t)std::min<uint64_t>(m_currentLeft, size);
        m_currentHasher.update(data, n);
        // Keeps the bytes in order: a piece large enough to be written directly always pushes the
        // sum over the limit if anything is buffered, so the older bytes go out first. 200 KiB
        // buffered and 100 KiB arriving also flushes.
        if (m_buffer.size() + n > kStreamBufferSize && !flushStreamBuffer()) return false;
        if (n >= kStreamBufferSize) {
            if (!_writeAll(m_currentFd.get(), data, n))
                return failStream("write new file failed", errno, "write", *m_current);
        } else {
            m_buffer.insert(m_buffer.end(), data, data + n);
        }
        data += n;
        size -= n;
        m_currentLeft -= n;
        reportWritten(n);
        if (m_currentLeft > 0) continue;
        // The buffer must be empty before the file is closed, or its bytes would end up in the
        // next file.
        if (!flushStreamBuffer()) return false;
        try {
            finishFile(*m_current, m_currentFd.get(), m_currentHasher);
        } catch (const TOperationError& error) {
            return failStream(error);
        }
        m_currentFd.reset();
        m_current = nullptr;
    }
    return true;
}

kavren_BOOL TNewTreeWriter::_write(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                                   const kavren_byte* data, const kavren_byte* data_end) {
    TNewTreeWriter* self = ((const TStreamOutput*)stream->streamHandle)->writer;
    // The output is strictly sequential, since hashing and file boundaries both depend on order. A
    // write that skips ahead or goes back is refused.
    if (writeToPos != self->m_streamWritten) return kavren_FALSE;
    const size_t size = (size_t)(data_end - data);
    if (!self->writeStream(data, size)) return kavren_FALSE;
    self->m_streamWritten += size;
    return kavren_TRUE;
}

void TNewTreeWriter::finishStream() {
    // Empty files after the last byte of the stream.
    while (!m_current && openNextStreamFile()) {
    }
    // Comes before the completeness check, so that a failed system call is not reported as a
    // corrupt diff.
    throwIfStreamFailed();
    // A current file left over means that the stream was too short: 7 bytes for a declared 10
    // leave it open with 3 missing.
    if (m_current || m_nextStreamFile != m_manifest.newOrder.size())
        throw codedError("the content diff does not make the new files the manifest declares.",
                         errorCode::kCorruptDiff);
}

// ---- links, digests, modes

void TNewTreeWriter::makeLinks() {
    // Needs every linked file in place. A hard link shares its file's data and mode, so it gets
    // neither a digest nor a mode of its own.
    for (const TTreeEntry& e : m_manifest.entries) {
        if (e.kind != kTreeKindHardLink) continue;
        mordu_throwIfCanceled(m_control);
        std::string_view fromName, toName;
        TFd fromParent(openParentBeneath(m_rootFd, m_manifest.path(m_manifest.entries[e.ref]), &fromName));
        TFd toParent(openParentBeneath(m_rootFd, m_manifest.path(e), &toName));
        if (!fromParent.isOpen() || !toParent.isOpen() ||
            linkat(fromParent.get(), std::string(fromName).c_str(), toParent.get(), std::string(toName).c_str(), 0) !=
                0)
            throwSystemError("create hard link failed", errno, "link", shown(e));
    }
    // Last: from here on nothing is created below the staging root.
    for (const TTreeEntry& e : m_manifest.entries) {
        if (e.kind != kTreeKindSymlink) continue;
        std::string_view name;
        TFd parent(openParentBeneath(m_rootFd, m_manifest.path(e), &name));
        if (!parent.isOpen() ||
            symlinkat(std::string(m_manifest.target(e)).c_str(), parent.get(), std::string(name).c_str()) != 0)
            throwSystemError("create symbolic link failed", errno, "symlink", shown(e));
    }
}

// The set digest decides; the sketch only serves to name a culprit. Files not yet written would
// take part with an empty digest, so this must follow all the file steps.
void TNewTreeWriter::checkDigests() const {
    const TTreeChecks& checks = m_manifest.checks;
    TDigestSet set;
    TTreeSketch found(checks.newSketch.capacity());
    std::vector<uint32_t> values;  // per file entry
    for (size_t i = 0; i < m_fileOrdinal.size(); ++i) {
        if (m_fileOrdinal[i] == kNoOrdinal) continue;
        const TDigest128& digest = m_digests[m_fileOrdinal[i]];
        set.add(digest);
        // The sketch value covers the path along with the content, so it can point to one file
        // even where several have the same bytes.
        values.push_back(treeSketchValue(treeNewFileDigest(m_manifest.path(m_manifest.entries[i]), digest)));
        found.toggle(values.back());
    }
    if (set.digest() == checks.newSetDigest) return;
    // Values present in both sketches cancel out. A single wrong file leaves two, the one found
    // and the one expected, and only the found one matches an entry below.
    found.merge(checks.newSketch);
    TTreeSketchDifference difference;
    // Decoding fails when more values differ than the sketch can hold; the error then names the
    // whole tree.
    if (difference.decode(found)) {
        for (size_t i = 0; i < m_fileOrdinal.size(); ++i) {
            if (m_fileOrdinal[i] == kNoOrdinal || !difference.holds(values[m_fileOrdinal[i]])) continue;
            const TTreeEntry& e = m_manifest.entries[i];
            throw _checksumMismatch(
                "the patched file '" + std::string(m_manifest.path(e)) + "' does not match the diff's digest",
                shown(e));
        }
    }
    throw _checksumMismatch("the patched tree does not match the diff's digest", m_shownRoot);
}

// Walks the entries backwards, the reverse of the order makeDirectories depends on, so children
// are reached while their parents still have mode 0700.
void TNewTreeWriter::setModes() {
    // Deepest first: a directory that takes away its owner's rights is set after what it holds.
    for (size_t i = m_manifest.entries.size(); i-- > 0;) {
        const TTreeEntry& e = m_manifest.entries[i];
        if (e.kind != kTreeKindDir) continue;
        TFd fd(openBeneath(m_rootFd, m_manifest.path(e), O_RDONLY | O_DIRECTORY));
        if (!fd.isOpen() || fchmod(fd.get(), e.mode) != 0)
            throwSystemError("set new directory mode failed", errno, "fchmod", shown(e));
    }
    if (fchmod(m_rootFd, m_manifest.rootMode) != 0)
        throwSystemError("set new directory mode failed", errno, "fchmod", m_shownRoot);
}

// Covers only what was written before the call, so it belongs after the last change to the tree.
void TNewTreeWriter::sync() {
#ifdef __linux__
    // One call for the whole tree; the file systems that cannot sync have nothing to wait for.
    if (syncfs(m_rootFd) != 0 && errno != EINVAL && errno != EOPNOTSUPP)
        throwSystemError("sync new tree failed", errno, "syncfs", m_shownRoot);
#endif
}

}  // namespace vorlix
