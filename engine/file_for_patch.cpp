// file_for_patch.cpp: file-backed input and output streams and the path utilities.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "file_for_patch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#ifdef __linux__
#include <linux/fs.h>  // BLKGETSIZE64
#endif

static_assert(sizeof(off_t) == 8, "file streams need 64-bit file offsets");

// Transfers go through the file stream's buffer in pieces of at most this size.
static const size_t kFileTransferChunkSize = (size_t)1 << 20;
// The buffer of an output file. The patchers write through caches of a few KiB, and with the
// platform's default buffer (one page) the kernel's cost per write call, not the copying, would
// bound how fast a large output can be written.
static const size_t kOutputBufferSize = (size_t)1 << 18;
// Longest path the rename and remove utilities accept, without the terminating 0.
static const size_t kMaxPathLength = 4095;

// Either form of strerror_r: the XSI one returns a status, the GNU one the text itself.
static inline const char* _strerrorText(int status, const char* buf) { return status == 0 ? buf : "Unknown error"; }
static inline const char* _strerrorText(const char* text, const char*) { return text; }

const char* kavren_errorText(int errorNumber, char* buf, size_t bufSize) {
    assert(buf && bufSize > 0);
    buf[0] = '\0';
    return _strerrorText(strerror_r(errorNumber, buf, bufSize), buf);
}

// Reports error number e, from the system call syscall (null: the stream's own check), of a stream
// record: the first one is recorded, and each distinct one gets a line on stderr unless the stream
// is quiet (0 and the recorded error print nothing). Always false.
template <class TFileStream>
static kavren_BOOL _fileError(TFileStream* self, int e, const char* syscall) {
    if (e == 0 || e == self->m_errorCode) return kavren_FALSE;
    if (self->m_errorCode == 0) {
        self->m_errorCode = e;
        self->m_errorSyscall = syscall;
    }
    if (!self->isQuiet) {
        char buf[256];
        fprintf(stderr, "call import system api error! errno: %d, errmsg: %s.\n", e,
                kavren_errorText(e, buf, sizeof(buf)));
    }
    errno = e;
    return kavren_FALSE;
}
// An error the stream detects itself; it becomes the system error number too.
template <class TFileStream>
static kavren_BOOL _streamError(TFileStream* self, int e) {
    errno = e;
    return _fileError(self, e, nullptr);
}
// Closes a file that failed to open completely and reports e of syscall.
template <class TFileStream>
static kavren_BOOL _closeAndFail(FILE* file, TFileStream* self, int e, const char* syscall) {
    fclose(file);
    return _fileError(self, e, syscall);
}

static bool _seekTo(FILE* file, kavren_StreamPos_t pos) {
    if (pos > (kavren_StreamPos_t)INT64_MAX) {  // beyond what a file offset holds
        errno = EFBIG;
        return false;
    }
    return fseeko(file, (off_t)pos, SEEK_SET) == 0;
}

// Reads and writes in pieces of at most kFileTransferChunkSize; false on the first short transfer.
// errno is cleared first so that a short read at the end of the file reports no stale error.
static bool _import_fileRead(FILE* file, kavren_byte* buf, kavren_byte* buf_end) {
    errno = 0;
    while (buf < buf_end) {
        size_t n = (size_t)(buf_end - buf);
        if (n > kFileTransferChunkSize) n = kFileTransferChunkSize;
        if (fread(buf, 1, n, file) != n) return false;
        buf += n;
    }
    return true;
}
static bool _import_fileWrite(FILE* file, const kavren_byte* data, const kavren_byte* data_end) {
    errno = 0;
    while (data < data_end) {
        size_t n = (size_t)(data_end - data);
        if (n > kFileTransferChunkSize) n = kFileTransferChunkSize;
        if (fwrite(data, 1, n, file) != n) return false;
        data += n;
    }
    return true;
}

// Closes a descriptor that could not become a stream and reports the error of syscall.
template <class TFileStream>
static kavren_BOOL _closeDescriptorAndFail(TFileStream* self, int fd, int e, const char* syscall) {
    close(fd);
    return _fileError(self, e, syscall);
}

// Opens path for mode's access without blocking (O_NONBLOCK: opening a FIFO or a terminal would
// wait for a peer), refuses anything but a regular file or a block device (a directory with EISDIR,
// other kinds with EINVAL) before a byte is read, and makes the descriptor blocking again. -1,
// reported, on failure.
template <class TFileStream>
static int _openInputDescriptor(TFileStream* self, const char* path, int accessMode) {
    const int fd = open(path, accessMode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        _fileError(self, errno, "open");
        return -1;
    }
    struct stat st;
    int e = 0;
    const char* syscall = nullptr;  // null: the stream's own refusal
    if (fstat(fd, &st) != 0) {
        e = errno;
        syscall = "fstat";
    } else if (S_ISDIR(st.st_mode)) {
        e = EISDIR;
        syscall = "open";
    } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        e = EINVAL;
    } else if (fcntl(fd, F_SETFL, accessMode) != 0) {
        e = errno;
        syscall = "fcntl";
    }
    if (e != 0) {
        _closeDescriptorAndFail(self, fd, e, syscall);
        return -1;
    }
    return fd;
}

// A new descriptor for the file of fd, which the caller keeps; -1, reported, on failure.
template <class TFileStream>
static int _duplicate(TFileStream* self, int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) _fileError(self, errno, "fcntl");
    return copy;
}

// A file stream over fd (owned from here on), its length measured by seeking to the end, where the
// file is left. Null, reported, on failure.
template <class TFileStream>
static FILE* _streamAtEnd(TFileStream* self, int fd, const char* mode, kavren_StreamPos_t* out_length) {
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, mode);
    if (!file) {
        _closeDescriptorAndFail(self, fd, errno, "open");
        return nullptr;
    }
    off_t length = -1;
    if (fseeko(file, 0, SEEK_END) != 0 || (length = ftello(file)) < 0) {
        _closeAndFail(file, self, errno, "lseek");
        return nullptr;
    }
    *out_length = (kavren_StreamPos_t)length;
    return file;
}

template <class TFileStream>
static kavren_BOOL _closeFile(TFileStream* self) {
    if (!self->m_file) return kavren_TRUE;
    FILE* f = self->m_file;
    self->m_file = nullptr;
    if (fclose(f) != 0) return _fileError(self, errno, "close");
    return kavren_TRUE;
}

// The read shared by the input stream and the output's read-back; both records name their fields
// alike.
template <class TFileStream>
static kavren_BOOL _readAt(TFileStream* self, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                           kavren_byte* out_data_end) {
    const kavren_StreamPos_t length = (kavren_StreamPos_t)(out_data_end - out_data);
    if (length == 0) return kavren_TRUE;
    if (length > self->base.streamSize || readFromPos > self->base.streamSize - length)
        return _streamError(self, EFBIG);
    const kavren_StreamPos_t pos = readFromPos + self->m_offset;
    if (pos != self->m_curPos && !_seekTo(self->m_file, pos)) {
        self->m_curPos = kavren_kNullStreamPos;
        return _fileError(self, errno, "lseek");
    }
    if (!_import_fileRead(self->m_file, out_data, out_data_end)) {
        self->m_curPos = kavren_kNullStreamPos;
        return _fileError(self, errno, "read");
    }
    self->m_curPos = pos + length;
    return kavren_TRUE;
}

static kavren_BOOL _TFileStreamInput_read_file(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                               kavren_byte* out_data, kavren_byte* out_data_end) {
    return _readAt((kavren_TFileStreamInput*)stream->streamHandle, readFromPos, out_data, out_data_end);
}

void kavren_TFileStreamInput_init(kavren_TFileStreamInput* self) { *self = kavren_TFileStreamInput{}; }

// Clears a record for a new open; whether it is quiet is the user's choice and stays.
template <class TFileStream>
static void _reinit(TFileStream* self) {
    const kavren_BOOL isQuiet = self->isQuiet;
    *self = TFileStream{};
    self->isQuiet = isQuiet;
}

// Fills the input record with a stream over fd (owned from here on), positioned at 0.
static kavren_BOOL _TFileStreamInput_openDescriptor(kavren_TFileStreamInput* self, int fd) {
    kavren_StreamPos_t length = 0;
    FILE* file = _streamAtEnd(self, fd, "rb", &length);
    if (!file) return kavren_FALSE;
    if (!_seekTo(file, 0)) return _closeAndFail(file, self, errno, "lseek");
    self->base.streamHandle = self;
    self->base.streamSize = length;
    self->base.read = _TFileStreamInput_read_file;
    self->m_file = file;
    return kavren_TRUE;
}

kavren_BOOL kavren_TFileStreamInput_open(kavren_TFileStreamInput* self, const char* path) {
    assert(self->m_file == nullptr);
    _reinit(self);
    return _TFileStreamInput_openDescriptor(self, _openInputDescriptor(self, path, O_RDONLY));
}

kavren_BOOL kavren_TFileStreamInput_openFd(kavren_TFileStreamInput* self, int fd) {
    assert(self->m_file == nullptr);
    _reinit(self);
    return _TFileStreamInput_openDescriptor(self, _duplicate(self, fd));
}

kavren_BOOL kavren_TFileStreamInput_setOffset(kavren_TFileStreamInput* self, kavren_StreamPos_t offset) {
    if (offset > self->base.streamSize) return _streamError(self, EFBIG);
    self->m_offset += offset;
    self->base.streamSize -= offset;
    return kavren_TRUE;
}

kavren_BOOL kavren_TFileStreamInput_close(kavren_TFileStreamInput* self) { return _closeFile(self); }

static kavren_BOOL _TFileStreamOutput_read_writed(const kavren_TStreamOutput* stream, kavren_StreamPos_t readFromPos,
                                                  kavren_byte* out_data, kavren_byte* out_data_end) {
    kavren_TFileStreamOutput* self = (kavren_TFileStreamOutput*)stream->streamHandle;
    if (!self->isLastAccessRead) {
        // The written bytes must reach the file before they are read through the same buffer.
        if (fflush(self->m_file) != 0) {
            self->m_curPos = kavren_kNullStreamPos;
            return _fileError(self, errno, "write");
        }
        self->isLastAccessRead = kavren_TRUE;
        self->m_curPos = kavren_kNullStreamPos;
    }
    return _readAt(self, readFromPos, out_data, out_data_end);
}

static kavren_BOOL _TFileStreamOutput_write_file(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                                                 const kavren_byte* data, const kavren_byte* data_end) {
    kavren_TFileStreamOutput* self = (kavren_TFileStreamOutput*)stream->streamHandle;
    assert(self->m_offset == 0);
    const kavren_StreamPos_t length = (kavren_StreamPos_t)(data_end - data);
    if (length == 0) return kavren_TRUE;
    if (length > self->base.streamSize || writeToPos > self->base.streamSize - length) return _streamError(self, EFBIG);
    if (self->isLastAccessRead) {  // after reading, the write position is not known
        self->isLastAccessRead = kavren_FALSE;
        self->m_curPos = kavren_kNullStreamPos;
    }
    if (writeToPos != self->m_curPos) {
        if (!self->isSeekableOutput) return _streamError(self, ERANGE);
        if (fflush(self->m_file) != 0) {
            self->m_curPos = kavren_kNullStreamPos;
            return _fileError(self, errno, "write");
        }
        if (!_seekTo(self->m_file, writeToPos)) {
            self->m_curPos = kavren_kNullStreamPos;
            return _fileError(self, errno, "lseek");
        }
        self->m_curPos = writeToPos;
    }
    if (!_import_fileWrite(self->m_file, data, data_end)) {
        self->m_curPos = kavren_kNullStreamPos;
        return _fileError(self, errno, "write");
    }
    self->m_curPos = writeToPos + length;
    if (self->m_writtenLength < self->m_curPos) self->m_writtenLength = self->m_curPos;
    return kavren_TRUE;
}

void kavren_TFileStreamOutput_init(kavren_TFileStreamOutput* self) { *self = kavren_TFileStreamOutput{}; }

// Gives a freshly opened file the larger output buffer, kept in the record until close. Without
// the memory the file keeps the platform's buffer: slower, not wrong.
static void _TFileStreamOutput_setBuffer(kavren_TFileStreamOutput* self, FILE* file) {
    char* buffer = (char*)malloc(kOutputBufferSize);
    if (!buffer) return;
    if (setvbuf(file, buffer, _IOFBF, kOutputBufferSize) != 0) {
        free(buffer);
        return;
    }
    self->m_buffer = buffer;
}

static void _TFileStreamOutput_fill(kavren_TFileStreamOutput* self, FILE* file, kavren_StreamPos_t lengthLimit,
                                    kavren_StreamPos_t length) {
    self->base.streamHandle = self;
    self->base.streamSize = lengthLimit;
    self->base.read_writed = _TFileStreamOutput_read_writed;
    self->base.write = _TFileStreamOutput_write_file;
    self->m_file = file;
    self->m_curPos = length;
    self->m_writtenLength = length;
}

// Fills the output record with a stream over fd (owned from here on), cut to length 0.
static kavren_BOOL _TFileStreamOutput_openDescriptor(kavren_TFileStreamOutput* self, int fd,
                                                     kavren_StreamPos_t lengthLimit) {
    if (fd < 0) return kavren_FALSE;
    if (ftruncate(fd, 0) != 0) return _closeDescriptorAndFail(self, fd, errno, "ftruncate");
    if (lseek(fd, 0, SEEK_SET) != 0) return _closeDescriptorAndFail(self, fd, errno, "lseek");
    FILE* file = fdopen(fd, "wb+");
    if (!file) return _closeDescriptorAndFail(self, fd, errno, "open");
    _TFileStreamOutput_setBuffer(self, file);
    _TFileStreamOutput_fill(self, file, lengthLimit, 0);
    return kavren_TRUE;
}

kavren_BOOL kavren_TFileStreamOutput_open(kavren_TFileStreamOutput* self, const char* path,
                                          kavren_StreamPos_t lengthLimit) {
    assert(self->m_file == nullptr);
    _reinit(self);
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return _fileError(self, errno, "open");
    return _TFileStreamOutput_openDescriptor(self, fd, lengthLimit);
}

kavren_BOOL kavren_TFileStreamOutput_openFd(kavren_TFileStreamOutput* self, int fd, kavren_StreamPos_t lengthLimit) {
    assert(self->m_file == nullptr);
    _reinit(self);
    return _TFileStreamOutput_openDescriptor(self, _duplicate(self, fd), lengthLimit);
}

// Fills the output record with a stream over fd (owned from here on), positioned at its end.
static kavren_BOOL _TFileStreamOutput_reopenDescriptor(kavren_TFileStreamOutput* self, int fd,
                                                       kavren_StreamPos_t lengthLimit) {
    kavren_StreamPos_t length = 0;
    FILE* file = _streamAtEnd(self, fd, "rb+", &length);
    if (!file) return kavren_FALSE;
    if (length > lengthLimit) return _closeAndFail(file, self, EFBIG, nullptr);
    _TFileStreamOutput_fill(self, file, lengthLimit, length);
    return kavren_TRUE;
}

kavren_BOOL kavren_TFileStreamOutput_reopen(kavren_TFileStreamOutput* self, const char* path,
                                            kavren_StreamPos_t lengthLimit) {
    assert(self->m_file == nullptr);
    _reinit(self);
    return _TFileStreamOutput_reopenDescriptor(self, _openInputDescriptor(self, path, O_RDWR), lengthLimit);
}

kavren_BOOL kavren_TFileStreamOutput_reopenFd(kavren_TFileStreamOutput* self, int fd, kavren_StreamPos_t lengthLimit) {
    assert(self->m_file == nullptr);
    _reinit(self);
    return _TFileStreamOutput_reopenDescriptor(self, _duplicate(self, fd), lengthLimit);
}

kavren_BOOL kavren_TFileStreamOutput_flush(kavren_TFileStreamOutput* self) {
    // fflush(NULL) would flush every stream of the process and succeed.
    if (!self->m_file) return _streamError(self, EBADF);
    if (fflush(self->m_file) != 0) return _fileError(self, errno, "write");
    return kavren_TRUE;
}

kavren_BOOL kavren_TFileStreamOutput_truncate(kavren_TFileStreamOutput* self, kavren_StreamPos_t length) {
    // Bytes still in the buffer would otherwise land after the cut and lengthen the file again.
    if (!kavren_TFileStreamOutput_flush(self)) return kavren_FALSE;
    if (length > (kavren_StreamPos_t)INT64_MAX) return _streamError(self, EFBIG);
    if (ftruncate(fileno(self->m_file), (off_t)length) != 0) return _fileError(self, errno, "ftruncate");
    return kavren_TRUE;
}

kavren_BOOL kavren_TFileStreamOutput_close(kavren_TFileStreamOutput* self) {
    // What the buffer still holds is written first, so that a failure to write it is the write's.
    const kavren_BOOL isFlushed = !self->m_file || fflush(self->m_file) == 0 || _fileError(self, errno, "write");
    const kavren_BOOL result = _closeFile(self) && isFlushed;
    free(self->m_buffer);  // only now: fclose writes out what the buffer still holds
    self->m_buffer = nullptr;
    return result;
}

kavren_BOOL kavren_printPath_utf8(const char* path) { return fprintf(stdout, "%s", path) >= 0; }
kavren_BOOL kavren_printStdErrPath_utf8(const char* path) { return fprintf(stderr, "%s", path) >= 0; }

// Prints line to stderr and fails, keeping the errno of the call that failed.
static bool _failWithLine(const char* line) {
    const int e = errno;
    fprintf(stderr, "%s\n", line);
    errno = e;
    return false;
}

static bool _get_block_dev_size(const char* path, kavren_StreamPos_t* out_size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return _failWithLine("_get_block_dev_size() open");
    uint64_t size = 0;
#ifdef BLKGETSIZE64
    const bool isOk = ioctl(fd, BLKGETSIZE64, &size) == 0;
#else
    errno = ENOTSUP;
    const bool isOk = false;
#endif
    const int e = errno;
    close(fd);
    errno = e;
    if (!isOk) return _failWithLine("_get_block_dev_size() ioctl");
    *out_size = size;
    return true;
}

kavren_BOOL _kavren_getPathStat_noEndDirSeparator(const char* path, kavren_TPathType* out_type,
                                                  kavren_StreamPos_t* out_fileSize, unsigned int* out_st_mode) {
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) return kavren_FALSE;
        *out_type = kavren_kPathType_notExist;
        return kavren_TRUE;
    }
    kavren_StreamPos_t size = 0;
    if (S_ISREG(st.st_mode)) {
        *out_type = kavren_kPathType_file;
        size = (kavren_StreamPos_t)st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
        *out_type = kavren_kPathType_dir;
    } else if (S_ISBLK(st.st_mode)) {
        if (!_get_block_dev_size(path, &size)) return kavren_FALSE;
        *out_type = kavren_kPathType_file;
    } else {
        errno = EINVAL;
        return kavren_FALSE;
    }
    if (out_fileSize) *out_fileSize = size;
    if (out_st_mode) *out_st_mode = (unsigned int)st.st_mode;
    return kavren_TRUE;
}

kavren_BOOL kavren_getTempPathName(const char* path, char* out_tempPath, char* out_tempPath_end) {
    const size_t room = (size_t)(out_tempPath_end - out_tempPath);
    for (int number = 1; number <= 999; ++number) {
        const int n = snprintf(out_tempPath, room, "%s%03d.tmp", path, number);
        if (n < 0 || (size_t)n >= room) {
            errno = ENAMETOOLONG;
            return kavren_FALSE;
        }
        kavren_TPathType type;
        if (!_kavren_getPathStat_noEndDirSeparator(out_tempPath, &type, nullptr, nullptr)) return kavren_FALSE;
        if (type == kavren_kPathType_notExist) return kavren_TRUE;
    }
    errno = EEXIST;
    return kavren_FALSE;
}

// Copies path into buf (kMaxPathLength + 1 bytes) without one trailing '/'; "/" itself stays.
static bool _pathWithoutEndSeparator(const char* path, char* buf) {
    size_t length = strlen(path);
    if (length > kMaxPathLength) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (length > 1 && path[length - 1] == '/') --length;
    memcpy(buf, path, length);
    buf[length] = '\0';
    return true;
}

kavren_BOOL kavren_renamePath(const char* oldPath, const char* newPath) {
    char oldBuf[kMaxPathLength + 1];
    char newBuf[kMaxPathLength + 1];
    if (!_pathWithoutEndSeparator(oldPath, oldBuf) || !_pathWithoutEndSeparator(newPath, newBuf)) return kavren_FALSE;
    return rename(oldBuf, newBuf) == 0;
}

kavren_BOOL kavren_removeFile(const char* path) {
    char buf[kMaxPathLength + 1];
    if (!_pathWithoutEndSeparator(path, buf)) return kavren_FALSE;
    return remove(buf) == 0;
}

kavren_BOOL kavren_getIsExecuteFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

kavren_BOOL kavren_setIsExecuteFile(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return kavren_FALSE;
    return chmod(path, (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH) == 0;
}

kavren_BOOL kavren_getIsAtty(FILE* file) { return isatty(fileno(file)) == 1; }
