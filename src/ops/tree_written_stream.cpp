// tree_written_stream.cpp: reads of the new stream's files as written so far.
#include "tree_written_stream.h"

#include <fcntl.h>

namespace vorlix {
namespace {

// Stream files held open at once for reading back.
const size_t kMaxOpenWrittenFiles = 8;

}  // namespace

// Lays the files of newOrder end to end: with sizes 10, 0 and 5 the stream has 15 bytes, and
// position 12 is offset 2 of the third file. The manifest, the writer and rootFd are only borrowed
// and must outlive this object.
TWrittenStream::TWrittenStream(const TTreeManifest& manifest, int rootFd, TNewTreeWriter& writer)
    : m_manifest(manifest), m_rootFd(rootFd), m_writer(writer), m_open(kMaxOpenWrittenFiles) {
    for (uint32_t entry : manifest.newOrder) m_segments.addSegment(manifest.entries[entry].size);
    // Both handles point to this object, so it must stay at its address.
    m_source.handle = this;
    m_source.read = _readSegment;
    m_segments.setSource(&m_source);
    m_stream.streamHandle = this;
    m_stream.streamSize = m_segments.size();
    m_stream.read = _read;
}

kavren_BOOL TWrittenStream::_read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                  kavren_byte* out_data, kavren_byte* out_data_end) {
    TWrittenStream* self = (TWrittenStream*)stream->streamHandle;
    const uint64_t written = self->m_writer.streamWritten();
    // Compared by subtraction, so nothing overflows: with 100 bytes written, a read of 20 at 90
    // fails, one of 10 succeeds.
    if (readFromPos > written || (uint64_t)(out_data_end - out_data) > written - readFromPos) return kavren_FALSE;
    // Bytes already counted as written may still be in the writer's buffer.
    if (!self->m_writer.flushStream()) return kavren_FALSE;
    return self->m_segments.stream()->read(self->m_segments.stream(), readFromPos, out_data, out_data_end);
}

kavren_BOOL TWrittenStream::_readSegment(const TSegmentSource* source, size_t segment, uint64_t offset,
                                         kavren_byte* out, kavren_byte* out_end) {
    TWrittenStream* self = (TWrittenStream*)source->handle;
    const TTreeEntry& entry = self->m_manifest.entries[self->m_manifest.newOrder[segment]];
    const int fd = self->m_open.get(
        (uint32_t)segment, [&] { return openBeneath(self->m_rootFd, self->m_manifest.path(entry), O_RDONLY); });
    return fd >= 0 && preadAll(fd, out, out_end, offset);
}

}  // namespace vorlix
