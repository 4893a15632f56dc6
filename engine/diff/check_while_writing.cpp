// check_while_writing.cpp: the pipe from the writer to the verifier, the output stream that feeds
// it, the verifier thread and the final judgement.
#include "check_while_writing.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "checksum/trailer_check.h"
#include "diff/check_diff.h"
#include "parallel_tasks.h"
#include "patch/patch.h"

namespace {

// Room for the bytes written but not yet read by the verifier.
constexpr size_t kPipeSize = (size_t)4 << 20;
// The verifier's diff stream is declared this long: until the writer is done nobody knows the
// diff's length, and a patch reads no further than its header says.
constexpr kavren_StreamPos_t kUnknownDiffSize = (kavren_StreamPos_t)1 << 62;

// The diff's bytes in order, from the writer's thread to the verifier's, through a ring of fixed
// size. The writer waits for room; the verifier waits for bytes. Once the writer has ended, a read
// that reaches past the last byte gets zero bytes there (finish() tells whether the patch used any).
class TDiffPipe {
public:
    explicit TDiffPipe(size_t capacity) : m_ring(capacity) {
        m_input.streamHandle = this;
        m_input.streamSize = kUnknownDiffSize;
        m_input.read = _read;
    }

    // Writer side. push drops the bytes once the pipe is aborted or the reader has stopped.
    void push(const kavren_byte* data, size_t size);
    void end();
    void abort();  // every read fails from now on

    // Reader side: reads at positions that never go back.
    const kavren_TStreamInput* input() const { return &m_input; }
    void stopReading();

private:
    bool _readAt(kavren_StreamPos_t pos, kavren_byte* out, size_t size);
    size_t _take(kavren_byte* out, size_t size);  // out null: drops the bytes
    static kavren_BOOL _read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                             kavren_byte* out_data_end);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<kavren_byte> m_ring;
    size_t m_head = 0;                 // ring index of the byte at m_readPos
    size_t m_size = 0;                 // bytes in the ring
    kavren_StreamPos_t m_readPos = 0;  // diff position of the next byte to read
    bool m_isEnded = false;
    bool m_isAborted = false;
    bool m_isReaderStopped = false;
    kavren_TStreamInput m_input;
};

void TDiffPipe::push(const kavren_byte* data, size_t size) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const size_t capacity = m_ring.size();
    while (size > 0) {
        m_changed.wait(lock, [&] { return m_size < capacity || m_isAborted || m_isReaderStopped; });
        if (m_isAborted || m_isReaderStopped) return;
        const size_t tail = (m_head + m_size) % capacity;
        const size_t n = std::min(size, std::min(capacity - m_size, capacity - tail));
        memcpy(m_ring.data() + tail, data, n);
        m_size += n;
        data += n;
        size -= n;
        m_changed.notify_all();
    }
}

void TDiffPipe::end() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isEnded = true;
    m_changed.notify_all();
}

void TDiffPipe::abort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isAborted = true;
    m_changed.notify_all();
}

void TDiffPipe::stopReading() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isReaderStopped = true;
    m_changed.notify_all();
}

size_t TDiffPipe::_take(kavren_byte* out, size_t size) {
    const size_t n = std::min(size, std::min(m_size, m_ring.size() - m_head));
    if (out) memcpy(out, m_ring.data() + m_head, n);
    m_head = (m_head + n) % m_ring.size();
    m_size -= n;
    m_readPos += n;
    m_changed.notify_all();
    return n;
}

bool TDiffPipe::_readAt(kavren_StreamPos_t pos, kavren_byte* out, size_t size) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (pos < m_readPos) return false;
    size_t done = 0;
    while (m_readPos < pos || done < size) {
        m_changed.wait(lock, [&] { return m_size > 0 || m_isEnded || m_isAborted; });
        if (m_isAborted) return false;
        if (m_size == 0) break;  // ended
        if (m_readPos < pos)
            _take(nullptr, (size_t)std::min<kavren_StreamPos_t>(pos - m_readPos, m_size));
        else
            done += _take(out + done, size - done);
    }
    memset(out + done, 0, size - done);
    return true;
}

kavren_BOOL TDiffPipe::_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                             kavren_byte* out_data_end) {
    TDiffPipe* self = (TDiffPipe*)stream->streamHandle;
    return self->_readAt(readFromPos, out_data, (size_t)(out_data_end - out_data)) ? kavren_TRUE : kavren_FALSE;
}

// The verification's decompression, which also notes how far into the diff its decoders read: the
// plugin's handles must tell their code end.
struct TCodeEndWatch {
    kavren_TDecompress base;  // first: the record the patcher is handed
    kavren_TDecompress* plugin;
    kavren_StreamPos_t codeEnd;  // the furthest a closed decoder had taken in

    explicit TCodeEndWatch(kavren_TDecompress* watched) : plugin(watched), codeEnd(0) {
        base.canOpen = watched->canOpen;
        base.open = _open;
        base.close = _close;
        base.decompress_part = watched->decompress_part;
        base.resetRange = nullptr;
        base.memUsage = watched->memUsage;
        base.memLimit = watched->memLimit;
        base.decodeError.store(kavren_kDecompressOk);
    }
    static kavren_decompressHandle _open(kavren_TDecompress* record, kavren_StreamPos_t dataSize,
                                         const kavren_TStreamInput* codeStream, kavren_StreamPos_t code_begin,
                                         kavren_StreamPos_t code_end) {
        kavren_TDecompress* plugin = ((TCodeEndWatch*)record)->plugin;
        return plugin->open(plugin, dataSize, codeStream, code_begin, code_end);
    }
    static kavren_BOOL _close(kavren_TDecompress* record, kavren_decompressHandle handle) {
        TCodeEndWatch* self = (TCodeEndWatch*)record;
        if (handle) self->codeEnd = std::max(self->codeEnd, self->plugin->codeEnd(handle));
        return self->plugin->close(self->plugin, handle);
    }
};

bool _isSameHeader(const kavren_singleCompressedDiffInfo& a, const kavren_singleCompressedDiffInfo& b) {
    return a.newDataSize == b.newDataSize && a.oldDataSize == b.oldDataSize &&
           a.uncompressedSize == b.uncompressedSize && a.diffDataPos == b.diffDataPos && a.coverCount == b.coverCount &&
           a.stepMemSize == b.stepMemSize && strcmp(a.compressType, b.compressType) == 0;
}

}  // namespace

struct TCheckWhileWriting::TImpl {
    TImpl(const kavren_TStreamOutput* out_diff, const kavren_TStreamInput* newData_,
          const kavren_TStreamInput* oldData_, kavren_TDecompress* decompressPlugin, bool isChecksum_,
          kavren_TCallControl* control_)
        : out(out_diff),
          pipe(kPipeSize),
          newData(newData_),
          oldData(kavren_TWatchedStreamInput_init(&watchedOld, oldData_, control_, 0, 0)),
          isChecksum(isChecksum_),
          control(control_),
          watch(decompressPlugin) {
        output.streamHandle = this;
        output.streamSize = out_diff->streamSize;
        output.read_writed = out_diff->read_writed ? _readWrited : nullptr;
        output.write = _write;
    }

    void verify();
    bool isVerified(const kavren_TStreamInput* finalDiff);
    static kavren_BOOL _write(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                              const kavren_byte* data, const kavren_byte* data_end);
    static kavren_BOOL _readWrited(const kavren_TStreamOutput* stream, kavren_StreamPos_t readFromPos,
                                   kavren_byte* out_data, kavren_byte* out_data_end);

    kavren_TStreamOutput output;
    const kavren_TStreamOutput* out;
    TDiffPipe pipe;
    // the writer's side
    kavren_StreamPos_t appendedEnd = 0;  // the bytes fed to the pipe: the diff as written in order
    kavren_StreamPos_t rewriteEnd = 0;   // the end of the bytes written again below appendedEnd
    bool isStale = false;                // a write landed past appendedEnd: the pipe lost the diff
    // the verifier's side
    const kavren_TStreamInput* newData;
    kavren_TWatchedStreamInput watchedOld;
    const kavren_TStreamInput* oldData;
    const bool isChecksum;
    kavren_TCallControl* control;
    TCodeEndWatch watch;
    TSingleCheckPatch patched;
    bool isFinished = false;
    mordu_private::TThreadGroup verifier;
};

kavren_BOOL TCheckWhileWriting::TImpl::_write(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                                              const kavren_byte* data, const kavren_byte* data_end) {
    TImpl* self = (TImpl*)stream->streamHandle;
    if (!self->out->write(self->out, writeToPos, data, data_end)) return kavren_FALSE;
    const kavren_StreamPos_t length = (kavren_StreamPos_t)(data_end - data);
    if (self->isStale || length == 0) return kavren_TRUE;
    if (writeToPos == self->appendedEnd) {
        self->pipe.push(data, (size_t)length);
        self->appendedEnd += length;
    } else if (writeToPos < self->appendedEnd && length <= self->appendedEnd - writeToPos) {
        self->rewriteEnd = std::max(self->rewriteEnd, writeToPos + length);
    } else {
        self->isStale = true;
        self->pipe.abort();
    }
    return kavren_TRUE;
}

kavren_BOOL TCheckWhileWriting::TImpl::_readWrited(const kavren_TStreamOutput* stream, kavren_StreamPos_t readFromPos,
                                                   kavren_byte* out_data, kavren_byte* out_data_end) {
    const kavren_TStreamOutput* out = ((TImpl*)stream->streamHandle)->out;
    return out->read_writed(out, readFromPos, out_data, out_data_end);
}

// On the verifier thread. A failure of any kind leaves the diff to the ordinary verification.
void TCheckWhileWriting::TImpl::verify() {
    try {
        patch_single_compressed_diff_checking(newData, oldData, pipe.input(), &watch.base, 1, nullptr, isChecksum,
                                              &patched);
    } catch (...) {
        patched.result = kSingleCheckPatchFailed;
    }
    pipe.stopReading();
}

bool TCheckWhileWriting::TImpl::isVerified(const kavren_TStreamInput* finalDiff) {
    const kavren_singleCompressedDiffInfo& info = patched.info;
    if (isStale || patched.result != kSingleCheckOk || info.compressedSize == 0) return false;
    if (info.diffDataPos > appendedEnd || rewriteEnd > info.diffDataPos || watch.codeEnd > appendedEnd) return false;
    kavren_singleCompressedDiffInfo finalInfo;
    if (!getSingleCompressedDiffInfo(&finalInfo, finalDiff, 0)) return false;
    if (!_isSameHeader(finalInfo, info) || finalInfo.compressedSize != appendedEnd - info.diffDataPos) return false;
    TTrailerCheck trailer;  // after the payload: nothing, or one whole trailer
    if (trailerCheck_find(&trailer, finalDiff) != kTrailerCheck_ok || (trailer.isPresent && !isChecksum)) return false;
    return check_single_compressed_diff_trailer(trailer, patched.newDigest, oldData, control);
}

TCheckWhileWriting::TCheckWhileWriting(const kavren_TStreamOutput* out_diff, const kavren_TStreamInput* newData,
                                       const kavren_TStreamInput* oldData, kavren_TDecompress* decompressPlugin,
                                       bool isChecksum, kavren_TCallControl* control)
    : m_impl(new TImpl(out_diff, newData, oldData, decompressPlugin, isChecksum, control)) {
    TImpl* impl = m_impl.get();
    impl->verifier.start([impl] { impl->verify(); });
}

TCheckWhileWriting::~TCheckWhileWriting() {
    if (!m_impl->isFinished) m_impl->pipe.abort();
    m_impl->verifier.join();
}

const kavren_TStreamOutput* TCheckWhileWriting::output() const { return &m_impl->output; }

bool TCheckWhileWriting::finish(const kavren_TStreamInput* finalDiff) {
    m_impl->isFinished = true;
    m_impl->pipe.end();
    m_impl->verifier.join();
    if (!m_impl->isVerified(finalDiff)) return false;
    kavren_TCallControl_beginPass(m_impl->control, m_impl->newData->streamSize);
    kavren_TCallControl_reportPass(m_impl->control, 0, 0);  // the verification pass is done
    return true;
}
