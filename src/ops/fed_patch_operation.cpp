// fed_patch_operation.cpp: the patch of a diff read from a fed stream. The patcher must know where
// the diff ends, which a stream does not say: the header, read ahead without consuming it, tells
// where the payload ends, and the patcher sees the diff up to there. What follows the payload is
// read to the stream's end: nothing, the checksum trailer, or bytes that are no part of the diff.
#include "fed_patch_operation.h"

#include <stdexcept>

#include "file_for_patch.h"
#include "operation_files.h"
#include "operation_frame.h"
#include "patch/patch.h"
#include "patch/streams.h"
#include "patch_checksum.h"
#include "single_stream_patch.h"
#include "temp_output_file.h"

namespace vorlix {

static const char kIdleTimeoutMessage[] = "diff stream idle for longer than idleTimeoutMs.";

// The longest header: the magic and "&", a type name with its end byte, and six packed integers
// (a reader accepts them padded to the longest form).
static const size_t kMaxSingleHeaderSize = 10 + (kavren_kMaxPluginTypeLength + 1) + 6 * kavren_kMaxPackedUIntBytes;

namespace {

// The diff's first bytes, read ahead without consuming them, as a stream of their own: the patcher
// reads the stream once, and a header that does not parse is then named from these (a diff of the
// other format, or none).
struct TDiffHead {
    kavren_byte bytes[kMaxSingleHeaderSize];
    size_t size = 0;
    kavren_TStreamInput stream;
};

}  // namespace

static void _peekHead(TFedStream& diff, TDiffHead& head) {
    if (!diff.peek(head.bytes, sizeof(head.bytes), &head.size)) throw std::runtime_error("patch aborted.");
    mem_as_hStreamInput(&head.stream, head.bytes, head.bytes + head.size);
}

// The size the patcher gives the diff: up to its payload's end. A header that does not parse gives
// the bytes at hand, so that the patcher refuses the diff with its usual message.
static kavren_StreamPos_t _diffSizeForPatcher(const TDiffHead& head) {
    kavren_singleCompressedDiffInfo info;
    kavren_StreamPos_t payloadEnd;
    if (!getSingleCompressedDiffInfo(&info, &head.stream, 0) || !singleDiffPayloadEnd(info, &payloadEnd))
        return head.size;
    return payloadEnd;
}

// Reads the rest of the diff after its payload, up to the end of the stream. One byte more than a
// trailer tells a trailer from a damaged one and from other bytes; those are no part of the diff,
// and are read on to the end and dropped, so that the output is committed only once the diff has
// ended, as it is after a trailer.
static void _readTail(TFedStream& diff, kavren_StreamPos_t payloadEnd, TPatchChecksum& checksum) {
    kavren_byte tail[kChecksumTrailerSize + 1];
    size_t tailSize = 0;
    if (!diff.readSomeAt(payloadEnd, tail, sizeof(tail), &tailSize)) throw std::runtime_error("patch aborted.");
    checksum.fromTail(tail, tailSize);
    kavren_byte dropped[16384];
    size_t droppedSize = tailSize == sizeof(tail) ? sizeof(dropped) : 0;
    for (kavren_StreamPos_t pos = payloadEnd + tailSize; droppedSize == sizeof(dropped); pos += droppedSize) {
        if (!diff.readSomeAt(pos, dropped, sizeof(dropped), &droppedSize)) throw std::runtime_error("patch aborted.");
    }
}

namespace {

// The two files of the operation; whatever is still open when it leaves is closed, output first.
struct TFedPatchFiles {
    TFedPatchFiles() {
        kavren_TFileStreamInput_init(&oldFile);
        kavren_TFileStreamOutput_init(&newFile);
    }
    ~TFedPatchFiles() {
        kavren_TFileStreamOutput_close(&newFile);
        kavren_TFileStreamInput_close(&oldFile);
    }
    TFedPatchFiles(const TFedPatchFiles&) = delete;
    TFedPatchFiles& operator=(const TFedPatchFiles&) = delete;

    kavren_TFileStreamInput oldFile;
    kavren_TFileStreamOutput newFile;
};

}  // namespace

void kavren_single_stream_fed(const char* oldPath, TFedStream& diff, const char* outNewPath, const KavrenLimits& limits,
                              kavren_TCallControl* progress) {
    runOperation(nullptr, [&] {
        if (!oldPath || !outNewPath) throw codedError("Invalid file path.", errorCode::kInvalidPath);
        TempOutputFile tempFile;  // declared first: the files are closed before it removes the file
        TFedPatchFiles files;
        try {
            openInputFile(&files.oldFile, oldPath, "open old file failed.");
            TDiffHead head;
            _peekHead(diff, head);
            const kavren_StreamPos_t payloadEnd = _diffSizeForPatcher(head);
            tempFile.create(outNewPath);
            if (!tempFile.isCreated()) throw codedError("temp output file not created.", errorCode::kInternal);
            openOutputDescriptor(&files.newFile, tempFile.fd(), kavren_kNullStreamPos, tempFile.path().c_str(),
                                 "open new file for write failed.");

            // Whether a trailer comes is known only at the end, so the new data's digest is always taken.
            TPatchChecksum checksum;
            try {
                patchSingleStreamWithLimits(checksum.output(&files.newFile.base), &files.oldFile.base,
                                            diff.input(payloadEnd), &head.stream, limits, progress);
            } catch (...) {  // a failed write to the output is the cause, whatever the patcher saw
                throwIfOutputFailed(files.newFile, "write new file failed.", tempFile.path().c_str());
                throw;
            }
            _readTail(diff, payloadEnd, checksum);
            checksum.checkOld(&files.oldFile.base);
            checksum.checkNew();

            if (!kavren_TFileStreamOutput_close(&files.newFile)) {
                throwIfOutputFailed(files.newFile, "close new file failed.", tempFile.path().c_str());
                throw codedError("close new file failed.", errorCode::kIo);
            }
            if (!kavren_TFileStreamInput_close(&files.oldFile))
                throw codedError("close old file failed.", errorCode::kIo);
            tempFile.commit();
        } catch (...) {
            // Whatever failed on the way, a stream that stopped coming is the cause.
            if (diff.isTimedOut()) throw codedError(kIdleTimeoutMessage, errorCode::kIdleTimeout);
            rethrowWithFileFailure(
                {fileFailure(files.newFile, tempFile.path().c_str()), fileFailure(files.oldFile, oldPath)});
        }
    });
}

}  // namespace vorlix
