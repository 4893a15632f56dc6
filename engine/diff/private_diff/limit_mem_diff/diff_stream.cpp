// diff_stream.cpp: the diff output writer, the plugin's output stream and the generated-stream bases.
#include "diff_stream.h"

#include <algorithm>
#include <stdexcept>

#include "diff/private_diff/pack_uint.h"
#include "patch/uint_codec.h"

namespace mordu_private {

// Carries sections of a diff from input streams to one output, either through a compression plugin
// or as a plain copy in pieces of this size. pushStream lets the plugin write through a
// TCompressedStream at the current position, moves that position only if the result is accepted,
// and otherwise copies the section plain over the same bytes. Exceptions thrown inside stream
// callbacks are kept in the stream object and rethrown after the plugin has returned. Size fields
// are patched after the data behind them, so the output must accept writes at earlier positions.
static const size_t kCopyBufSize = 512 * 1024;

// ---- generated input streams ----

TGeneratedStream::TGeneratedStream() {
    // The static callback finds its object again through this pointer, so a copied record would
    // still read from the original object.
    streamHandle = this;
    streamSize = 0;
    read = _readRecord;
}

kavren_BOOL TGeneratedStream::_readRecord(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                          kavren_byte* out_data, kavren_byte* out_data_end) {
    TGeneratedStream* self = (TGeneratedStream*)stream->streamHandle;
    try {
        return self->_read(readFromPos, out_data, out_data_end) ? kavren_TRUE : kavren_FALSE;
    } catch (...) {
        // A plugin may go on reading after a failed read, so a later exception must not replace
        // the one that came first.
        if (!self->m_readError) self->m_readError = std::current_exception();
        return kavren_FALSE;
    }
}

// Returns normally when no read threw; a read that merely returned false leaves nothing here, so
// callers still need an error of their own.
void TGeneratedStream::rethrowReadError() const {
    if (m_readError) std::rethrow_exception(m_readError);
}

bool TSequentialStream::_read(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end) {
    if (readFromPos != m_readPos) {
        if (readFromPos != 0) throw std::runtime_error(m_readPosErrorMessage);
        // Invalidated before restart(), so that if restart() throws, the next read at 0 restarts
        // again instead of continuing from a half-reset generator.
        m_readPos = kavren_kNullStreamPos;
        restart();
        m_readPos = 0;
    }
    const kavren_StreamPos_t length = (kavren_StreamPos_t)(out_data_end - out_data);
    // With 100 bytes in the stream, a read of 20 at 90 is refused because only 10 remain. The
    // refusal comes before m_readPos is invalidated, so a shorter read at 90 can still follow.
    if (length > streamSize - readFromPos) return false;
    m_readPos = kavren_kNullStreamPos;  // until the read has succeeded
    if (!readNext(readFromPos, out_data, out_data_end)) return false;
    m_readPos = readFromPos + length;
    return true;
}

// ---- the plugin's output stream ----

TCompressedStream::TCompressedStream(const kavren_TStreamOutput* out_code, kavren_StreamPos_t writePos,
                                     kavren_StreamPos_t kLimitOutCodeSize)
    : m_out_code(out_code),
      m_writePosBegin(writePos),
      m_writePos(writePos),
      m_writePosLimit(writePos + kLimitOutCodeSize) {
    streamHandle = this;
    streamSize = 0;
    read_writed = nullptr;
    write = _writeRecord;
}

kavren_BOOL TCompressedStream::_writeRecord(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                                            const kavren_byte* data, const kavren_byte* data_end) {
    TCompressedStream* self = (TCompressedStream*)stream->streamHandle;
    try {
        return self->_write_code(writeToPos, data, data_end) ? kavren_TRUE : kavren_FALSE;
    } catch (...) {  // a refused write cancels the plugin; the writer rethrows afterwards
        if (!self->m_writeError) self->m_writeError = std::current_exception();
        return kavren_FALSE;
    }
}

// Positions count from the start of the plugin's output, not of the diff. After 100 appended
// bytes, a write at 100 appends, 8 bytes at 4 rewrite earlier output, and a write at 101, or 8
// bytes at 96, throws.
bool TCompressedStream::_write_code(kavren_StreamPos_t writeToPos, const kavren_byte* data,
                                    const kavren_byte* data_end) {
    const kavren_StreamPos_t length = (kavren_StreamPos_t)(data_end - data);
    if (length == 0) return true;
    if (writeToPos == m_appendedSize) {
        // Dropped bytes count too; otherwise the plugin's next append would not match this size
        // and would throw.
        m_appendedSize += length;
        if (m_isOverLimit) return true;
        // A piece that does not fit is dropped whole: with a limit of 99 and 60 bytes written, a
        // piece of 50 exceeds the remaining 39.
        if (length > m_writePosLimit - m_writePos) {
            m_isOverLimit = true;  // keep accepting: the result is dropped anyway
            return true;
        }
        if (!m_out_code->write(m_out_code, m_writePos, data, data_end)) return false;
        m_writePos += length;
        return true;
    }
    if (writeToPos <= m_appendedSize && length <= m_appendedSize - writeToPos) {  // the plugin fills in its own header
        // The range may lie in output that was dropped, so nothing is patched any more.
        if (m_isOverLimit) return true;
        return m_out_code->write(m_out_code, m_writePosBegin + writeToPos, data, data_end) != kavren_FALSE;
    }
    throw std::runtime_error("TCompressedStream::write() writeToPos error!");
}

void TCompressedStream::rethrowWriteError() const {
    if (m_writeError) std::rethrow_exception(m_writeError);
}

// ---- the diff output writer ----

TDiffStream::TDiffStream(const kavren_TStreamOutput* out_diff, kavren_StreamPos_t writePos)
    : m_out_diff(out_diff), m_writePos(writePos), m_copyBuf(kCopyBufSize) {}

// The position advances only after a successful write.
void TDiffStream::pushBack(const kavren_byte* data, size_t len) {
    if (len == 0) return;
    if (!m_out_diff->write(m_out_diff, m_writePos, data, data + len))
        throw std::runtime_error("TDiffStream::pushBack() write stream error!");
    m_writePos += len;
}

void TDiffStream::packUInt(kavren_StreamPos_t uValue) {
    kavren_byte codeBuf[kavren_kMaxPackedUIntBytes];
    kavren_byte* codeEnd = codeBuf;
    if (!kavren_packUInt(&codeEnd, codeBuf + kavren_kMaxPackedUIntBytes, uValue))
        throw std::runtime_error("check kavren_packUInt(&codeEnd,codeBuf+kavren_kMaxPackedUIntBytes,uValue) error!");
    pushBack(codeBuf, (size_t)(codeEnd - codeBuf));
}

TPlaceholder TDiffStream::packUInt_placeholder(kavren_StreamPos_t reservedValue) {
    // Taken before packUInt moves the position: a 3-byte encoding written at 40 gives {40, 43}.
    const kavren_StreamPos_t pos = m_writePos;
    packUInt(reservedValue);
    return TPlaceholder{pos, m_writePos};
}

void TDiffStream::_packUInt_limit(kavren_StreamPos_t uValue, kavren_StreamPos_t limitOutSize) {
    // One byte more than the widest field lets packUInt_fixSize reject any width above it.
    kavren_byte codeBuf[kavren_kMaxPackedUIntBytes + 1];
    const size_t width = (size_t)std::min<kavren_StreamPos_t>(limitOutSize, sizeof(codeBuf));
    packUInt_fixSize(codeBuf, codeBuf + width, uValue);
    pushBack(codeBuf, width);
}

// pushBack writes at m_writePos, so the position is moved to the field and then put back. For {40,
// 43} exactly three bytes are rewritten and the data from 43 on stays.
void TDiffStream::packUInt_update(const TPlaceholder& placeholder, kavren_StreamPos_t uValue) {
    const kavren_StreamPos_t writePos = m_writePos;
    m_writePos = placeholder.pos;
    _packUInt_limit(uValue, placeholder.pos_end - placeholder.pos);
    m_writePos = writePos;
}

// Reads front to back from 0, the order a TSequentialStream accepts even after a plugin has read
// part of it. A stream of 1,200,000 bytes goes out as 524,288, 524,288 and 151,424 bytes.
void TDiffStream::_pushStream(const kavren_TStreamInput* stream) {
    for (kavren_StreamPos_t pos = 0; pos < stream->streamSize;) {
        const size_t n = (size_t)std::min<kavren_StreamPos_t>(m_copyBuf.size(), stream->streamSize - pos);
        if (!stream->read(stream, pos, m_copyBuf.data(), m_copyBuf.data() + n))
            throw std::runtime_error("TDiffStream::_pushStream() stream->read() error!");
        pushBack(m_copyBuf.data(), n);
        pos += n;
    }
}

kavren_StreamPos_t TDiffStream::pushStream(const kavren_TStreamInput* pushed, const mordu_TCompress* compressPlugin,
                                           const TPlaceholder& placeholder, bool isMustCompress,
                                           kavren_StreamPos_t cancelSizeOnCancelCompress) {
    kavren_TWatchedStreamInput watched;
    const kavren_TStreamInput* stream =
        kavren_TWatchedStreamInput_init(&watched, pushed, m_control, m_pushedSize, m_pushTotal);
    m_pushedSize += pushed->streamSize;
    if (m_writePos < cancelSizeOnCancelCompress)
        throw std::runtime_error("check writePos>=cancelSizeOnCancelCompress error!");
    if (stream->streamSize < cancelSizeOnCancelCompress)
        throw std::runtime_error("check stream->streamSize>=cancelSizeOnCancelCompress error!");
    if (compressPlugin && (isMustCompress || stream->streamSize > cancelSizeOnCancelCompress)) {
        const kavren_StreamPos_t limit = isMustCompress ? compressPlugin->maxCompressedSize(stream->streamSize) + 1
                                                        : stream->streamSize - cancelSizeOnCancelCompress - 1;
        TCompressedStream out_code(m_out_diff, m_writePos, limit);
        const kavren_StreamPos_t codeSize = compressPlugin->compress(compressPlugin, &out_code, stream);
        out_code.rethrowWriteError();
        // a plugin that claims bytes it never appended has not produced a usable result either
        if (codeSize >= 1 && codeSize <= limit && !out_code.isOverLimit() && codeSize == out_code.appendedSize()) {
            m_writePos += codeSize;
            if (!placeholder.isNull()) packUInt_update(placeholder, codeSize);
            return codeSize;
        }
    }
    if (isMustCompress)
        throw std::runtime_error(
            "TDiffStream::pushStream() compress failed: maxCompressedSize() too small or compressPlugin returned 0 "
            "(must compress).");
    m_writePos -= cancelSizeOnCancelCompress;
    _pushStream(stream);  // over whatever the plugin wrote
    if (!placeholder.isNull()) packUInt_update(placeholder, 0);
    return stream->streamSize;
}

kavren_StreamPos_t TDiffStream::pushStream(TGeneratedStream& stream, const mordu_TCompress* compressPlugin,
                                           const TPlaceholder& placeholder, bool isMustCompress,
                                           kavren_StreamPos_t cancelSizeOnCancelCompress) {
    try {
        return pushStream((const kavren_TStreamInput*)&stream, compressPlugin, placeholder, isMustCompress,
                          cancelSizeOnCancelCompress);
    } catch (...) {
        // The plugin or the copy loop reports only a general failure, so a kept read error takes
        // precedence; without one, the current exception goes on.
        stream.rethrowReadError();
        throw;
    }
}

}  // namespace mordu_private
