// diff_operations.cpp: the four diff operations. Each builds an LZMA2 compressor, writes the diff,
// removes the type name from a single compressed diff whose payload ended up stored, verifies the
// diff by patching it again, and only then hands it out; file outputs are committed by rename.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "checksum/trailer_writer.h"
#include "compress_plugin_demo.h"
#include "decompress_plugin_demo.h"
#include "diff/check_diff.h"
#include "diff/check_while_writing.h"
#include "diff/diff.h"
#include "diff_settings.h"
#include "file_for_patch.h"
#include "mem_buf.h"
#include "operation_files.h"
#include "operation_frame.h"
#include "operations.h"
#include "patch/patch.h"
#include "patch/streams.h"
#include "temp_output_file.h"

namespace vorlix {
namespace {

constexpr kavren_StreamPos_t kDefaultWindowSize = 2097152;
constexpr kavren_StreamPos_t kMinWindowSize = 64;
constexpr kavren_StreamPos_t kMinBigCoverLength = 16384;
constexpr size_t kSecondMethodBlockSize = 1024;  // read only by a base-cover method not offered
// Window selection cuts the new data into segments of a 64th of the window, each costing about
// 200 bytes of selection state; past this many, longer segments are used (up to the window size),
// and a window too small even for that is refused instead of exhausting memory.
constexpr kavren_StreamPos_t kMaxWindowSegments = (kavren_StreamPos_t)1 << 20;

constexpr size_t kSinglePrefixLength = sizeof(kavren_kSingleCompressedDiffPrefix) - 1;

// The length of the type name to cut out of a single compressed diff of size diffSize whose header
// is info and whose first bytes are head, or 0 when the header keeps its name (the payload is
// compressed, or there is no name).
size_t storedTypeNameLength(const kavren_singleCompressedDiffInfo& info, const kavren_byte* head,
                            kavren_StreamPos_t diffSize) {
    if (info.compressedSize != 0 || info.compressType[0] == '\0') return 0;
    const size_t length = strlen(info.compressType);
    if (diffSize < length + kSinglePrefixLength + 1 ||
        memcmp(head, kavren_kSingleCompressedDiffPrefix, kSinglePrefixLength) != 0)
        throw codedError("single diff header layout error.", errorCode::kInternal);
    return length;
}

// The segment size for window selection: 0 (a 64th of the window) unless the new data is too large
// for that many segments.
kavren_StreamPos_t windowSegmentSize(kavren_StreamPos_t oldWindowSize, kavren_StreamPos_t newDataSize) {
    const kavren_StreamPos_t minSegmentSize = newDataSize / kMaxWindowSegments + 1;
    if (minSegmentSize <= oldWindowSize / 64) return 0;
    if (minSegmentSize > oldWindowSize)
        throw codedError("windowSize is too small for the new file: it must be at least " +
                             std::to_string(minSegmentSize) + " bytes.",
                         errorCode::kInvalidOption);
    return minSegmentSize;
}

}  // namespace

TDiffThreads checkThreads(uint64_t compressionThreads, uint64_t threads) {
    if (compressionThreads != 1 && compressionThreads != 2)
        throw codedError("compressionThreads must be 1 or 2.", errorCode::kInvalidOption);
    if (threads < 1 || threads > maxThreadCount())
        throw codedError("threads must be from 1 to " + std::to_string(maxThreadCount()) + ".",
                         errorCode::kInvalidOption);
    return TDiffThreads{std::max((size_t)compressionThreads, (size_t)threads), (size_t)threads};
}

mordu_TMTSets_s matcherThreads(const TDiffThreads& threads) {
    return mordu_TMTSets_s{threads.work, threads.work, 0, 0, 0};
}

void stripStoredTypeName(std::vector<unsigned char>& diff) {
    kavren_TStreamInput stream;
    mem_as_hStreamInput(&stream, diff.data(), diff.data() + diff.size());
    kavren_singleCompressedDiffInfo info;
    if (!getSingleCompressedDiffInfo(&info, &stream, 0))
        throw codedError("getSingleCompressedDiffInfo_mem() failed, invalid diff data!", errorCode::kInternal);
    const size_t length = storedTypeNameLength(info, diff.data(), diff.size());
    const auto nameBegin = diff.begin() + kSinglePrefixLength;
    diff.erase(nameBegin, nameBegin + length);
}

void checkWindowSize(uint64_t windowSize) {
    if (windowSize != 0 && windowSize < kMinWindowSize)
        throw codedError("windowSize must be 0 (the default) or at least 64.", errorCode::kInvalidOption);
}

void writeWindowDiff(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                     const kavren_TStreamOutput* out, const mordu_TCompress* compressPlugin,
                     kavren_StreamPos_t oldWindowSize, const mordu_TMTSets_s* settings, kavren_TCallControl* control) {
    create_single_compressed_diff_window(newData, oldData, out, compressPlugin, kPatchStepMemSize, oldWindowSize,
                                         windowSegmentSize(oldWindowSize, newData->streamSize), kMinBigCoverLength,
                                         kMatchBlockSize, kSecondMethodBlockSize, kMinCoverScore, false, settings, true,
                                         control);
}

namespace {

// With several threads a single compressed diff is verified beside its writing (see
// check_while_writing.h): the verifier thread reads newData and oldData, which must not be the
// streams the writer reads unless they are memory. Null when the call has one thread or no thread
// can be started; the diff is then verified after the writing.
std::unique_ptr<TCheckWhileWriting> checkWhileWriting(const TDiffThreads& threads, const kavren_TStreamOutput* out_diff,
                                                      const kavren_TStreamInput* newData,
                                                      const kavren_TStreamInput* oldData, bool checksum,
                                                      kavren_TCallControl* control) {
    if (threads.work <= 1) return nullptr;
    try {
        return std::unique_ptr<TCheckWhileWriting>(
            new TCheckWhileWriting(out_diff, newData, oldData, lzma2DecompressPlugin_forVerify(), checksum, control));
    } catch (const std::system_error&) {
        return nullptr;
    }
}

// The trailer of the new and old data, which are read whole: a cancellation stops the reading.
void makeChecksumTrailer(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                         kavren_TCallControl* control, kavren_byte out_trailer[kChecksumTrailerSize]) {
    kavren_TWatchedStreamInput watchedNew, watchedOld;
    make_checksum_trailer(kavren_TWatchedStreamInput_init(&watchedNew, newData, control, 0, 0),
                          kavren_TWatchedStreamInput_init(&watchedOld, oldData, control, 0, 0), out_trailer);
}

// Memory form: the trailer goes after the diff's payload.
void appendChecksumTrailer(std::vector<unsigned char>& diff, const kavren_TStreamInput* newData,
                           const kavren_TStreamInput* oldData, kavren_TCallControl* control) {
    kavren_byte trailer[kChecksumTrailerSize];
    makeChecksumTrailer(newData, oldData, control, trailer);
    diff.insert(diff.end(), trailer, trailer + kChecksumTrailerSize);
}

// File form, at the end of a diff output that is still open: a type name removed later moves the
// trailer down with the payload.
void appendChecksumTrailer(kavren_TFileStreamOutput* diff, const kavren_TStreamInput* newData,
                           const kavren_TStreamInput* oldData, kavren_TCallControl* control) {
    kavren_byte trailer[kChecksumTrailerSize];
    makeChecksumTrailer(newData, oldData, control, trailer);
    if (!diff->base.write(&diff->base, diff->m_writtenLength, trailer, trailer + kChecksumTrailerSize))
        throw codedError("write checksum trailer failed.", errorCode::kIo);
}

// Closes a file output when it goes out of scope (after a failure), ignoring the result.
struct TOutputCloser {
    kavren_TFileStreamOutput* stream;
    ~TOutputCloser() { kavren_TFileStreamOutput_close(stream); }
};

// Reads the header of the diff file at path, open at fd; head receives its first headSize bytes.
kavren_singleCompressedDiffInfo readSingleDiffHeader(int fd, const char* path, kavren_byte* head, size_t headSize,
                                                     kavren_StreamPos_t* out_diffSize) {
    kavren_TFileStreamInput diff;
    kavren_TFileStreamInput_init(&diff);
    openInputDescriptor(&diff, fd, path, "open diff file for read failed.");
    const auto fail = [&diff, path](const char* message) {
        kavren_TFileStreamInput_close(&diff);
        throw TOperationError(message, fileFailureDetails(fileFailure(diff, path), errorCode::kInternal));
    };
    kavren_singleCompressedDiffInfo info;
    if (diff.base.streamSize < headSize || !diff.base.read(&diff.base, 0, head, head + headSize))
        fail("single diff header layout error.");
    if (!getSingleCompressedDiffInfo(&info, &diff.base, 0))
        fail("getSingleCompressedDiffInfo() failed, invalid diff data!");
    *out_diffSize = diff.base.streamSize;
    if (!kavren_TFileStreamInput_close(&diff)) fail("close diff file failed.");
    return info;
}

// File form, on the diff file at path, open at fd: moves everything after the type name down over
// it and truncates the file.
void stripStoredTypeName(int fd, const char* path) {
    kavren_byte head[kSinglePrefixLength];
    kavren_StreamPos_t diffSize = 0;
    const kavren_singleCompressedDiffInfo info = readSingleDiffHeader(fd, path, head, sizeof(head), &diffSize);
    const size_t length = storedTypeNameLength(info, head, diffSize);
    if (length == 0) return;

    kavren_TFileStreamOutput file;
    kavren_TFileStreamOutput_init(&file);
    reopenOutputDescriptor(&file, fd, path, "open diff file for rewrite failed.");
    TOutputCloser closer{&file};
    const auto fail = [&file, path](const char* message) {
        throw TOperationError(message, fileFailureDetails(fileFailure(file, path), errorCode::kIo));
    };
    file.isSeekableOutput = kavren_TRUE;
    std::vector<kavren_byte> buf(65536);
    kavren_StreamPos_t readPos = kSinglePrefixLength + length;
    kavren_StreamPos_t writePos = kSinglePrefixLength;
    while (readPos < diffSize) {
        const size_t n = (size_t)std::min<kavren_StreamPos_t>(buf.size(), diffSize - readPos);
        if (!file.base.read_writed(&file.base, readPos, buf.data(), buf.data() + n))
            fail("read diff file for rewrite failed.");
        if (!file.base.write(&file.base, writePos, buf.data(), buf.data() + n)) fail("rewrite diff file failed.");
        readPos += n;
        writePos += n;
    }
    if (!kavren_TFileStreamOutput_flush(&file)) fail("flush diff file failed.");
    if (!kavren_TFileStreamOutput_truncate(&file, diffSize - length)) fail("truncate diff file failed.");
    if (!kavren_TFileStreamOutput_close(&file)) fail("close diff file failed.");
}

// The streams of a file diff operation. Whatever is still open when the operation leaves, on
// success or by an error, is closed in the order diff input, diff output, new file, old file (the
// second readers of the verification beside the writing first).
struct TDiffFiles {
    TDiffFiles() {
        for (kavren_TFileStreamInput* file : {&oldFile, &newFile, &diffIn, &oldForCheck, &newForCheck})
            kavren_TFileStreamInput_init(file);
        kavren_TFileStreamOutput_init(&diffOut);
    }
    ~TDiffFiles() {
        kavren_TFileStreamInput_close(&newForCheck);
        kavren_TFileStreamInput_close(&oldForCheck);
        kavren_TFileStreamInput_close(&diffIn);
        kavren_TFileStreamOutput_close(&diffOut);
        kavren_TFileStreamInput_close(&newFile);
        kavren_TFileStreamInput_close(&oldFile);
    }
    kavren_TFileStreamInput oldFile, newFile, diffIn, oldForCheck, newForCheck;
    kavren_TFileStreamOutput diffOut;
};

// Opens path a second time into second, for a reader on another thread; false (second closed) unless
// it is the very file first has open.
bool openSameFile(kavren_TFileStreamInput* second, const kavren_TFileStreamInput& first, const char* path) {
    second->isQuiet = kavren_TRUE;  // a file that cannot be opened again only costs the overlap
    if (!kavren_TFileStreamInput_open(second, path)) return false;
    struct stat a, b;
    const bool isSame = fstat(fileno(first.m_file), &a) == 0 && fstat(fileno(second->m_file), &b) == 0 &&
                        a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
                        second->base.streamSize == first.base.streamSize;
    if (!isSame) kavren_TFileStreamInput_close(second);
    return isSame;
}

// The verification beside the writing of a file diff, on readers of its own of both files.
std::unique_ptr<TCheckWhileWriting> checkFileWhileWriting(const TDiffThreads& threads, TDiffFiles& files,
                                                          const char* oldPath, const char* newPath, bool checksum,
                                                          kavren_TCallControl* control) {
    if (threads.work <= 1 || !openSameFile(&files.oldForCheck, files.oldFile, oldPath) ||
        !openSameFile(&files.newForCheck, files.newFile, newPath))
        return nullptr;
    return checkWhileWriting(threads, &files.diffOut.base, &files.newForCheck.base, &files.oldForCheck.base, checksum,
                             control);
}

// What differs between the file diff operations: how the diff is written and how it is checked.
struct TFileDiffFormat {
    bool isSingleCompressed;  // the single compressed format, whose stored payload drops its type name
    const char* checkFailedMessage;
    bool (*check)(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                  const kavren_TStreamInput* diff, kavren_TCallControl* control);
};

bool checkSingle(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                 const kavren_TStreamInput* diff, kavren_TCallControl* control) {
    return check_single_compressed_diff(newData, oldData, diff, lzma2DecompressPlugin_forVerify(), 1, control);
}
bool checkCompressed(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                     const kavren_TStreamInput* diff, kavren_TCallControl* control) {
    return check_compressed_diff(newData, oldData, diff, lzma2DecompressPlugin_forVerify(), control);
}

const TFileDiffFormat kSingleFormat = {true, "check_single_compressed_diff() failed, diff code error!", checkSingle};
const TFileDiffFormat kCompressedFormat = {false, "check_compressed_diff() failed, diff code error!", checkCompressed};

void checkPaths(const char* oldPath, const char* newPath, const char* outDiffPath) {
    if (!oldPath || !newPath || !outDiffPath) throw codedError("Invalid file path.", errorCode::kInvalidPath);
}

// The passes of a diff: indexing the old data, then matching, encoding and verifying the new data;
// the window matcher matches twice (digests, then windows).
uint64_t diffProgressTotal(uint64_t oldSize, uint64_t newSize, unsigned matchingPasses) {
    return oldSize + (matchingPasses + 2) * newSize;
}

// The frame every file diff operation shares, once the operation has checked its arguments; write is
// called with the new stream first. The diff is written, tidied and read back for the verification
// through the temporary file's descriptor.
template <class Writer>
void diffFiles(const char* oldPath, const char* newPath, const char* outDiffPath, const TDiffThreads& threads,
               bool checksum, const TFileDiffFormat& format, unsigned matchingPasses, kavren_TCallControl* control,
               TempOutputFile* out_unpublished, Writer write) {
    const TOperationCompressor compressor(threads, control);
    TempOutputFile temp;  // declared before the streams, so they are closed before it removes the file
    TDiffFiles files;
    try {
        openInputFile(&files.oldFile, oldPath, "open old file failed.");
        openInputFile(&files.newFile, newPath, "open new file failed.");
        kavren_TCallControl_setTotal(
            control, diffProgressTotal(files.oldFile.base.streamSize, files.newFile.base.streamSize, matchingPasses));
        temp.create(outDiffPath);
        if (!temp.isCreated()) throw codedError("temp output file not created.", errorCode::kInternal);
        openOutputDescriptor(&files.diffOut, temp.fd(), kavren_kNullStreamPos, temp.path().c_str(),
                             "open diff file for write failed.");
        files.diffOut.isSeekableOutput = kavren_TRUE;  // the writers go back to fill in sizes
        const std::unique_ptr<TCheckWhileWriting> checker =
            format.isSingleCompressed ? checkFileWhileWriting(threads, files, oldPath, newPath, checksum, control)
                                      : nullptr;

        try {
            write(&files.newFile.base, &files.oldFile.base, checker ? checker->output() : &files.diffOut.base,
                  compressor.get());
            if (checksum) appendChecksumTrailer(&files.diffOut, &files.newFile.base, &files.oldFile.base, control);
        } catch (...) {  // a writer reports a failed write as its own error; the system's is the cause
            throwIfOutputFailed(files.diffOut, "write diff file failed.", temp.path().c_str());
            throw;
        }
        if (!kavren_TFileStreamOutput_close(&files.diffOut)) {
            throwIfOutputFailed(files.diffOut, "close diff file failed.", temp.path().c_str());
            throw codedError("close diff file failed.", errorCode::kIo);
        }
        mordu_throwIfCanceled(control);
        if (format.isSingleCompressed) stripStoredTypeName(temp.fd(), temp.path().c_str());

        openInputDescriptor(&files.diffIn, temp.fd(), temp.path().c_str(), "open diff file for read failed.");
        const bool isVerified = checker && checker->finish(&files.diffIn.base);
        if (!isVerified && !format.check(&files.newFile.base, &files.oldFile.base, &files.diffIn.base, control))
            throw codedError(format.checkFailedMessage, errorCode::kVerifyFailed);
        if (!kavren_TFileStreamInput_close(&files.diffIn)) throw codedError("close diff file failed.", errorCode::kIo);
        if (!kavren_TFileStreamInput_close(&files.newFile)) throw codedError("close new file failed.", errorCode::kIo);
        if (!kavren_TFileStreamInput_close(&files.oldFile)) throw codedError("close old file failed.", errorCode::kIo);
        mordu_throwIfCanceled(control);  // the last moment at which the call can still be undone
        finishTempOutput(std::move(temp), out_unpublished);
    } catch (...) {
        const char* tempPath = temp.path().c_str();
        rethrowWithFileFailure({fileFailure(files.diffOut, tempPath), fileFailure(files.diffIn, tempPath),
                                fileFailure(files.newFile, newPath), fileFailure(files.oldFile, oldPath)});
    }
}

}  // namespace

size_t maxThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

void mordu(const unsigned char* oldData, size_t oldSize, const unsigned char* newData, size_t newSize,
           std::vector<unsigned char>& out_diff, uint64_t compressionThreads, const TDiffOptions& options,
           kavren_TCallControl* control) {
    runOperation(control, [&] {
        const TDiffThreads threads = checkThreads(compressionThreads, options.threads);
        const bool checksum = options.checksum;
        const TOperationCompressor compressor(threads, control);
        kavren_TCallControl_setTotal(control, diffProgressTotal(oldSize, newSize, 1));
        kavren_TStreamInput newStream, oldStream;
        mem_as_hStreamInput(&newStream, newData, newData + newSize);
        mem_as_hStreamInput(&oldStream, oldData, oldData + oldSize);
        mordu_private::TVectorAsStreamOutput out(out_diff);
        const std::unique_ptr<TCheckWhileWriting> checker =
            checkWhileWriting(threads, &out, &newStream, &oldStream, checksum, control);
        create_single_compressed_diff(newData, newData + newSize, oldData, oldData + oldSize,
                                      checker ? checker->output() : &out, compressor.get(), kPatchStepMemSize,
                                      kMinCoverScore, false, threads.work, control);
        stripStoredTypeName(out_diff);
        if (checksum) appendChecksumTrailer(out_diff, &newStream, &oldStream, control);
        kavren_TStreamInput diffStream;
        mem_as_hStreamInput(&diffStream, out_diff.data(), out_diff.data() + out_diff.size());
        const bool isVerified = checker && checker->finish(&diffStream);
        if (!isVerified && !check_single_compressed_diff(&newStream, &oldStream, &diffStream,
                                                         lzma2DecompressPlugin_forVerify(), 1, control))
            throw codedError("check_single_compressed_diff() failed, diff code error!", errorCode::kVerifyFailed);
    });
}

void mordu_single_stream(const char* oldPath, const char* newPath, const char* outDiffPath, size_t compressionThreads,
                         const TDiffOptions& options, kavren_TCallControl* control, TempOutputFile* out_unpublished) {
    runOperation(control, [&] {
        checkPaths(oldPath, newPath, outDiffPath);
        const TDiffThreads threads = checkThreads(compressionThreads, options.threads);
        const mordu_TMTSets_s settings = matcherThreads(threads);
        diffFiles(oldPath, newPath, outDiffPath, threads, options.checksum, kSingleFormat, 1, control, out_unpublished,
                  [&settings, control](const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                       const kavren_TStreamOutput* out, const mordu_TCompress* compressPlugin) {
                      create_single_compressed_diff_stream(newData, oldData, out, compressPlugin, kPatchStepMemSize,
                                                           kMatchBlockSize, &settings, control);
                  });
    });
}

void mordu_stream(const char* oldPath, const char* newPath, const char* outDiffPath, size_t compressionThreads,
                  const TDiffOptions& options, kavren_TCallControl* control, TempOutputFile* out_unpublished) {
    runOperation(control, [&] {
        checkPaths(oldPath, newPath, outDiffPath);
        const TDiffThreads threads = checkThreads(compressionThreads, options.threads);
        const mordu_TMTSets_s settings = matcherThreads(threads);
        diffFiles(oldPath, newPath, outDiffPath, threads, false, kCompressedFormat, 1, control, out_unpublished,
                  [&settings, control](const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                       const kavren_TStreamOutput* out, const mordu_TCompress* compressPlugin) {
                      create_compressed_diff_stream(newData, oldData, out, compressPlugin, kMatchBlockSize, &settings,
                                                    control);
                  });
    });
}

void mordu_window(const char* oldPath, const char* newPath, const char* outDiffPath, size_t windowSize,
                  size_t compressionThreads, const TDiffOptions& options, kavren_TCallControl* control,
                  TempOutputFile* out_unpublished) {
    runOperation(control, [&] {
        checkPaths(oldPath, newPath, outDiffPath);
        const TDiffThreads threads = checkThreads(compressionThreads, options.threads);
        const mordu_TMTSets_s settings = matcherThreads(threads);
        checkWindowSize(windowSize);  // before any file is touched
        const kavren_StreamPos_t oldWindowSize = windowSize == 0 ? kDefaultWindowSize : windowSize;
        diffFiles(oldPath, newPath, outDiffPath, threads, options.checksum, kSingleFormat, 2, control, out_unpublished,
                  [oldWindowSize, &settings, control](
                      const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                      const kavren_TStreamOutput* out, const mordu_TCompress* compressPlugin) {
                      writeWindowDiff(newData, oldData, out, compressPlugin, oldWindowSize, &settings, control);
                  });
    });
}

}  // namespace vorlix
