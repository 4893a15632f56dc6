// segment_stream.h: one input stream over a sequence of segments, as the content diff of a tree diff
// sees each of its two streams: the old stream over the old files (and holes, old bytes the diff
// never reads), the new stream over the new files. Where a segment's bytes come from is the
// source's business (a file, memory, and later perhaps the new files already written); a hole reads
// as zeros, since the patcher's caches read ahead over bytes no cover uses.
//
// Beside it, the covers of a content diff as a patcher reads them, step by step: the diff side marks
// the segments its covers read, the patch side refuses covers that reach into a hole.
#ifndef VORLIX_SEGMENT_STREAM_H
#define VORLIX_SEGMENT_STREAM_H

#include <cstdint>
#include <vector>

#include "patch/cover_readers.h"
#include "patch/patch.h"

// How a segment stream reads the bytes of a segment.
struct TSegmentSource {
    void* handle;
    // Fills [out, out_end) with the bytes of segment `segment` from `offset` on; whole or nothing.
    kavren_BOOL (*read)(const TSegmentSource* source, size_t segment, uint64_t offset, kavren_byte* out,
                        kavren_byte* out_end);
};

class TSegmentStream {
public:
    TSegmentStream();
    TSegmentStream(const TSegmentStream&) = delete;
    TSegmentStream& operator=(const TSegmentStream&) = delete;

    void addSegment(uint64_t size, bool isHole = false);
    void setSource(const TSegmentSource* source) { m_source = source; }

    const kavren_TStreamInput* stream() const { return &m_stream; }
    uint64_t size() const { return m_stream.streamSize; }
    size_t segmentCount() const { return m_isHole.size(); }
    uint64_t segmentBegin(size_t segment) const { return m_begins[segment]; }
    uint64_t segmentSize(size_t segment) const { return m_begins[segment + 1] - m_begins[segment]; }
    bool isHole(size_t segment) const { return m_isHole[segment]; }
    // The segment holding byte pos (pos < size()).
    size_t segmentAt(uint64_t pos) const;
    // The first and last segment the cover's old bytes in the stream lie in (a cover may reach past
    // its end into the new stream already written); false for a cover that begins outside it.
    bool segmentsOf(const kavren_TCover& cover, size_t* out_first, size_t* out_last) const;

private:
    static kavren_BOOL _read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                             kavren_byte* out_data_end);

    kavren_TStreamInput m_stream;
    const TSegmentSource* m_source = nullptr;
    std::vector<uint64_t> m_begins;  // one more than the segments: the last is the stream's size
    std::vector<bool> m_isHole;
};

// A covers listener of the single-stream patcher that decodes each step's covers and hands each
// cover that reads old bytes to onCover, in order. Undecodable cover bytes end the visit (the
// patcher refuses them itself).
struct TCoverVisitor : public sspatch_coversListener {
    TCoverVisitor(void* context, void (*onCover)(void* context, const kavren_TCover& cover));

    void* context;
    void (*onCover)(void* context, const kavren_TCover& cover);
    sspatch_covers covers;
    bool isBroken;
};

// The diff side: which segments of the old stream the covers read.
class TSegmentCoverage {
public:
    explicit TSegmentCoverage(const TSegmentStream& old);
    sspatch_coversListener* listener() { return &m_visitor; }
    bool isRead(size_t segment) const { return m_isRead[segment]; }

private:
    static void _onCover(void* context, const kavren_TCover& cover);

    const TSegmentStream& m_old;
    std::vector<bool> m_isRead;
    TCoverVisitor m_visitor;
};

// The patch side: whether any cover reaches into a hole of the old stream.
class THoleCheck {
public:
    explicit THoleCheck(const TSegmentStream& old);
    sspatch_coversListener* listener() { return &m_visitor; }
    bool isHoleRead() const { return m_isHoleRead; }

private:
    static void _onCover(void* context, const kavren_TCover& cover);

    const TSegmentStream& m_old;
    bool m_isHoleRead = false;
    TCoverVisitor m_visitor;
};

#endif
