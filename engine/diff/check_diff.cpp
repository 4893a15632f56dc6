// check_diff.cpp: verification of fresh diffs by patching them into a comparing output stream.
#include "check_diff.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "checksum/trailer_check.h"
#include "mem_buf.h"
#include "patch/patch.h"
#include "patch/streams.h"

using mordu_private::TAutoMem;

// The comparison buffer: the new data is read in pieces of at most this size.
static const size_t kACacheBufSize = 524288;
// Working memory of the patchers beyond what the diff itself declares.
static const size_t kCheckPatchMemSize = 8388608;

// Prints the failed check as "check <condition> error!" and fails.
#define _check(value, errorInfo)                             \
    do {                                                     \
        if (!(value)) {                                      \
            fprintf(stderr, "check " errorInfo " error!\n"); \
            return false;                                    \
        }                                                    \
    } while (0)

// Takes the patcher's output strictly in sequence: a piece is accepted if it starts where the last
// one ended, stays within streamSize and matches newData byte for byte. Returning false refuses
// the write, which is how a mismatch becomes a failed patch. The total is tested before newData is
// read, so no read goes past its end: with streamSize 10 and 8 bytes accepted, a 3-byte piece
// gives 11 and is refused.
static kavren_BOOL _write_check(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                                const kavren_byte* data, const kavren_byte* data_end) {
    _TCheckOutNewDataStream* self = (_TCheckOutNewDataStream*)stream->streamHandle;
    _check(self->writedLen == writeToPos, "self->writedLen==writeToPos");
    // Raised before the bytes are compared, so after a mismatch writedLen also counts the refused
    // piece. isWriteFinish therefore says something only once the patcher has succeeded, and the
    // callers below ask in that order.
    self->writedLen += (kavren_StreamPos_t)(data_end - data);
    _check(self->writedLen <= self->streamSize, "self->writedLen<=self->streamSize");
    // A piece may be larger than the buffer: 1200000 bytes with a 524288-byte buffer are compared
    // as 524288, 524288 and 151424. An empty piece passes without a read.
    for (kavren_StreamPos_t readPos = writeToPos; data < data_end;) {
        const size_t readLen = (size_t)(data_end - data) < self->bufSize ? (size_t)(data_end - data) : self->bufSize;
        _check(self->newData->read(self->newData, readPos, self->buf, self->buf + readLen),
               "self->newData->read(self->newData,readPos,self->buf,self->buf+readLen)");
        _check(0 == memcmp(data, self->buf, readLen), "0==memcmp(data,self->buf,readLen)");
        data += readLen;
        readPos += readLen;
    }
    return kavren_TRUE;
}

// Accepted bytes equal the new data, so reading them back reads the new data.
static kavren_BOOL _read_writed(const kavren_TStreamOutput* stream, kavren_StreamPos_t readFromPos,
                                kavren_byte* out_data, kavren_byte* out_data_end) {
    _TCheckOutNewDataStream* self = (_TCheckOutNewDataStream*)stream->streamHandle;
    // Must come before the length test, whose subtraction would otherwise go below zero and wrap
    // to a huge allowance.
    _check(readFromPos <= self->writedLen, "readFromPos<=self->writedLen");
    _check((kavren_size_t)(out_data_end - out_data) <= (kavren_StreamPos_t)(self->writedLen - readFromPos),
           "(kavren_size_t)(out_data_end-out_data)<=(kavren_StreamPos_t)(self->writedLen-readFromPos)");
    return self->newData->read(self->newData, readFromPos, out_data, out_data_end);
}

// Borrows newData_ and buf_, so both must outlive this stream. bufSize_ must be above 0, since the
// comparison loop advances by at most that many bytes a round and would make no progress with 0.
_TCheckOutNewDataStream::_TCheckOutNewDataStream(const kavren_TStreamInput* newData_, kavren_byte* buf_,
                                                 size_t bufSize_)
    : newData(newData_), writedLen(0), buf(buf_), bufSize(bufSize_) {
    // The callbacks find their object through this pointer, so the stream has to stay at the
    // address it was constructed at; a copy would still lead to the original.
    streamHandle = this;
    streamSize = newData_->streamSize;
    read_writed = _read_writed;
    write = _write_check;
}

namespace {

// The listener of the verification: it grants stepMemSize + 8 MiB and offers the decompression
// plugin only to a diff that names a compression type; it keeps a copy of the header when asked to.
struct TCheckListener : public sspatch_listener {
    // info may be null, in which case no header is kept. If the patcher fails before it reports
    // the header, the target of info is left as it was.
    TCheckListener(kavren_TDecompress* plugin, kavren_singleCompressedDiffInfo* info)
        : decompressPlugin(plugin), out_info(info) {
        listenerData = this;
        onDiffInfo = _onDiffInfo;
        onPatchDone = _onPatchDone;
    }
    kavren_TDecompress* decompressPlugin;
    kavren_singleCompressedDiffInfo* out_info;
    // Owns the working memory lent to the patcher, from _onDiffInfo until _onPatchDone clears it,
    // so the listener must outlive the patch call.
    TAutoMem patchMem;

    // Returns true even when no memory can be had; the null cache range set up front is what tells
    // the patcher so. The diff's header decides the amount, which is why it is allocated here and
    // not before the patch starts.
    static kavren_BOOL _onDiffInfo(sspatch_listener* listener, const kavren_singleCompressedDiffInfo* info,
                                   kavren_TDecompress** out_decompressPlugin, kavren_byte** out_temp_cache,
                                   kavren_byte** out_temp_cacheEnd) {
        TCheckListener* self = (TCheckListener*)listener->listenerData;
        if (self->out_info) *self->out_info = *info;
        *out_decompressPlugin = info->compressType[0] != '\0' ? self->decompressPlugin : nullptr;
        *out_temp_cache = nullptr;
        *out_temp_cacheEnd = nullptr;
        // Keeps the sum below from wrapping. With a 32-bit size_t the largest accepted stepMemSize
        // is 4294967295 - 8388608 = 4286578687; one more would add up to 0 and yield a tiny
        // buffer.
        if (info->stepMemSize > SIZE_MAX - kCheckPatchMemSize) return kavren_TRUE;  // no memory: the patch fails
        // The exception is stopped here so that it does not unwind through the patcher that called
        // this listener. Both cache pointers are still null at that point.
        try {
            self->patchMem.realloc((size_t)info->stepMemSize + kCheckPatchMemSize);
        } catch (const std::exception&) {
            return kavren_TRUE;
        }
        *out_temp_cache = self->patchMem.data();
        *out_temp_cacheEnd = self->patchMem.data_end();
        return kavren_TRUE;
    }
    static void _onPatchDone(sspatch_listener* listener, kavren_byte*, kavren_byte*) {
        ((TCheckListener*)listener->listenerData)->patchMem.clear();
    }
};

// The verification pass: what the patcher writes is its progress, and a cancellation refuses it.
const kavren_TStreamOutput* _beginVerifyPass(kavren_TCallControl* control, kavren_TWatchedStreamOutput* watched,
                                             const _TCheckOutNewDataStream* out_newData) {
    // Starts the pass with the new data's size as its total, before any write can be counted
    // against it.
    kavren_TCallControl_beginPass(control, out_newData->streamSize);
    return kavren_TWatchedStreamOutput_init(watched, out_newData, control);
}

}  // namespace

// Chains the outputs from the inside out: the comparing stream, the watching wrapper around it
// and, when isDigestNew is set, the digest stream in front. All of them are locals, which is
// enough because the patch runs to its end within this call. The outcome goes to out and not to a
// return value, so the caller can ask about a cancellation before it reports a failure.
void patch_single_compressed_diff_checking(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                           const kavren_TStreamInput* singleCompressedDiff,
                                           kavren_TDecompress* decompressPlugin, size_t threadNum,
                                           kavren_TCallControl* control, bool isDigestNew, TSingleCheckPatch* out,
                                           sspatch_coversListener* coversListener) {
    TAutoMem cache(kACacheBufSize);
    _TCheckOutNewDataStream out_newData(newData, cache.data(), cache.size());
    kavren_TWatchedStreamOutput watched;
    const kavren_TStreamOutput* watchedOut = _beginVerifyPass(control, &watched, &out_newData);
    TCheckListener listener(decompressPlugin, &out->info);
    TDigestOutput digestOut(watchedOut);
    const kavren_TStreamOutput* patchOut = isDigestNew ? &digestOut : watchedOut;
    // A successful patch may still have written too little, since the comparing stream judges only
    // the bytes it receives; hence the second question. A canceled patch ends up as
    // kSingleCheckPatchFailed too.
    if (!patch_single_stream(&listener, patchOut, oldData, singleCompressedDiff, 0, coversListener, threadNum))
        out->result = kSingleCheckPatchFailed;
    else
        out->result = out_newData.isWriteFinish() ? kSingleCheckOk : kSingleCheckUnfinished;
    // Also taken after a failed patch, when it covers just part of the output, so result has to be
    // looked at first. Without isDigestNew, newDigest keeps its previous value.
    if (isDigestNew) out->newDigest = digestOut.hasher.digest();
}

bool check_single_compressed_diff_trailer(const TTrailerCheck& trailer, const TDigest128& newDigest,
                                          const kavren_TStreamInput* oldData, kavren_TCallControl* control) {
    // A diff without a trailer has nothing more to prove and passes.
    if (!trailer.isPresent) return true;
    // The digest was gathered during the patch, so this costs no second read of the new data and
    // comes before the full read of the old data.
    _check(newDigest == trailer.trailer.newDigest, "trailerCheck_new(&trailer,&digestOut)==kTrailerCheck_ok");
    TAutoMem cache(kACacheBufSize);
    kavren_TWatchedStreamInput watchedOld;  // digesting the old data again stops on a cancellation too
    const kavren_TStreamInput* old = kavren_TWatchedStreamInput_init(&watchedOld, oldData, control, 0, 0);
    // The result is held back instead of being checked at once, because a cancellation also makes
    // the read fail and must not print an error line.
    const bool isOldOk = trailerCheck_old(&trailer, old, cache.data(), cache.size()) == kTrailerCheck_ok;
    if (kavren_TCallControl_isCanceled(control)) return false;
    _check(isOldOk, "trailerCheck_old(&trailer,oldData,cache.data(),cache.size())==kTrailerCheck_ok");
    return true;
}

bool check_single_compressed_diff(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                  const kavren_TStreamInput* singleCompressedDiff, kavren_TDecompress* decompressPlugin,
                                  size_t threadNum, kavren_TCallControl* control) {
    const kavren_TStreamInput* diff = singleCompressedDiff;
    // A checksum trailer is checked as the patchers check it: the new data's digest is taken from
    // what the patcher writes, the old data's from the old data.
    TTrailerCheck trailer;
    // Looked up before the patch because isPresent decides whether the digest of the new data is
    // taken along the way.
    _check(trailerCheck_find(&trailer, diff) == kTrailerCheck_ok, "trailerCheck_find(&trailer,diff)==kTrailerCheck_ok");
    TSingleCheckPatch patched;
    patch_single_compressed_diff_checking(newData, oldData, diff, decompressPlugin, threadNum, control,
                                          trailer.isPresent, &patched);
    // Asked before the result is checked, so that a canceled patch returns false without a line on
    // stderr.
    if (kavren_TCallControl_isCanceled(control)) return false;
    _check(patched.result != kSingleCheckPatchFailed,
           "patch_single_stream(&listener,&out_newData,oldData,diff,0,0,threadNum)");
    _check(patched.result != kSingleCheckUnfinished, "out_newData.isWriteFinish()");
    return check_single_compressed_diff_trailer(trailer, patched.newDigest, oldData, control);
}

// Wraps the new data and the diff and leaves the old data to the next overload, which wraps it and
// calls the stream version; all the checking happens there.
bool check_single_compressed_diff(const kavren_byte* newData, const kavren_byte* newData_end,
                                  const kavren_byte* oldData, const kavren_byte* oldData_end, const kavren_byte* diff,
                                  const kavren_byte* diff_end, kavren_TDecompress* decompressPlugin, size_t threadNum,
                                  kavren_TCallControl* control) {
    kavren_TStreamInput newStream, diffStream;
    mem_as_hStreamInput(&newStream, newData, newData_end);
    mem_as_hStreamInput(&diffStream, diff, diff_end);
    return check_single_compressed_diff(&newStream, oldData, oldData_end, &diffStream, decompressPlugin, threadNum,
                                        control);
}

bool check_single_compressed_diff(const kavren_TStreamInput* newData, const kavren_byte* oldData,
                                  const kavren_byte* oldData_end, const kavren_TStreamInput* singleCompressedDiff,
                                  kavren_TDecompress* decompressPlugin, size_t threadNum,
                                  kavren_TCallControl* control) {
    kavren_TStreamInput oldStream;
    mem_as_hStreamInput(&oldStream, oldData, oldData_end);
    return check_single_compressed_diff(newData, &oldStream, singleCompressedDiff, decompressPlugin, threadNum,
                                        control);
}

bool check_compressed_diff(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                           const kavren_TStreamInput* compressedDiff, kavren_TDecompress* decompressPlugin,
                           kavren_TCallControl* control) {
    // One allocation of 8912896 bytes serves two users: the first 524288 bytes are the comparison
    // buffer, the remaining 8388608 the patcher's cache. The comparing stream is given
    // kACacheBufSize and not the full size, so it stays out of the patcher's part. Unlike in the
    // single-stream check, a failure to get the patcher's memory is not caught here.
    TAutoMem _cache(kACacheBufSize + kCheckPatchMemSize);
    _TCheckOutNewDataStream out_newData(newData, _cache.data(), kACacheBufSize);
    kavren_TWatchedStreamOutput watched;
    const kavren_TStreamOutput* out = _beginVerifyPass(control, &watched, &out_newData);
    const kavren_TStreamInput* compressed_diff = compressedDiff;
    const bool isPatched = patch_decompress_with_cache(out, oldData, compressed_diff, decompressPlugin,
                                                       _cache.data() + kACacheBufSize, _cache.data_end());
    // Comes before both checks below, which would otherwise print a line for a canceled patch.
    if (kavren_TCallControl_isCanceled(control)) return false;
    _check(isPatched,
           "patch_decompress_with_cache(&out_newData,oldData,compressed_diff,decompressPlugin, "
           "_cache.data()+kACacheBufSize,_cache.data_end())");
    // Catches a diff that patches without error yet produces less than the new data, such as 90
    // matching bytes out of 100.
    _check(out_newData.isWriteFinish(), "out_newData.isWriteFinish()");
    return true;
}

bool check_compressed_diff(const kavren_byte* newData, const kavren_byte* newData_end, const kavren_byte* oldData,
                           const kavren_byte* oldData_end, const kavren_byte* compressedDiff,
                           const kavren_byte* compressedDiff_end, kavren_TDecompress* decompressPlugin,
                           kavren_TCallControl* control) {
    kavren_TStreamInput newStream, oldStream, diffStream;
    mem_as_hStreamInput(&newStream, newData, newData_end);
    mem_as_hStreamInput(&oldStream, oldData, oldData_end);
    mem_as_hStreamInput(&diffStream, compressedDiff, compressedDiff_end);
    return check_compressed_diff(&newStream, &oldStream, &diffStream, decompressPlugin, control);
}
