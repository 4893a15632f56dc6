// cover_readers.h: covers as the patchers read them: the step iterator of the single compressed
// diff, the covers reader interface of the compressed diff patcher with its streaming and in-memory
// forms, and the compact cover records of the cover array and the old-data caches.
#ifndef VORLIX_COVER_READERS_H
#define VORLIX_COVER_READERS_H

#include "decompress_stream.h"
#include "diff_info.h"
#include "patch_util.h"

// Positions of a cover from its three stored integers, relative to the previous cover's ends; false
// when the cover's positions or ends would not fit in 64 bits.
kavren_BOOL kavren_cover_fromDeltas(kavren_TCover* out_cover, kavren_StreamPos_t lastOldEnd,
                                    kavren_StreamPos_t lastNewEnd, kavren_StreamPos_t oldDelta,
                                    kavren_BOOL isOldBackward, kavren_StreamPos_t newDelta, kavren_StreamPos_t length);
inline bool kavren_isCoverInside(const kavren_TCover& cover, kavren_StreamPos_t oldSize, kavren_StreamPos_t newSize) {
    return kavren_isRangeIn(cover.oldPos, cover.length, oldSize) &&
           kavren_isRangeIn(cover.newPos, cover.length, newSize);
}

// Iterator over the cover bytes of the steps of a single compressed diff; the positions run on
// across steps, only the byte range is replaced per step.
struct sspatch_covers {
    const kavren_byte* coverBytes;
    const kavren_byte* coverBytesEnd;
    kavren_StreamPos_t lastOldEnd;
    kavren_StreamPos_t lastNewEnd;
    kavren_TCover cover;
};
void sspatch_covers_init(sspatch_covers* covers);
void sspatch_covers_setCoversBuf(sspatch_covers* covers, const kavren_byte* coverBytes,
                                 const kavren_byte* coverBytesEnd);
inline bool sspatch_covers_isFinish(const sspatch_covers* covers) {
    return covers->coverBytes == covers->coverBytesEnd;
}
// Decodes the next cover into covers->cover.
kavren_BOOL sspatch_covers_nextCover(sspatch_covers* covers);

// A source of covers for the compressed diff patcher.
struct TCoversReader {
    kavren_StreamPos_t (*leaveCoverCount)(const TCoversReader* covers);
    kavren_BOOL (*read_cover)(TCoversReader* covers, kavren_TCover* out_cover);
    kavren_BOOL (*is_finish)(const TCoversReader* covers);
    kavren_BOOL (*close)(TCoversReader* covers);
};

// Covers decoded from the covers section of a compressed diff, stored plain or compressed.
struct TStreamCoversReader {
    TCoversReader base;
    kavren_StreamPos_t leaveCount;
    kavren_StreamPos_t lastOldEnd;
    kavren_StreamPos_t lastNewEnd;
    TStreamCacheClip clip;
    TDecompressInputStream decompressStream;
};
// Opens the reader on the covers section at *inout_pos and advances the position past it; the
// reader can be closed whether this succeeded or not.
kavren_BOOL TStreamCoversReader_open(TStreamCoversReader* reader, const kavren_TDiffZHead* head,
                                     const kavren_TStreamInput* compressedDiff, kavren_StreamPos_t* inout_pos,
                                     kavren_TDecompress* decompressPlugin, kavren_byte* cacheBuf,
                                     kavren_size_t cacheSize, kavren_TPatchReason* reason);

// Covers as records with 32-bit fields when both data sizes are below 2^32, else 64-bit fields;
// each record also holds the offset of its bytes in an old-data cache.
struct TCoverRecords {
    kavren_byte* data;
    kavren_size_t count;
    kavren_BOOL is32;
};
struct TCacheCover {
    kavren_StreamPos_t oldPos;
    kavren_StreamPos_t newPos;
    kavren_StreamPos_t length;
    kavren_StreamPos_t cachePos;
};
inline kavren_BOOL kavren_coverRecords_is32(kavren_StreamPos_t oldSize, kavren_StreamPos_t newSize) {
    return (oldSize >> 32) == 0 && (newSize >> 32) == 0;
}
kavren_size_t kavren_coverRecords_recordSize(kavren_BOOL is32);
void kavren_coverRecords_get(const TCoverRecords* records, kavren_size_t index, TCacheCover* out_cover);
// The values must fit the record width (covers inside data of the sizes that chose it).
void kavren_coverRecords_set(TCoverRecords* records, kavren_size_t index, const TCacheCover& cover);
void kavren_coverRecords_sortByOld(TCoverRecords* records);
// Back into the covers' own order, by newPos.
void kavren_coverRecords_sortByNew(TCoverRecords* records);

// The in-memory cover array of the compressed diff patcher.
struct TArrayCoversReader {
    TCoversReader base;
    TCoverRecords records;
    kavren_size_t cur_index;
};
void TArrayCoversReader_init(TArrayCoversReader* reader, const TCoverRecords& records);

#endif
