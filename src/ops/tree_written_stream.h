// tree_written_stream.h: the new stream read back from the files the patch has written into the
// staging directory, for a content diff whose covers also copy new bytes already written. Only bytes
// handed to the writer can be read; the writer's buffer is written out first. The files are opened
// below the staging root (never through a symbolic link) through a small cache of descriptors.
#ifndef VORLIX_TREE_WRITTEN_STREAM_H
#define VORLIX_TREE_WRITTEN_STREAM_H

#include "tree/segment_stream.h"
#include "tree/tree_manifest.h"
#include "tree_new_files.h"
#include "tree_paths.h"

namespace vorlix {

class TWrittenStream {
public:
    TWrittenStream(const TTreeManifest& manifest, int rootFd, TNewTreeWriter& writer);
    TWrittenStream(const TWrittenStream&) = delete;
    TWrittenStream& operator=(const TWrittenStream&) = delete;

    // The new stream's bytes; a read of any byte not yet written fails.
    const kavren_TStreamInput* stream() const { return &m_stream; }

private:
    static kavren_BOOL _read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                             kavren_byte* out_data_end);
    static kavren_BOOL _readSegment(const TSegmentSource* source, size_t segment, uint64_t offset, kavren_byte* out,
                                    kavren_byte* out_end);

    const TTreeManifest& m_manifest;
    int m_rootFd;
    TNewTreeWriter& m_writer;
    TSegmentStream m_segments;
    TSegmentSource m_source;
    TDescriptorCache m_open;
    kavren_TStreamInput m_stream;
};

}  // namespace vorlix

#endif
