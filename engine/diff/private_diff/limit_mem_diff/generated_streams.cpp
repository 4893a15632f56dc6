// generated_streams.cpp: cover codes, the uncovered-bytes stream, the difference streams and the
// cover-code stream.
#include "generated_streams.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "diff/private_diff/pack_uint.h"
#include "patch/uint_codec.h"

namespace mordu_private {

// Room a refill of the cover-code buffer needs for one more cover (three integers of 64 bits).
static const size_t kMaxCoverCodeSize = 32;
static const size_t kCoverCodeBufSize = 512 * 1024;
static const size_t kSubDiffWindowSize = 512 * 1024;
static const size_t kOldCacheSize = 512 * 1024;

// ---- cover codes ----

static kavren_uint _oldPosDelta(const kavren_TCover& cover, kavren_StreamPos_t lastOldEnd,
                                kavren_StreamPos_t* out_delta) {
    if (cover.oldPos < lastOldEnd) {
        *out_delta = lastOldEnd - cover.oldPos;
        return 1;  // backwards
    }
    *out_delta = cover.oldPos - lastOldEnd;
    return 0;
}

void packCover(std::vector<kavren_byte>& out_code, const kavren_TCover& cover, kavren_StreamPos_t lastOldEnd,
               kavren_StreamPos_t lastNewEnd) {
    kavren_StreamPos_t oldDelta;
    const kavren_uint sign = _oldPosDelta(cover, lastOldEnd, &oldDelta);
    packUIntWithTag(out_code, oldDelta, sign, 1);
    packUInt(out_code, cover.newPos - lastNewEnd);
    packUInt(out_code, cover.length);
}

size_t packCover_size(const kavren_TCover& cover, kavren_StreamPos_t lastOldEnd, kavren_StreamPos_t lastNewEnd) {
    kavren_StreamPos_t oldDelta;
    _oldPosDelta(cover, lastOldEnd, &oldDelta);
    return kavren_packUIntWithTag_size(oldDelta, 1) + kavren_packUIntWithTag_size(cover.newPos - lastNewEnd, 0) +
           kavren_packUIntWithTag_size(cover.length, 0);
}

// ---- differences ----

enum TSubDiffResult { kSubDiff_ok, kSubDiff_newReadError, kSubDiff_oldReadError };

// Puts new[newPos, +length) - old[oldPos, +length) into out; the old bytes pass through oldBuf.
static TSubDiffResult _readSubDiff(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                   kavren_StreamPos_t newPos, kavren_StreamPos_t oldPos, kavren_byte* out,
                                   size_t length, kavren_byte* oldBuf, size_t oldBufSize) {
    if (!newData->read(newData, newPos, out, out + length)) return kSubDiff_newReadError;
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(oldBufSize, length - done);
        if (!oldData->read(oldData, oldPos + done, oldBuf, oldBuf + n)) return kSubDiff_oldReadError;
        for (size_t i = 0; i < n; ++i) out[done + i] = (kavren_byte)(out[done + i] - oldBuf[i]);
        done += n;
    }
    return kSubDiff_ok;
}

// ---- TNewDataDiffStream ----

TNewDataDiffStream::TNewDataDiffStream(const TInputCovers& covers, const kavren_TStreamInput* newData)
    : TSequentialStream("TNewDataDiffStream::read() readFromPos error!"), m_covers(covers), m_newData(newData) {
    streamSize = getDataSize(covers, newData->streamSize);
}

kavren_StreamPos_t TNewDataDiffStream::getDataSize(const TInputCovers& covers, kavren_StreamPos_t newDataSize) {
    kavren_StreamPos_t gapSize = 0;
    kavren_StreamPos_t lastNewEnd = 0;
    for (size_t i = 0; i < covers.coverCount; ++i) {
        const kavren_TCover& cover = covers.covers[i];
        if (cover.newPos < lastNewEnd || cover.newPos > newDataSize || cover.length > newDataSize - cover.newPos)
            throw std::runtime_error("TNewDataDiffStream::getDataSize() cover list error!");
        gapSize += cover.newPos - lastNewEnd;
        lastNewEnd = cover.newPos + cover.length;
    }
    return gapSize + (newDataSize - lastNewEnd);
}

void TNewDataDiffStream::restart() {
    m_nextCoverIndex = 0;
    m_curNewPos = 0;
    m_gapEnd = m_covers.coverCount > 0 ? m_covers.covers[0].newPos : m_newData->streamSize;
}

void TNewDataDiffStream::_toNextGap() {
    const kavren_TCover& cover = m_covers.covers[m_nextCoverIndex++];
    m_curNewPos = cover.newPos + cover.length;
    m_gapEnd =
        m_nextCoverIndex < m_covers.coverCount ? m_covers.covers[m_nextCoverIndex].newPos : m_newData->streamSize;
}

bool TNewDataDiffStream::readNext(kavren_StreamPos_t, kavren_byte* out_data, kavren_byte* out_data_end) {
    while (out_data < out_data_end) {
        if (m_curNewPos == m_gapEnd) {
            if (m_nextCoverIndex == m_covers.coverCount) return false;
            _toNextGap();
            continue;
        }
        const size_t n = (size_t)std::min<kavren_StreamPos_t>(m_gapEnd - m_curNewPos, out_data_end - out_data);
        if (!m_newData->read(m_newData, m_curNewPos, out_data, out_data + n)) return false;
        m_curNewPos += n;
        out_data += n;
    }
    return true;
}

// ---- TNewDataSubDiffCoverStream ----

TNewDataSubDiffCoverStream::TNewDataSubDiffCoverStream(const kavren_TStreamInput* newData,
                                                       const kavren_TStreamInput* oldData, bool isInexactCover)
    : m_newData(newData), m_oldData(oldData), m_isInexactCover(isInexactCover) {
    streamHandle = this;
    streamSize = 0;
    read = _read;
    if (isInexactCover) m_buf.realloc(2 * kSubDiffWindowSize);
}

void TNewDataSubDiffCoverStream::resetCover(const kavren_TCover& cover) {
    m_cover = cover;
    streamSize = cover.length;
}

void TNewDataSubDiffCoverStream::resetCoverLen(kavren_StreamPos_t coverLength) {
    m_cover.length = coverLength;
    streamSize = coverLength;
}

kavren_BOOL TNewDataSubDiffCoverStream::_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                              kavren_byte* out_data, kavren_byte* out_data_end) {
    TNewDataSubDiffCoverStream* self = (TNewDataSubDiffCoverStream*)stream->streamHandle;
    return self->_readDiff(readFromPos, out_data, out_data_end) ? kavren_TRUE : kavren_FALSE;
}

bool TNewDataSubDiffCoverStream::_readDiff(kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                                           kavren_byte* out_data_end) {
    const size_t length = (size_t)(out_data_end - out_data);
    if (readFromPos > streamSize || length > streamSize - readFromPos) return false;
    if (!m_isInexactCover) {
        if (length > 0) memset(out_data, 0, length);
        return true;
    }
    while (out_data < out_data_end) {
        const kavren_StreamPos_t newPos = m_cover.newPos + readFromPos;
        const kavren_StreamPos_t oldPos = m_cover.oldPos + readFromPos;
        kavren_StreamPos_t offset = newPos - m_windowNewPos;
        const bool isInWindow = newPos >= m_windowNewPos && offset < m_windowSize && oldPos - m_windowOldPos == offset;
        if (!isInWindow) {
            const size_t size = (size_t)std::min<kavren_StreamPos_t>(kSubDiffWindowSize, streamSize - readFromPos);
            if (!_fillWindow(newPos, oldPos, size)) return false;
            offset = 0;
        }
        const size_t n = std::min<size_t>(m_windowSize - (size_t)offset, out_data_end - out_data);
        memcpy(out_data, m_buf.data() + offset, n);
        out_data += n;
        readFromPos += n;
    }
    return true;
}

bool TNewDataSubDiffCoverStream::_fillWindow(kavren_StreamPos_t newPos, kavren_StreamPos_t oldPos, size_t length) {
    m_windowSize = 0;
    if (_readSubDiff(m_newData, m_oldData, newPos, oldPos, m_buf.data(), length, m_buf.data() + kSubDiffWindowSize,
                     kSubDiffWindowSize) != kSubDiff_ok)
        return false;
    m_windowNewPos = newPos;
    m_windowOldPos = oldPos;
    m_windowSize = length;
    return true;
}

// ---- TNewDataSubDiffStream ----

TNewDataSubDiffStream::TNewDataSubDiffStream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                             const TInputCovers& covers, bool isInexactCover)
    : TSequentialStream("TNewDataSubDiffStream::read() readFromPos error!"),
      m_newData(newData),
      m_oldData(oldData),
      m_covers(covers),
      m_isInexactCover(isInexactCover) {
    streamSize = newData->streamSize;
    if (isInexactCover) m_oldCache.realloc(kOldCacheSize);
}

void TNewDataSubDiffStream::restart() { m_coverIndex = 0; }

bool TNewDataSubDiffStream::readNext(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end) {
    const size_t length = (size_t)(out_data_end - out_data);
    if (length > 0) memset(out_data, 0, length);
    if (!m_isInexactCover) return true;
    const kavren_StreamPos_t readEnd = readFromPos + length;
    while (m_coverIndex < m_covers.coverCount &&
           m_covers.covers[m_coverIndex].newPos + m_covers.covers[m_coverIndex].length <= readFromPos)
        ++m_coverIndex;
    for (size_t i = m_coverIndex; i < m_covers.coverCount && m_covers.covers[i].newPos < readEnd; ++i) {
        const kavren_TCover& cover = m_covers.covers[i];
        const kavren_StreamPos_t curReadNewPos = std::max(readFromPos, cover.newPos);
        const kavren_StreamPos_t end = std::min(readEnd, cover.newPos + cover.length);
        const TSubDiffResult result =
            _readSubDiff(m_newData, m_oldData, curReadNewPos, cover.oldPos + (curReadNewPos - cover.newPos),
                         out_data + (curReadNewPos - readFromPos), (size_t)(end - curReadNewPos), m_oldCache.data(),
                         m_oldCache.size());
        if (result == kSubDiff_newReadError)
            throw std::runtime_error("check newData->read(newData,curReadNewPos,out_data,out_data+len) error!");
        if (result == kSubDiff_oldReadError)
            throw std::runtime_error("check oldData->read(oldData,oldPos,cache,cache+rlen) error!");
    }
    return true;
}

// ---- TCoversStream ----

TCoversStream::TCoversStream(const TInputCovers& covers)
    : TSequentialStream("TCoversStream::read() readFromPos error!"), m_covers(covers) {
    streamSize = getDataSize(covers);
}

kavren_StreamPos_t TCoversStream::getDataSize(const TInputCovers& covers) {
    kavren_StreamPos_t size = 0;
    kavren_StreamPos_t lastOldEnd = 0;
    kavren_StreamPos_t lastNewEnd = 0;
    for (size_t i = 0; i < covers.coverCount; ++i) {
        const kavren_TCover& cover = covers.covers[i];
        size += packCover_size(cover, lastOldEnd, lastNewEnd);
        lastOldEnd = cover.oldPos + cover.length;
        lastNewEnd = cover.newPos + cover.length;
    }
    return size;
}

void TCoversStream::restart() {
    m_code.clear();
    m_codePos = 0;
    m_nextCoverIndex = 0;
    m_lastOldEnd = 0;
    m_lastNewEnd = 0;
}

void TCoversStream::_encodeMore() {
    m_code.clear();
    m_codePos = 0;
    while (m_nextCoverIndex < m_covers.coverCount && kCoverCodeBufSize - m_code.size() > kMaxCoverCodeSize) {
        const kavren_TCover& cover = m_covers.covers[m_nextCoverIndex++];
        packCover(m_code, cover, m_lastOldEnd, m_lastNewEnd);
        m_lastOldEnd = cover.oldPos + cover.length;
        m_lastNewEnd = cover.newPos + cover.length;
    }
}

bool TCoversStream::readNext(kavren_StreamPos_t, kavren_byte* out_data, kavren_byte* out_data_end) {
    while (out_data < out_data_end) {
        if (m_codePos == m_code.size()) {
            _encodeMore();
            if (m_code.empty()) return false;
        }
        const size_t n = std::min<size_t>(m_code.size() - m_codePos, out_data_end - out_data);
        memcpy(out_data, m_code.data() + m_codePos, n);
        m_codePos += n;
        out_data += n;
    }
    return true;
}

}  // namespace mordu_private
