// bytes_rle.cpp: the byte run-length encoder and the RLE0 encoder.
#include "bytes_rle.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "pack_uint.h"
#include "patch/uint_codec.h"

namespace mordu_private {

// Both codes keep every count below 2^31 so that 32-bit decoders can hold it.
static const kavren_StreamPos_t kMaxRunLength = 0x7FFFFFFF;
static const size_t kReadPieceSize = 16384;

// Reads the whole stream in pieces and hands each to onPiece, which returns false to stop early.
template <class TOnPiece>
static void _readPieces(const kavren_TStreamInput* stream, const char* errorMessage, TOnPiece&& onPiece) {
    std::vector<kavren_byte> buf((size_t)std::min<kavren_StreamPos_t>(kReadPieceSize, stream->streamSize));
    for (kavren_StreamPos_t pos = 0; pos < stream->streamSize;) {
        const size_t n = (size_t)std::min<kavren_StreamPos_t>(buf.size(), stream->streamSize - pos);
        if (!stream->read(stream, pos, buf.data(), buf.data() + n)) throw std::runtime_error(errorMessage);
        if (!onPiece(buf.data(), buf.data() + n)) return;
        pos += n;
    }
}

static const kavren_byte* _runEnd(const kavren_byte* src, const kavren_byte* src_end, kavren_byte value) {
    // Eight bytes at a time first: the differences under exact covers are runs of zeros millions
    // of bytes long, which every ranked cover set and the final write walk.
    const uint64_t pattern = 0x0101010101010101ull * value;
    for (uint64_t word; src_end - src >= 8; src += 8) {
        memcpy(&word, src, 8);
        if (word != pattern) break;
    }
    while (src < src_end && *src == value) ++src;
    return src;
}

// ---- byte run-length code ----

namespace {

enum { kRunType_zero = 0, kRunType_ff = 1, kRunType_value = 2, kRunType_literal = 3 };
const kavren_uint kCtrlTagBit = 2;

// Walks the input as maximal runs of equal bytes, which may span the pieces it is fed. Literal
// bytes go to the code stream at once; only a lone pending literal byte is ever taken back.
class TBytesRleWriter {
public:
    TBytesRleWriter(std::vector<kavren_byte>& ctrl, std::vector<kavren_byte>& code, int rle_parameter)
        : m_ctrl(ctrl), m_code(code), m_rleParameter(rle_parameter) {
        assert((rle_parameter >= kRle_bestSize) && (rle_parameter <= kRle_bestUnRleSpeed));
    }

    void feed(const kavren_byte* src, const kavren_byte* src_end) {
        while (src < src_end) {
            if (m_runLength == 0 || *src != m_runValue) {
                endRun();
                m_runValue = *src;
            }
            const kavren_byte* end = _runEnd(src, src_end, m_runValue);
            m_runLength += (kavren_StreamPos_t)(end - src);
            src = end;
        }
    }
    void finish() {
        endRun();
        flushLiteral();
    }

private:
    void endRun() {
        if (m_runLength == 0) return;
        const kavren_StreamPos_t z = (m_runValue == 0x00 || m_runValue == 0xFF) ? 1 : 0;
        if (m_runLength + z > (kavren_StreamPos_t)m_rleParameter + 1) {  // worth a run entry
            flushLiteral();
            kavren_StreamPos_t length = m_runLength;
            for (; length > kMaxRunLength; length -= kMaxRunLength) emitRun(m_runValue, kMaxRunLength);
            emitRun(m_runValue, length);
        } else {
            m_code.insert(m_code.end(), (size_t)m_runLength, m_runValue);
            m_pendingLiteral += m_runLength;
        }
        m_runLength = 0;
    }
    void emitRun(kavren_byte value, kavren_StreamPos_t count) {
        const kavren_uint type = value == 0x00 ? kRunType_zero : value == 0xFF ? kRunType_ff : kRunType_value;
        packUIntWithTag(m_ctrl, count - 1, type, kCtrlTagBit);
        if (type == kRunType_value) m_code.push_back(value);
    }
    void flushLiteral() {
        if (m_pendingLiteral == 1) {  // a run entry of one costs no more and keeps the code stream short
            const kavren_byte value = m_code.back();
            m_code.pop_back();
            emitRun(value, 1);
        } else if (m_pendingLiteral >= 2) {
            packUIntWithTag(m_ctrl, m_pendingLiteral - 1, kRunType_literal, kCtrlTagBit);
        }
        m_pendingLiteral = 0;
    }

    std::vector<kavren_byte>& m_ctrl;
    std::vector<kavren_byte>& m_code;
    const int m_rleParameter;
    kavren_byte m_runValue = 0;
    kavren_StreamPos_t m_runLength = 0;
    kavren_StreamPos_t m_pendingLiteral = 0;  // bytes in m_code not yet described by an entry
};

}  // namespace

void bytesRLE_save(std::vector<kavren_byte>& out_ctrl, std::vector<kavren_byte>& out_code, const kavren_byte* src,
                   const kavren_byte* src_end, int rle_parameter) {
    TBytesRleWriter writer(out_ctrl, out_code, rle_parameter);
    writer.feed(src, src_end);
    writer.finish();
}

void bytesRLE_save(std::vector<kavren_byte>& out_ctrl, std::vector<kavren_byte>& out_code,
                   const kavren_TStreamInput* src, int rle_parameter) {
    TBytesRleWriter writer(out_ctrl, out_code, rle_parameter);
    _readPieces(src, "bytesRLE_save() src->read()", [&](const kavren_byte* piece, const kavren_byte* piece_end) {
        writer.feed(piece, piece_end);
        return true;
    });
    writer.finish();
}

// ---- RLE0 ----

namespace {

// The RLE0 state machine over an encoder's state. Writing, it appends to code and literal;
// measuring (both null) it only counts what it would write, so both take the same decisions.
struct TRle0Coder {
    kavren_StreamPos_t codeSize;
    kavren_StreamPos_t len0;
    kavren_StreamPos_t literalLen;
    std::vector<kavren_byte>* code;
    std::vector<kavren_byte>* literal;

    bool isMeasuring() const { return code == nullptr; }

    void addZeros(kavren_StreamPos_t n) {
        if (n == 0) return;
        if (literalLen > 0) flushLiteral();
        len0 += n;
    }
    void addData(const kavren_byte* src, const kavren_byte* src_end) {
        while (src < src_end) {
            if (*src == 0) {
                const kavren_byte* end = _runEnd(src, src_end, 0);
                addZeros((kavren_StreamPos_t)(end - src));
                src = end;
            } else {
                const kavren_byte* end = std::find(src, src_end, (kavren_byte)0);
                if (literalLen == 0) writeZeroCount();
                if (literal) literal->insert(literal->end(), src, end);
                literalLen += (kavren_StreamPos_t)(end - src);
                src = end;
            }
        }
    }
    // A finished code is never empty; a measure of an untouched encoder leaves that byte out.
    void finish() {
        if (len0 > 0 || (codeSize == 0 && !isMeasuring())) writeZeroCount();
        if (literalLen > 0) flushLiteral();
    }

private:
    void putCount(kavren_StreamPos_t count) {
        if (code) packUInt(*code, count);
        codeSize += kavren_packUIntWithTag_size(count, 0);
    }
    void putBytes(const kavren_byte* bytes, kavren_StreamPos_t n) {
        if (code) code->insert(code->end(), bytes, bytes + (size_t)n);
        codeSize += n;
    }
    void writeZeroCount() {
        kavren_StreamPos_t z = len0;
        for (; z > kMaxRunLength; z -= kMaxRunLength) {
            putCount(kMaxRunLength);
            putCount(0);  // an empty literal between two zero runs
        }
        putCount(z);
        len0 = 0;
    }
    // _out_uncompressData
    void flushLiteral() {
        const kavren_byte* bytes = literal ? literal->data() : nullptr;
        kavren_StreamPos_t n = literalLen;
        for (; n > kMaxRunLength; n -= kMaxRunLength) {
            putCount(kMaxRunLength);
            putBytes(bytes, kMaxRunLength);
            if (bytes) bytes += kMaxRunLength;
            putCount(0);  // an empty zero run between two literals
        }
        putCount(n);
        putBytes(bytes, n);
        literalLen = 0;
        if (literal) literal->clear();
    }
};

TRle0Coder _writingCoder(std::vector<kavren_byte>& code, std::vector<kavren_byte>& literal, kavren_StreamPos_t len0) {
    return TRle0Coder{code.size(), len0, literal.size(), &code, &literal};
}
TRle0Coder _measuringCoder(const std::vector<kavren_byte>& code, const std::vector<kavren_byte>& literal,
                           kavren_StreamPos_t len0) {
    return TRle0Coder{code.size(), len0, literal.size(), nullptr, nullptr};
}

}  // namespace

void TSingleStreamRLE0::append(const kavren_byte* data, const kavren_byte* data_end) {
    TRle0Coder coder = _writingCoder(m_code, m_literal, m_len0);
    coder.addData(data, data_end);
    m_len0 = coder.len0;
}

void TSingleStreamRLE0::append(const kavren_TStreamInput* appendData) {
    TRle0Coder coder = _writingCoder(m_code, m_literal, m_len0);
    _readPieces(appendData, "TSingleStreamRLE0::append() appendData->read()",
                [&](const kavren_byte* piece, const kavren_byte* piece_end) {
                    coder.addData(piece, piece_end);
                    return true;
                });
    m_len0 = coder.len0;
}

void TSingleStreamRLE0::appendByZeroLen(kavren_StreamPos_t n) {
    TRle0Coder coder = _writingCoder(m_code, m_literal, m_len0);
    coder.addZeros(n);
    m_len0 = coder.len0;
}

void TSingleStreamRLE0::finishAppend() {
    TRle0Coder coder = _writingCoder(m_code, m_literal, m_len0);
    coder.finish();
    m_len0 = coder.len0;
}

kavren_StreamPos_t TSingleStreamRLE0::maxCodeSize(const kavren_byte* data, const kavren_byte* data_end) const {
    TRle0Coder coder = _measuringCoder(m_code, m_literal, m_len0);
    coder.addData(data, data_end);
    coder.finish();
    return coder.codeSize;
}

kavren_StreamPos_t TSingleStreamRLE0::maxCodeSize(const kavren_TStreamInput* appendData,
                                                  kavren_StreamPos_t stopAboveSize) const {
    TRle0Coder coder = _measuringCoder(m_code, m_literal, m_len0);
    bool isStopped = false;
    _readPieces(appendData, "TSingleStreamRLE0::maxCodeSize() appendData->read()",
                [&](const kavren_byte* piece, const kavren_byte* piece_end) {
                    coder.addData(piece, piece_end);
                    // what is written plus the pending literal bytes can only grow
                    isStopped = coder.codeSize + coder.literalLen > stopAboveSize;
                    return !isStopped;
                });
    if (isStopped) return coder.codeSize + coder.literalLen;
    coder.finish();
    return coder.codeSize;
}

kavren_StreamPos_t TSingleStreamRLE0::maxCodeSizeByZeroLen(kavren_StreamPos_t n) const {
    TRle0Coder coder = _measuringCoder(m_code, m_literal, m_len0);
    coder.addZeros(n);
    coder.finish();
    return coder.codeSize;
}

void TSingleStreamRLE0::clear() {
    m_code.clear();
    m_literal.clear();
    m_len0 = 0;
}

}  // namespace mordu_private
