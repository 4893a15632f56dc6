// cover_readers.cpp: decoding covers. Covers are stored as deltas against the previous cover's
// ends; this file turns them back into positions for both formats (the step iterator of the single
// compressed diff, the streaming reader of the compressed diff's covers section), and keeps covers
// as compact records for the in-memory cover array and the old-data caches.
#include "cover_readers.h"

#include <algorithm>
#include <cstring>

#include "uint_codec.h"

// Turns delta-coded covers into absolute positions and serves them from a byte buffer, a possibly
// compressed stream or an array of records. Both delta decoders go through kavren_cover_fromDeltas
// and carry the previous cover's old and new ends from one call to the next, so covers must be
// decoded in stored order. The two TCoversReader kinds fill the same four callbacks, which lets a
// caller use either one without knowing the source. Records come in a 32-bit and a 64-bit layout,
// chosen at run time by is32, and can be sorted by old or new position.
kavren_BOOL kavren_cover_fromDeltas(kavren_TCover* out_cover, kavren_StreamPos_t lastOldEnd,
                                    kavren_StreamPos_t lastNewEnd, kavren_StreamPos_t oldDelta,
                                    kavren_BOOL isOldBackward, kavren_StreamPos_t newDelta, kavren_StreamPos_t length) {
    const kavren_StreamPos_t kMax = kavren_kNullStreamPos;
    // Each limit is tested by subtraction so that no sum can wrap. With lastOldEnd 100, a backward
    // delta of 30 gives oldPos 70, while 130 would fall below 0 and is refused.
    if (isOldBackward ? oldDelta > lastOldEnd : oldDelta > kMax - lastOldEnd) return kavren_FALSE;
    if (newDelta > kMax - lastNewEnd) return kavren_FALSE;
    const kavren_StreamPos_t oldPos = isOldBackward ? lastOldEnd - oldDelta : lastOldEnd + oldDelta;
    const kavren_StreamPos_t newPos = lastNewEnd + newDelta;
    // Both ends must be representable, because the decoders add length to these positions to get
    // the base of the next cover.
    if (length > kMax - oldPos || length > kMax - newPos) return kavren_FALSE;
    out_cover->oldPos = oldPos;
    out_cover->newPos = newPos;
    out_cover->length = length;
    return kavren_TRUE;
}

// The zeroed cover makes the first deltas count from position 0, and the empty byte range makes
// sspatch_covers_nextCover return false until a buffer is set.
void sspatch_covers_init(sspatch_covers* covers) { memset(covers, 0, sizeof(*covers)); }

// Only the byte range is replaced. The last cover is kept, so deltas in a new buffer continue from
// the end of the previous one. The bytes are not copied and must stay valid while covers are
// decoded.
void sspatch_covers_setCoversBuf(sspatch_covers* covers, const kavren_byte* coverBytes,
                                 const kavren_byte* coverBytesEnd) {
    covers->coverBytes = coverBytes;
    covers->coverBytesEnd = coverBytesEnd;
}

kavren_BOOL sspatch_covers_nextCover(sspatch_covers* covers) {
    // The ends are taken before the test for remaining bytes, so after the false return at the end
    // of the buffer they hold the ends of the final cover.
    covers->lastOldEnd = covers->cover.oldPos + covers->cover.length;
    covers->lastNewEnd = covers->cover.newPos + covers->cover.length;
    if (covers->coverBytes >= covers->coverBytesEnd) return kavren_FALSE;
    // The top bit of the first byte is the direction of the old delta. It is read here because
    // unpacking moves coverBytes past it.
    const kavren_BOOL isOldBackward = (*covers->coverBytes >> 7) != 0;
    kavren_StreamPos_t oldDelta, newDelta, length;
    if (!kavren_unpackUIntWithTag(&covers->coverBytes, covers->coverBytesEnd, &oldDelta, 1)) return kavren_FALSE;
    if (!kavren_unpackUInt(&covers->coverBytes, covers->coverBytesEnd, &newDelta)) return kavren_FALSE;
    if (!kavren_unpackUInt(&covers->coverBytes, covers->coverBytesEnd, &length)) return kavren_FALSE;
    return kavren_cover_fromDeltas(&covers->cover, covers->lastOldEnd, covers->lastNewEnd, oldDelta, isOldBackward,
                                   newDelta, length);
}

// ---- streaming reader of the covers section

static kavren_StreamPos_t _stream_leaveCoverCount(const TCoversReader* covers) {
    return ((const TStreamCoversReader*)covers)->leaveCount;
}

// The number of covers comes from the head, not from the end of the data. The count drops before
// decoding, so a failed read uses up a cover too, but the last ends change only after success.
static kavren_BOOL _stream_read_cover(TCoversReader* covers, kavren_TCover* out_cover) {
    TStreamCoversReader* self = (TStreamCoversReader*)covers;
    if (self->leaveCount == 0) return kavren_FALSE;
    --self->leaveCount;
    kavren_StreamPos_t oldDelta, newDelta, length;
    kavren_byte first;
    if (!_TStreamCacheClip_unpackUIntWithTagByte(&self->clip, &oldDelta, &first, 1)) return kavren_FALSE;
    if (!_TStreamCacheClip_unpackUInt(&self->clip, &newDelta)) return kavren_FALSE;
    if (!_TStreamCacheClip_unpackUInt(&self->clip, &length)) return kavren_FALSE;
    if (!kavren_cover_fromDeltas(out_cover, self->lastOldEnd, self->lastNewEnd, oldDelta, (first >> 7) != 0, newDelta,
                                 length))
        return kavren_FALSE;
    // These sums cannot wrap, since kavren_cover_fromDeltas has checked both ends.
    self->lastOldEnd = out_cover->oldPos + out_cover->length;
    self->lastNewEnd = out_cover->newPos + out_cover->length;
    return kavren_TRUE;
}

// Asks the clip and not leaveCount, so a caller can tell a section with bytes left over from one
// whose covers are merely all read.
static kavren_BOOL _stream_is_finish(const TCoversReader* covers) {
    return _TStreamCacheClip_isFinish(&((const TStreamCoversReader*)covers)->clip);
}

static kavren_BOOL _stream_close(TCoversReader* covers) {
    return close_compressed_stream_as_uncompressed(&((TStreamCoversReader*)covers)->decompressStream);
}

kavren_BOOL TStreamCoversReader_open(TStreamCoversReader* reader, const kavren_TDiffZHead* head,
                                     const kavren_TStreamInput* compressedDiff, kavren_StreamPos_t* inout_pos,
                                     kavren_TDecompress* decompressPlugin, kavren_byte* cacheBuf,
                                     kavren_size_t cacheSize, kavren_TPatchReason* reason) {
    // The callbacks cast the TCoversReader pointer back to the whole reader, so base must stay at
    // its start.
    reader->base.leaveCoverCount = _stream_leaveCoverCount;
    reader->base.read_cover = _stream_read_cover;
    reader->base.is_finish = _stream_is_finish;
    reader->base.close = _stream_close;
    reader->leaveCount = head->coverCount;
    reader->lastOldEnd = 0;
    reader->lastNewEnd = 0;
    // The stream has to be initialized before getStreamClip is handed it.
    TDecompressInputStream_init(&reader->decompressStream);
    return getStreamClip(&reader->clip, &reader->decompressStream, head->coversSize, head->coversStoredSize,
                         compressedDiff, inout_pos, decompressPlugin, cacheBuf, cacheSize, reason);
}

// ---- cover records

template <class T>
struct TCoverRecordT {
    T oldPos;
    T newPos;
    T length;
    T cachePos;
};
typedef TCoverRecordT<uint32_t> TCoverRecord32;
typedef TCoverRecordT<uint64_t> TCoverRecord64;

// A record is four integers, so 16 bytes in the 32-bit layout and 32 in the 64-bit one; buffers
// for count records are sized from this.
kavren_size_t kavren_coverRecords_recordSize(kavren_BOOL is32) {
    return is32 ? sizeof(TCoverRecord32) : sizeof(TCoverRecord64);
}

template <class R>
static void _getRecord(const kavren_byte* data, kavren_size_t index, TCacheCover* out_cover) {
    const R& r = ((const R*)data)[index];
    out_cover->oldPos = r.oldPos;
    out_cover->newPos = r.newPos;
    out_cover->length = r.length;
    out_cover->cachePos = r.cachePos;
}

template <class R>
static void _setRecord(kavren_byte* data, kavren_size_t index, const TCacheCover& cover) {
    typedef decltype(R::oldPos) T;
    R& r = ((R*)data)[index];
    // The casts drop high bits without notice. Records may be 32-bit only when every position,
    // length and cachePos fits, as 4294967296 would be stored as 0.
    r.oldPos = (T)cover.oldPos;
    r.newPos = (T)cover.newPos;
    r.length = (T)cover.length;
    r.cachePos = (T)cover.cachePos;
}

void kavren_coverRecords_get(const TCoverRecords* records, kavren_size_t index, TCacheCover* out_cover) {
    if (records->is32)
        _getRecord<TCoverRecord32>(records->data, index, out_cover);
    else
        _getRecord<TCoverRecord64>(records->data, index, out_cover);
}

void kavren_coverRecords_set(TCoverRecords* records, kavren_size_t index, const TCacheCover& cover) {
    if (records->is32)
        _setRecord<TCoverRecord32>(records->data, index, cover);
    else
        _setRecord<TCoverRecord64>(records->data, index, cover);
}

template <class R, class Less>
static void _sortRecords(TCoverRecords* records, Less less) {
    R* begin = (R*)records->data;
    std::sort(begin, begin + records->count, less);
}

// The record type is known only at run time, so less must be a generic callable that compiles for
// both layouts.
template <class Less>
static void _sortRecordsBy(TCoverRecords* records, Less less) {
    if (records->is32)
        _sortRecords<TCoverRecord32>(records, less);
    else
        _sortRecords<TCoverRecord64>(records, less);
}

// Old positions may repeat, and std::sort is not stable, so covers with the same oldPos end up in
// no particular order.
void kavren_coverRecords_sortByOld(TCoverRecords* records) {
    _sortRecordsBy(records, [](const auto& a, const auto& b) { return a.oldPos < b.oldPos; });
}

void kavren_coverRecords_sortByNew(TCoverRecords* records) {
    // Covers decoded from deltas never start before the previous cover's new end, so only covers of
    // length 0 can share a newPos with the cover after them: (newPos, length) restores their order.
    _sortRecordsBy(records, [](const auto& a, const auto& b) {
        // A cover of length 0 at new position 50 sorts before one of length 8 that also starts at
        // 50.
        return a.newPos != b.newPos ? a.newPos < b.newPos : a.length < b.length;
    });
}

// ---- the in-memory cover array

static kavren_StreamPos_t _array_leaveCoverCount(const TCoversReader* covers) {
    const TArrayCoversReader* self = (const TArrayCoversReader*)covers;
    // This cannot go below 0, because reading stops advancing cur_index at count.
    return self->records.count - self->cur_index;
}

static kavren_BOOL _array_read_cover(TCoversReader* covers, kavren_TCover* out_cover) {
    TArrayCoversReader* self = (TArrayCoversReader*)covers;
    if (self->cur_index >= self->records.count) return kavren_FALSE;
    TCacheCover cover;
    // Covers come out in the order the records are stored, so any sorting must be done before
    // reading starts. The cachePos of the record is not passed on.
    kavren_coverRecords_get(&self->records, self->cur_index++, &cover);
    out_cover->oldPos = cover.oldPos;
    out_cover->newPos = cover.newPos;
    out_cover->length = cover.length;
    return kavren_TRUE;
}

static kavren_BOOL _array_is_finish(const TCoversReader* covers) {
    const TArrayCoversReader* self = (const TArrayCoversReader*)covers;
    return self->cur_index == self->records.count;
}

// The array reader opens nothing, so there is nothing to release here.
static kavren_BOOL _array_close(TCoversReader*) { return kavren_TRUE; }

// Initializing again with the same records rewinds to the first cover.
void TArrayCoversReader_init(TArrayCoversReader* reader, const TCoverRecords& records) {
    reader->base.leaveCoverCount = _array_leaveCoverCount;
    reader->base.read_cover = _array_read_cover;
    reader->base.is_finish = _array_is_finish;
    reader->base.close = _array_close;
    reader->records = records;
    reader->cur_index = 0;
}
