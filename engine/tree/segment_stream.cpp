// segment_stream.cpp: reads across segments, and the visits of the content diff's covers.
#include "segment_stream.h"

#include <algorithm>
#include <cstring>

// Presents a row of segments as one continuous input stream and finds which segments the covers of
// a diff touch. m_begins holds each segment's start and, last, the total size, so it is one longer
// than the list of segments; a position is looked up in it by binary search. Holes read as zeros,
// and other segments are passed on to the source. The visitor decodes covers and hands each to a
// callback, which marks the segments read or notes that a hole is read. The segments must be added
// before a TSegmentCoverage is built, as it sizes its marks then.
TSegmentStream::TSegmentStream() : m_begins(1, 0) {
    m_stream.streamHandle = this;
    m_stream.streamSize = 0;
    m_stream.read = _read;
}

void TSegmentStream::addSegment(uint64_t size, bool isHole) {
    m_begins.push_back(m_begins.back() + size);
    m_isHole.push_back(isHole);
    m_stream.streamSize = m_begins.back();
}

// pos must lie below size(). The closing total is left out of the search; sizes 3, 0, 4 give
// begins 0, 3, 3, 7, and position 3 is found in segment 2, past the empty one.
size_t TSegmentStream::segmentAt(uint64_t pos) const {
    // The last begin at or before pos, skipping empty segments that begin there too.
    return (size_t)(std::upper_bound(m_begins.begin(), m_begins.end() - 1, pos) - m_begins.begin()) - 1;
}

bool TSegmentStream::segmentsOf(const kavren_TCover& cover, size_t* out_first, size_t* out_last) const {
    // A cover running past the end is cut to it below: at size 7, a cover at 5 of length 10 ends
    // at position 6. Empty covers and those starting at or past the end touch nothing.
    if (cover.length == 0 || cover.oldPos >= size()) return false;
    *out_first = segmentAt(cover.oldPos);
    *out_last = segmentAt(cover.oldPos + std::min(cover.length, size() - cover.oldPos) - 1);
    return true;
}

kavren_BOOL TSegmentStream::_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                  kavren_byte* out_data, kavren_byte* out_data_end) {
    const TSegmentStream* self = (const TSegmentStream*)stream->streamHandle;
    const uint64_t length = (uint64_t)(out_data_end - out_data);
    if (readFromPos > stream->streamSize || length > stream->streamSize - readFromPos) return kavren_FALSE;
    if (length == 0) return kavren_TRUE;
    for (size_t segment = self->segmentAt(readFromPos); out_data < out_data_end; ++segment) {
        const uint64_t offset = readFromPos - self->m_begins[segment];
        // The offset is above 0 in the first segment at most; later ones are read from their
        // start. An empty segment gives n = 0 and is passed over without a call to the source.
        const uint64_t n = std::min<uint64_t>(self->segmentSize(segment) - offset, (uint64_t)(out_data_end - out_data));
        if (self->m_isHole[segment])
            memset(out_data, 0, (size_t)n);
        else if (n > 0 && !self->m_source->read(self->m_source, segment, offset, out_data, out_data + (size_t)n))
            return kavren_FALSE;
        out_data += n;
        readFromPos += n;
    }
    return kavren_TRUE;
}

// ---- covers

static void _visitor_onStepCovers(sspatch_coversListener* listener, const kavren_byte* covers,
                                  const kavren_byte* coversEnd) {
    TCoverVisitor* self = (TCoverVisitor*)listener->listenerData;
    // Once a cover fails to decode, the later batches are ignored too, so isBroken stays set.
    if (!covers || self->isBroken) return;
    sspatch_covers_setCoversBuf(&self->covers, covers, coversEnd);
    while (!sspatch_covers_isFinish(&self->covers)) {
        if (!sspatch_covers_nextCover(&self->covers)) {
            self->isBroken = true;
            return;
        }
        if (self->covers.cover.length > 0) self->onCover(self->context, self->covers.cover);
    }
}

TCoverVisitor::TCoverVisitor(void* context_, void (*onCover_)(void* context, const kavren_TCover& cover))
    : context(context_), onCover(onCover_), isBroken(false) {
    listenerData = this;
    onStepCoverCount = nullptr;
    onStepCovers = _visitor_onStepCovers;
    sspatch_covers_init(&covers);
}

TSegmentCoverage::TSegmentCoverage(const TSegmentStream& old)
    : m_old(old), m_isRead(old.segmentCount(), false), m_visitor(this, _onCover) {}

void TSegmentCoverage::_onCover(void* context, const kavren_TCover& cover) {
    TSegmentCoverage* self = (TSegmentCoverage*)context;
    size_t first, last;
    if (!self->m_old.segmentsOf(cover, &first, &last)) return;
    for (size_t s = first; s <= last; ++s) self->m_isRead[s] = true;
}

THoleCheck::THoleCheck(const TSegmentStream& old) : m_old(old), m_visitor(this, _onCover) {}

void THoleCheck::_onCover(void* context, const kavren_TCover& cover) {
    THoleCheck* self = (THoleCheck*)context;
    size_t first, last;
    if (!self->m_old.segmentsOf(cover, &first, &last)) return;
    // Empty segments can lie between first and last, so a hole counts only if it has bytes.
    for (size_t s = first; s <= last; ++s)
        if (self->m_old.isHole(s) && self->m_old.segmentSize(s) > 0) self->m_isHoleRead = true;
}
