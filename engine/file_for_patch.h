// file_for_patch.h: input and output streams over files (buffered file streams with 64-bit offsets),
// and a few path utilities of the same family. The streams remember the file position so that
// sequential access costs no seeks, accept out-of-order writes only when asked to, and report a
// failing system call with one line on stderr while returning false to their caller. The first
// failure stays recorded in the record (its error number and the system call that failed), so
// that a caller which reports failures its own way can open the stream quiet.
#ifndef VORLIX_FILE_FOR_PATCH_H
#define VORLIX_FILE_FOR_PATCH_H

#include <cstdio>

#include "patch/patch_types.h"

// Streams over a file. Zero a record (the _init functions do) before its first open; opening a
// record that is already open is a programming error. Close is idempotent.
struct kavren_TFileStreamInput {
    kavren_TStreamInput base;     // streamHandle is this record; streamSize = file length - m_offset
    FILE* m_file;                 // null when closed
    kavren_StreamPos_t m_curPos;  // file position after the last access; kavren_kNullStreamPos if unknown
    kavren_StreamPos_t m_offset;  // file position of stream position 0
    int m_errorCode;              // first error number recorded; 0 when none
    const char* m_errorSyscall;   // the system call that failed with it; null when the stream refused itself
    kavren_BOOL isQuiet;          // set before open: failures are recorded without the stderr line
};

struct kavren_TFileStreamOutput {
    kavren_TStreamOutput base;  // streamHandle is this record; streamSize = the length limit
    FILE* m_file;
    kavren_StreamPos_t m_curPos;
    kavren_StreamPos_t m_offset;  // always 0
    int m_errorCode;
    const char* m_errorSyscall;
    kavren_BOOL isQuiet;
    kavren_BOOL isSeekableOutput;        // set by the user to allow writes away from the end of the last one
    kavren_BOOL isLastAccessRead;        // a read-back happened since the last write
    kavren_StreamPos_t m_writtenLength;  // highest end position written (after reopen: the file length)
    char* m_buffer;                      // the file stream's buffer, owned; null when the platform's default is used
};

void kavren_TFileStreamInput_init(kavren_TFileStreamInput* self);
// Opens an existing regular file or block device for binary reading. Any other kind of file is
// refused before it is read, and without waiting in the open: a directory with EISDIR, a FIFO,
// socket or character device with EINVAL.
kavren_BOOL kavren_TFileStreamInput_open(kavren_TFileStreamInput* self, const char* path);
// The same over a duplicate of the open descriptor fd, which the caller keeps; reads start at 0.
kavren_BOOL kavren_TFileStreamInput_openFd(kavren_TFileStreamInput* self, int fd);
// Makes stream position 0 lie offset bytes further into the file.
kavren_BOOL kavren_TFileStreamInput_setOffset(kavren_TFileStreamInput* self, kavren_StreamPos_t offset);
kavren_BOOL kavren_TFileStreamInput_close(kavren_TFileStreamInput* self);

void kavren_TFileStreamOutput_init(kavren_TFileStreamOutput* self);
// Creates or truncates the file; lengthLimit kavren_kNullStreamPos means no limit.
kavren_BOOL kavren_TFileStreamOutput_open(kavren_TFileStreamOutput* self, const char* path,
                                          kavren_StreamPos_t lengthLimit);
// The same over a duplicate of the open descriptor fd (for reading and writing), which the caller
// keeps; the file is truncated.
kavren_BOOL kavren_TFileStreamOutput_openFd(kavren_TFileStreamOutput* self, int fd, kavren_StreamPos_t lengthLimit);
// Opens an existing regular file without truncating it, positioned at its end; fails (closed) with
// EFBIG when the file is longer than lengthLimit.
kavren_BOOL kavren_TFileStreamOutput_reopen(kavren_TFileStreamOutput* self, const char* path,
                                            kavren_StreamPos_t lengthLimit);
// The same over a duplicate of the open descriptor fd, which the caller keeps.
kavren_BOOL kavren_TFileStreamOutput_reopenFd(kavren_TFileStreamOutput* self, int fd, kavren_StreamPos_t lengthLimit);
kavren_BOOL kavren_TFileStreamOutput_flush(kavren_TFileStreamOutput* self);
// Sets the file's length; m_writtenLength is left as it is.
kavren_BOOL kavren_TFileStreamOutput_truncate(kavren_TFileStreamOutput* self, kavren_StreamPos_t length);
kavren_BOOL kavren_TFileStreamOutput_close(kavren_TFileStreamOutput* self);

// The system's text for an error number, thread-safe; buf is used when the text must be built.
const char* kavren_errorText(int errorNumber, char* buf, size_t bufSize);

// Path utilities (not used by the module's operations). On failure they return false with errno
// set, and print nothing unless stated.
kavren_BOOL kavren_printPath_utf8(const char* path);        // to stdout, as "%s"
kavren_BOOL kavren_printStdErrPath_utf8(const char* path);  // to stderr, as "%s"

enum kavren_TPathType {
    kavren_kPathType_notExist = 0,
    kavren_kPathType_file = 1,  // a regular file or a block device; the size is known
    kavren_kPathType_dir = 2,
};
// Kind, size and mode of a path without a trailing separator; out_fileSize and out_st_mode may be
// null. Other kinds of file, and stat errors other than a missing path, fail.
kavren_BOOL _kavren_getPathStat_noEndDirSeparator(const char* path, kavren_TPathType* out_type,
                                                  kavren_StreamPos_t* out_fileSize, unsigned int* out_st_mode);
// Writes the first of path + "001.tmp" .. path + "999.tmp" that does not exist to out_tempPath.
kavren_BOOL kavren_getTempPathName(const char* path, char* out_tempPath, char* out_tempPath_end);
// Both drop one trailing '/' and refuse paths over 4095 bytes (ENAMETOOLONG).
kavren_BOOL kavren_renamePath(const char* oldPath, const char* newPath);
kavren_BOOL kavren_removeFile(const char* path);
kavren_BOOL kavren_getIsExecuteFile(const char* path);  // a regular file with the owner-execute bit
kavren_BOOL kavren_setIsExecuteFile(const char* path);  // adds execute for owner, group and others
kavren_BOOL kavren_getIsAtty(FILE* file);

#endif
