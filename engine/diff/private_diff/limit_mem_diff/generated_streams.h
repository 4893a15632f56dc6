// generated_streams.h: the input streams the diff writers generate from the new data, the old data
// and the cover list, so that no diff section is ever held whole in memory: the cover codes, the
// new bytes outside the covers, and the byte differences under the covers.
#ifndef VORLIX_GENERATED_STREAMS_H
#define VORLIX_GENERATED_STREAMS_H

#include <vector>

#include "diff/private_diff/covers.h"
#include "diff_stream.h"
#include "mem_buf.h"
#include "patch/streams.h"

namespace mordu_private {

// A cover code: the old-position delta with its sign in a 1-bit tag (1: backwards), the
// new-position delta and the length, relative to the ends of the previous cover.
void packCover(std::vector<kavren_byte>& out_code, const kavren_TCover& cover, kavren_StreamPos_t lastOldEnd,
               kavren_StreamPos_t lastNewEnd);
size_t packCover_size(const kavren_TCover& cover, kavren_StreamPos_t lastOldEnd, kavren_StreamPos_t lastNewEnd);

// An input stream over [clipBeginPos, clipEndPos) of another stream; empty until reset.
class TStreamClip {
public:
    TStreamClip() { clear(); }
    TStreamClip(const TStreamClip&) = delete;
    TStreamClip& operator=(const TStreamClip&) = delete;

    void reset(const kavren_TStreamInput* stream, kavren_StreamPos_t clipBeginPos, kavren_StreamPos_t clipEndPos) {
        TStreamInputClip_init(&m_clip, stream, clipBeginPos, clipEndPos);
    }
    void clear() { reset(mem_as_hStreamInput(&m_empty, nullptr, nullptr), 0, 0); }
    kavren_StreamPos_t size() const { return m_clip.base.streamSize; }
    bool read(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end) const {
        return m_clip.base.read(&m_clip.base, readFromPos, out_data, out_data_end) != kavren_FALSE;
    }

private:
    kavren_TStreamInput m_empty;
    TStreamInputClip m_clip;
};

// The new bytes that no cover covers, in new-data order: before the first cover, between the
// covers, after the last one.
class TNewDataDiffStream : public TSequentialStream {
public:
    // Checks the covers (sorted by newPos, no overlap, inside the new data).
    TNewDataDiffStream(const TInputCovers& covers, const kavren_TStreamInput* newData);
    // The number of uncovered new bytes; throws when the covers are out of order or reach past the end.
    static kavren_StreamPos_t getDataSize(const TInputCovers& covers, kavren_StreamPos_t newDataSize);

protected:
    void restart() override;
    bool readNext(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end) override;

private:
    void _toNextGap();

    const TInputCovers m_covers;
    const kavren_TStreamInput* m_newData;
    size_t m_nextCoverIndex = 0;  // the cover that ends the current gap
    kavren_StreamPos_t m_curNewPos = 0;
    kavren_StreamPos_t m_gapEnd = 0;
};

// The byte differences (new - old, modulo 256) under one cover. Exact covers read no data and
// give zeros. Inexact ones keep a window of computed differences, which the writer's repeated
// scans of the cover's start, also after resetCoverLen, are served from.
class TNewDataSubDiffCoverStream : public kavren_TStreamInput {
public:
    TNewDataSubDiffCoverStream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                               bool isInexactCover);
    TNewDataSubDiffCoverStream(const TNewDataSubDiffCoverStream&) = delete;
    TNewDataSubDiffCoverStream& operator=(const TNewDataSubDiffCoverStream&) = delete;

    void resetCover(const kavren_TCover& cover);
    void resetCoverLen(kavren_StreamPos_t coverLength);

private:
    static kavren_BOOL _read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                             kavren_byte* out_data_end);
    bool _readDiff(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end);
    bool _fillWindow(kavren_StreamPos_t newPos, kavren_StreamPos_t oldPos, size_t length);

    const kavren_TStreamInput* m_newData;
    const kavren_TStreamInput* m_oldData;
    const bool m_isInexactCover;
    kavren_TCover m_cover{0, 0, 0};
    TAutoMem m_buf;  // differences window, then old-data scratch of the same size
    kavren_StreamPos_t m_windowNewPos = 0;
    kavren_StreamPos_t m_windowOldPos = 0;
    size_t m_windowSize = 0;
};

// The byte differences over the whole new data: 0 outside the covers, and under them new - old
// (modulo 256) for inexact covers, 0 for exact ones.
class TNewDataSubDiffStream : public TSequentialStream {
public:
    TNewDataSubDiffStream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                          const TInputCovers& covers, bool isInexactCover);

protected:
    void restart() override;
    bool readNext(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end) override;

private:
    const kavren_TStreamInput* m_newData;
    const kavren_TStreamInput* m_oldData;
    const TInputCovers m_covers;
    const bool m_isInexactCover;
    TAutoMem m_oldCache;
    size_t m_coverIndex = 0;  // no cover before it ends after the read position
};

// The cover codes of all covers, encoded on demand into a bounded buffer.
class TCoversStream : public TSequentialStream {
public:
    explicit TCoversStream(const TInputCovers& covers);
    static kavren_StreamPos_t getDataSize(const TInputCovers& covers);

protected:
    void restart() override;
    bool readNext(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end) override;

private:
    void _encodeMore();

    const TInputCovers m_covers;
    std::vector<kavren_byte> m_code;
    size_t m_codePos = 0;  // first unread byte of m_code
    size_t m_nextCoverIndex = 0;
    kavren_StreamPos_t m_lastOldEnd = 0;
    kavren_StreamPos_t m_lastNewEnd = 0;
};

}  // namespace mordu_private

#endif
