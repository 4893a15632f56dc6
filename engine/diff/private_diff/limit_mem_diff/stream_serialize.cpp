// stream_serialize.cpp: the step stream of the single compressed diff and the two diff writers.
#include "stream_serialize.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "diff/private_diff/pack_uint.h"
#include "patch/streams.h"
#include "patch/uint_codec.h"

namespace mordu_private {

// ---- TStepStream ----

// The new bytes after the last cover need a cover to travel with; so does an empty list.
static bool _isNeedClosingCover(const TInputCovers& covers, kavren_StreamPos_t newDataSize) {
    // With no covers, even empty new data gets a zero-length closing cover, so the body has at
    // least one cover record and one step.
    if (covers.coverCount == 0) return true;
    const kavren_TCover& last = covers.covers[covers.coverCount - 1];
    // With a last cover at newPos 100 of length 20, new data of 150 bytes leaves 30 bytes
    // uncovered and needs the closing cover; new data of 120 bytes does not.
    return last.newPos + last.length != newDataSize;
}

// The closing cover has length 0 and sits at the end of the new data, so the gap before it is
// exactly the uncovered tail. Its old position is the end of the last cover, which is what
// m_lastOldEnd holds when it is coded.
static kavren_TCover _closingCover(const TInputCovers& covers, kavren_StreamPos_t newDataSize) {
    kavren_StreamPos_t oldEnd = 0;
    if (covers.coverCount > 0) {
        const kavren_TCover& last = covers.covers[covers.coverCount - 1];
        oldEnd = last.oldPos + last.length;
    }
    return kavren_TCover{oldEnd, newDataSize, 0};
}

TStepStream::TStepStream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                         const TInputCovers& covers, size_t patchStepMemSize, bool isInexactCover,
                         const kavren_TCallControl* control)
    : TSequentialStream("check readFromPos==0 error!"),
      m_covers(covers),
      m_patchStepMemSize(patchStepMemSize),
      m_newDataSize(newData->streamSize),
      m_isInexactCover(isInexactCover),
      m_subDiff(newData, oldData, isInexactCover),
      m_newDataDiff(covers, newData),
      m_closingCover(_closingCover(covers, newData->streamSize)),
      m_isNeedClosingCover(_isNeedClosingCover(covers, newData->streamSize)) {
    // Runs last because the walk uses the members set up above; streamSize is not valid before it.
    initStream(control);
}

// The counting pass: the same walk as the writing pass, adding up sizes instead of producing bytes.
void TStepStream::initStream(const kavren_TCallControl* control) {
    // Both passes go through doStep and decide by the same values, m_step_bufCover_size and
    // m_rle0. A decision based on m_step_bufCover itself would break this, as that buffer stays
    // empty while counting.
    m_isCounting = true;
    streamSize = 0;
    beginStep();
    do {
        mordu_throwIfCanceled(control);
    } while (doStep());
    // Saved before the rewind below, which resets both counters. The writing pass changes them
    // again, so the getters return these copies.
    m_finalCoverCount = m_coverCount;
    m_finalMaxStepMemSize = m_curMaxStepMemSize;
    m_isCounting = false;
    beginStep();
}

// Rewinds the walk for the counting pass, for the first read and for each restart. Any state that
// influences where steps are cut must be reset here, otherwise a second walk could differ from the
// measured streamSize.
void TStepStream::beginStep() {
    m_isHaveLeftCover = m_isHaveRightCover = false;
    m_isHaveClosingCover = m_isNeedClosingCover;
    // The closing cover is counted up front; each split adds one more during the walk.
    m_coverCount = m_covers.coverCount + (m_isNeedClosingCover ? 1 : 0);
    m_step_buf.clear();
    m_step_dataDiff.clear();
    m_readPosInStep = 0;
    m_curMaxStepMemSize = 0;
    m_lastOldEnd = m_lastNewEnd = 0;
    m_step_bufCover.clear();
    m_step_bufCover_size = 0;
    m_rle0.clear();
    m_step_dataDiffSize = 0;
    m_newDataDiffReadPos = 0;
    m_nextCoverIndex = 0;
    m_isHavePendingCover = false;
}

// Makes the next cover to place pending: the split parts first, then the list, then the closing cover.
bool TStepStream::_takeCover() {
    // A cover that did not fit stays pending while its predecessor step is closed, and is handed
    // out again here.
    if (m_isHavePendingCover) return true;
    // The left part goes before the right one, and both before the list, so covers keep their
    // newPos order and the gaps never become negative.
    if (m_isHaveLeftCover) {
        m_pendingCover = m_leftCover;
        m_isHaveLeftCover = false;
    } else if (m_isHaveRightCover) {
        m_pendingCover = m_rightCover;
        m_isHaveRightCover = false;
    } else if (m_nextCoverIndex < m_covers.coverCount) {
        m_pendingCover = m_covers.covers[m_nextCoverIndex++];
    } else if (m_isHaveClosingCover) {
        m_pendingCover = m_closingCover;
        m_isHaveClosingCover = false;
    } else {
        return false;
    }
    m_isHavePendingCover = true;
    return true;
}

// Places one cover into the open step, splits it, or closes the step before it. False when no
// cover and no open step are left.
bool TStepStream::doStep() {
    // The first call without a cover flushes the open step and returns true; the next one finds no
    // cover codes and returns false, which ends the walk.
    if (!_takeCover()) return _last_flush_step();
    const kavren_TCover cover = m_pendingCover;
    const size_t coverCodeSizeBefore = m_step_bufCover_size;
    // The code is added on trial, since the fit test has to count it; the split and close branches
    // cut it off again. The sub-difference stream is likewise set to this cover before the test
    // reads it.
    _addCoverCode(cover);
    m_subDiff.resetCover(cover);
    if (_isFitInStep(cover.length)) {
        _placeCover(cover);
    } else if (m_rle0.maxCodeSize() + coverCodeSizeBefore < (m_patchStepMemSize >> 1)) {
        _splitCover(cover, coverCodeSizeBefore);  // a step this empty is worth filling
    } else {
        _cutCoverCode(coverCodeSizeBefore);
        _closeStep();  // the cover stays pending and opens the next step
    }
    return true;
}

// The size computed while counting must equal the bytes packed while writing; otherwise the two
// passes would cut steps differently. The last ends move only in _placeCover, so a code that was
// cut off can be packed again against the same ends.
void TStepStream::_addCoverCode(const kavren_TCover& cover) {
    if (m_isCounting) {
        m_step_bufCover_size += packCover_size(cover, m_lastOldEnd, m_lastNewEnd);
    } else {
        packCover(m_step_bufCover, cover, m_lastOldEnd, m_lastNewEnd);
        m_step_bufCover_size = m_step_bufCover.size();
    }
}

void TStepStream::_cutCoverCode(size_t coverCodeSize) {
    m_step_bufCover_size = coverCodeSize;
    if (!m_isCounting) m_step_bufCover.resize(coverCodeSize);
}

// Whether the open step's cover codes plus the RLE0 code with coverLength more bytes (the
// sub-difference stream's current cover when inexact) stay within the step limit.
bool TStepStream::_isFitInStep(kavren_StreamPos_t coverLength) const {
    // Keeps the unsigned subtraction below from wrapping around when the cover codes alone exceed
    // the limit.
    if (m_step_bufCover_size > m_patchStepMemSize) return false;
    const kavren_StreamPos_t room = m_patchStepMemSize - m_step_bufCover_size;
    // An inexact cover is measured by its actual byte differences; an exact one counts as a run of
    // zeros, so its length is enough and no data is read.
    const kavren_StreamPos_t codeSize =
        m_isInexactCover ? m_rle0.maxCodeSize(&m_subDiff, room) : m_rle0.maxCodeSizeByZeroLen(coverLength);
    return codeSize <= room;
}

void TStepStream::_placeCover(const kavren_TCover& cover) {
    if (m_isInexactCover)
        m_rle0.append(&m_subDiff);
    else
        m_rle0.appendByZeroLen(cover.length);
    // With m_lastNewEnd at 120 and a cover at 150, the gap is 30 uncovered bytes. This relies on
    // covers sorted by newPos without overlap, as the subtraction is unsigned. The right part of a
    // split has a gap of 0.
    const kavren_StreamPos_t gap = cover.newPos - m_lastNewEnd;
    m_step_dataDiffSize += gap;
    m_newDataDiffReadPos += gap;
    m_lastOldEnd = cover.oldPos + cover.length;
    m_lastNewEnd = cover.newPos + cover.length;
    m_isHavePendingCover = false;
}

// Cuts the cover into the longest part of the series 3/4, 9/16, ... of it that fits, and the rest;
// both are placed by the next calls.
void TStepStream::_splitCover(const kavren_TCover& cover, size_t coverCodeSizeBefore) {
    // A left part still has its right part waiting, so splitting it again would overwrite
    // m_rightCover. The right part is taken after both flags are cleared and may be split again.
    if (m_isHaveLeftCover || m_isHaveRightCover)
        throw std::runtime_error("check (!isHaveLeftCover)&&(!isHaveRightCover) error!");
    kavren_StreamPos_t length = cover.length;
    kavren_StreamPos_t leftLength;
    for (;;) {
        // A length of 1000 gives 750, then 562, then 421. From length 2 on the result is at least
        // 1, so the left part is never empty; length 1 would give 0, which the check below
        // rejects.
        leftLength = (length >> 2) * 3 + (((length & 3) * 3) >> 2);  // 3/4 rounded down, without overflow
        // For an inexact cover the fit test measures the sub-difference stream, so that must be
        // shortened to the candidate length first.
        m_subDiff.resetCoverLen(leftLength);
        if (length <= 1) throw std::runtime_error("check clen>0 error!");
        if (_isFitInStep(leftLength)) break;
        length = leftLength;
    }
    m_leftCover = kavren_TCover{cover.oldPos, cover.newPos, leftLength};
    // The rest is taken from the whole cover, not from the last candidate: 1000 bytes with a left
    // part of 562 leave 438. Moving both positions by leftLength keeps the same old-to-new offset.
    m_rightCover = kavren_TCover{cover.oldPos + leftLength, cover.newPos + leftLength, cover.length - leftLength};
    m_isHaveLeftCover = m_isHaveRightCover = true;
    // Drops the code of the whole cover; each part gets its own code when it is placed.
    _cutCoverCode(coverCodeSizeBefore);
    ++m_coverCount;
    m_isHavePendingCover = false;
}

void TStepStream::_closeStep() {
    // If earlier steps took 200 uncovered bytes and this one 30, the clip is [200, 230). The gap
    // of a still pending cover is not included. The clip is set before the flush because the
    // counting pass adds its size to streamSize.
    m_step_dataDiff.reset(&m_newDataDiff, m_newDataDiffReadPos - m_step_dataDiffSize, m_newDataDiffReadPos);
    m_step_dataDiffSize = 0;
    _flush_step_code();
}

bool TStepStream::_last_flush_step() {
    // Every placed cover leaves a code, so a size of 0 means that no step is open.
    if (m_step_bufCover_size == 0) return false;
    _closeStep();
    return true;
}

void TStepStream::_flush_step_code() {
    // The code is complete only after this call, so its size is taken afterwards.
    m_rle0.finishAppend();
    const size_t codeSize = m_rle0.code().size();
    const size_t stepMemSize = m_step_bufCover_size + codeSize;
    m_curMaxStepMemSize = std::max(m_curMaxStepMemSize, stepMemSize);
    if (m_isCounting) {
        // Mirrors what reading delivers for a step: the two packed sizes, the cover codes, the
        // RLE0 code and the uncovered bytes. Only the codes count as step memory.
        streamSize += kavren_packUIntWithTag_size(m_step_bufCover_size, 0) + kavren_packUIntWithTag_size(codeSize, 0) +
                      m_step_dataDiff.size() + stepMemSize;
    } else {
        m_step_buf.clear();
        packUInt(m_step_buf, m_step_bufCover_size);
        packUInt(m_step_buf, codeSize);
        m_step_buf.insert(m_step_buf.end(), m_step_bufCover.begin(), m_step_bufCover.end());
        m_step_buf.insert(m_step_buf.end(), m_rle0.code().begin(), m_rle0.code().end());
    }
    // m_lastOldEnd and m_lastNewEnd are deliberately left alone: the first cover of the next step
    // is coded against the last placed one.
    m_step_bufCover.clear();
    m_step_bufCover_size = 0;
    m_rle0.clear();
}

void TStepStream::_toNextStep() {
    m_step_buf.clear();
    m_step_dataDiff.clear();
    m_readPosInStep = 0;
    // A closed step always puts its two sizes into m_step_buf, so a non-empty buffer marks it as
    // ready. Until then doStep is only placing or splitting covers.
    while (m_step_buf.empty()) {
        if (!doStep()) throw std::runtime_error("check stepDataLen>0 error!");
    }
}

// readTo: the current step's head from m_step_buf, then its uncovered bytes through the clip.
bool TStepStream::readNext(kavren_StreamPos_t, kavren_byte* out_data, kavren_byte* out_data_end) {
    while (out_data < out_data_end) {
        const size_t headSize = m_step_buf.size();
        const kavren_StreamPos_t stepSize = headSize + m_step_dataDiff.size();
        // Both sizes and the position are 0 after a rewind, so the first read also comes through
        // here to build the first step.
        if (m_readPosInStep == stepSize) {
            _toNextStep();
            continue;
        }
        const size_t want = (size_t)(out_data_end - out_data);
        size_t n;
        // With a head of 50 bytes, 30 uncovered bytes and position 40, a request for 100 bytes
        // takes 10 from the head, then 30 through the clip, then goes on with the next step.
        if (m_readPosInStep < headSize) {
            n = std::min(headSize - (size_t)m_readPosInStep, want);
            memcpy(out_data, m_step_buf.data() + m_readPosInStep, n);
        } else {
            n = (size_t)std::min<kavren_StreamPos_t>(stepSize - m_readPosInStep, want);
            if (!m_step_dataDiff.read(m_readPosInStep - headSize, out_data, out_data + n)) return false;
        }
        out_data += n;
        m_readPosInStep += n;
    }
    return true;
}

// ---- the header parts both writers share ----

static const char* _compressTypeName(const mordu_TCompress* compressPlugin) {
    if (!compressPlugin) return "";
    const char* name = compressPlugin->typeName();
    const size_t length = strlen(name);
    // An empty name would read as no compression, and '&' is the separator in the type string.
    if (length == 0 || length > kavren_kMaxPluginTypeLength || strchr(name, '&'))
        throw std::runtime_error("compressPlugin->typeName() error!");
    return name;
}

// magic, "&", the compress type name and its terminating 0 byte
static void _pushTypeString(TDiffStream& out, const char* prefix, const char* compressType) {
    out.pushBack((const kavren_byte*)prefix, strlen(prefix));
    out.pushBack((const kavren_byte*)compressType, strlen(compressType) + 1);
}

// A section's plain size, then its compressed-size field: reserved in the width of the plain size
// when a plugin may compress (any size that pays off fits), else the single byte 0.
static TPlaceholder _pushSectionSize(TDiffStream& out, const mordu_TCompress* compressPlugin,
                                     kavren_StreamPos_t plainSize) {
    out.packUInt(plainSize);
    return out.packUInt_placeholder(compressPlugin ? plainSize : 0);
}

// ---- the writers ----

void serialize_single_compressed_diff(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                      const TInputCovers& covers, const kavren_TStreamOutput* out_diff,
                                      const mordu_TCompress* compressPlugin, size_t patchStepMemSize,
                                      bool isInexactCover, kavren_TCallControl* control) {
    kavren_TCallControl_beginPass(control, newData->streamSize);
    if (patchStepMemSize < kMinStepMemSize)
        throw std::runtime_error("serialize_single_compressed_diff() patchStepMemSize too small error!");
    const char* compressType = _compressTypeName(compressPlugin);
    const kavren_StreamPos_t newDataSize = newData->streamSize;
    // small new data needs no more step memory than its own size
    const size_t stepMemLimit = newDataSize < patchStepMemSize
                                    ? (size_t)std::max<kavren_StreamPos_t>(newDataSize, kMinStepMemSize)
                                    : patchStepMemSize;
    // New data of 1000 bytes gets the minimum limit of 4096, and 100000 bytes under a larger
    // patchStepMemSize get 100000. The body is measured here because its counts and sizes are
    // written ahead of it.
    TStepStream stepStream(newData, oldData, covers, stepMemLimit, isInexactCover, control);

    TDiffStream out(out_diff);
    out.watchPushes(control, stepStream.streamSize);
    _pushTypeString(out, kavren_kSingleCompressedDiffPrefix, compressType);
    out.packUInt(newDataSize);
    out.packUInt(oldData->streamSize);
    // Includes splits and the closing cover, so it can exceed covers.coverCount.
    out.packUInt(stepStream.getCoverCount());
    out.packUInt(stepStream.getMaxStepMemSize());
    const TPlaceholder compressedSize = _pushSectionSize(out, compressPlugin, stepStream.streamSize);
    out.pushStream(stepStream, compressPlugin, compressedSize);
}

void serialize_compressed_diff(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                               const TInputCovers& covers, const kavren_TStreamOutput* out_diff,
                               const mordu_TCompress* compressPlugin, bool isInexactCover,
                               kavren_TCallControl* control) {
    kavren_TCallControl_beginPass(control, newData->streamSize);
    const char* compressType = _compressTypeName(compressPlugin);
    TNewDataDiffStream newDataDiff(covers, newData);  // checks the covers first
    TCoversStream coversStream(covers);

    std::vector<kavren_byte> rleCtrl;
    std::vector<kavren_byte> rleCode;
    {
        TNewDataSubDiffStream subDiff(newData, oldData, covers, isInexactCover);
        kavren_TWatchedStreamInput watched;  // for the cancellation alone: the sections' pushes are the progress
        try {
            bytesRLE_save(rleCtrl, rleCode, kavren_TWatchedStreamInput_init(&watched, &subDiff, control, 0, 0),
                          kRle_bestSize);
        } catch (...) {
            // A failed read of the input takes precedence over the error it caused in
            // bytesRLE_save; if there was none, the caught exception goes on.
            subDiff.rethrowReadError();
            throw;
        }
    }
    kavren_TStreamInput rleCtrlStream;
    kavren_TStreamInput rleCodeStream;
    // The streams refer to the vectors' memory, so the vectors must stay unchanged until both
    // sections are pushed.
    mem_as_hStreamInput(&rleCtrlStream, rleCtrl.data(), rleCtrl.data() + rleCtrl.size());
    mem_as_hStreamInput(&rleCodeStream, rleCode.data(), rleCode.data() + rleCode.size());

    TDiffStream out(out_diff);
    out.watchPushes(control, coversStream.streamSize + rleCtrlStream.streamSize + rleCodeStream.streamSize +
                                 newDataDiff.streamSize);
    _pushTypeString(out, kavren_kCompressedDiffPrefix, compressType);
    out.packUInt(newData->streamSize);
    out.packUInt(oldData->streamSize);
    out.packUInt(covers.coverCount);
    // All four size pairs precede the four bodies, in the same order as the pushes below; each
    // placeholder must go to the push of its own section.
    const TPlaceholder coversSize = _pushSectionSize(out, compressPlugin, coversStream.streamSize);
    const TPlaceholder rleCtrlSize = _pushSectionSize(out, compressPlugin, rleCtrlStream.streamSize);
    const TPlaceholder rleCodeSize = _pushSectionSize(out, compressPlugin, rleCodeStream.streamSize);
    const TPlaceholder newDataDiffSize = _pushSectionSize(out, compressPlugin, newDataDiff.streamSize);
    out.pushStream(coversStream, compressPlugin, coversSize);
    out.pushStream(&rleCtrlStream, compressPlugin, rleCtrlSize);
    out.pushStream(&rleCodeStream, compressPlugin, rleCodeSize);
    out.pushStream(newDataDiff, compressPlugin, newDataDiffSize);
}

}  // namespace mordu_private
