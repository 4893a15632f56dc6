// match_block.cpp: kept ranges, packing and unpacking the buffers, translating covers back.
#include "match_block.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

#include "covers.h"

namespace mordu_private {

namespace {

// Uncovered old gaps shorter than this are left out of the packed old data: a match found there
// could hardly pay for its cover.
constexpr kavren_StreamPos_t kMinKeptOldGap = 16;

typedef kavren_StreamPos_t kavren_TCover::*TCoverPosField;

inline kavren_StreamPos_t _packedEnd(const kavren_TCover& range) { return range.newPos + range.length; }

// Kept ranges of a buffer of the given size: the stretches the covers (sorted by pos) leave free,
// those shorter than minKeptLength (>= 1) dropped.
void _getKeptRanges(const std::vector<kavren_TCover>& covers, TCoverPosField pos, kavren_StreamPos_t size,
                    kavren_StreamPos_t minKeptLength, std::vector<kavren_TCover>& ranges) {
    ranges.clear();
    kavren_StreamPos_t packedEnd = 0;
    auto keep = [&](kavren_StreamPos_t begin, kavren_StreamPos_t length) {
        if (length < minKeptLength) return;
        ranges.push_back(kavren_TCover{begin, packedEnd, length});
        packedEnd += length;
    };
    kavren_StreamPos_t s = 0;  // end of the covered stretch reached so far
    for (const kavren_TCover& c : covers) {
        if (c.*pos > s) keep(s, c.*pos - s);
        s = std::max(s, c.*pos + c.length);
    }
    assert(s <= size);
    keep(s, size - s);
}

// Moves the kept ranges to their packed positions; returns the packed size.
size_t _packBuffer(kavren_byte* data, size_t size, const std::vector<kavren_TCover>& ranges) {
    if (ranges.empty()) return 0;
    if (ranges.back().oldPos + ranges.back().length > size)
        throw std::runtime_error("TMatchBlockMem::packData() kept range outside the buffer!");
    for (const kavren_TCover& r : ranges) memmove(data + r.newPos, data + r.oldPos, (size_t)r.length);
    return (size_t)_packedEnd(ranges.back());
}

// Moves the kept ranges back to their real positions, last first, and zeroes the bytes between.
void _unpackBuffer(kavren_byte* data, size_t size, const std::vector<kavren_TCover>& ranges) {
    size_t nextBegin = size;
    for (size_t i = ranges.size(); i-- > 0;) {
        const kavren_TCover& r = ranges[i];
        const size_t realEnd = (size_t)(r.oldPos + r.length);
        memmove(data + r.oldPos, data + r.newPos, (size_t)r.length);
        memset(data + realEnd, 0, nextBegin - realEnd);
        nextBegin = (size_t)r.oldPos;
    }
    memset(data, 0, nextBegin);
}

// Makes the pos field of the covers (sorted by it) real. A cover that runs past the end of its kept
// range is cut there; the cut-off front parts, already real in pos, go to pieces.
void _clipCovers(kavren_TCover* covers, size_t coverCount, const std::vector<kavren_TCover>& ranges,
                 TCoverPosField pos, std::vector<kavren_TCover>& pieces) {
    size_t first = 0;  // the range holding the current cover's start
    for (size_t i = 0; i < coverCount; ++i) {
        kavren_TCover& c = covers[i];
        while (first < ranges.size() && c.*pos >= _packedEnd(ranges[first])) ++first;
        // Covers may overlap in the old data, so each one walks the ranges from its own start.
        size_t r = first;
        if (r == ranges.size()) throw std::runtime_error("error clip cover");
        while (c.*pos + c.length > _packedEnd(ranges[r])) {
            const kavren_StreamPos_t part = _packedEnd(ranges[r]) - c.*pos;
            kavren_TCover piece = c;
            piece.length = part;
            piece.*pos += ranges[r].oldPos - ranges[r].newPos;
            pieces.push_back(piece);
            c.oldPos += part;
            c.newPos += part;
            c.length -= part;
            if (++r == ranges.size()) throw std::runtime_error("error clip cover");
        }
        c.*pos += ranges[r].oldPos - ranges[r].newPos;
    }
}

// Appends covers through insertCover, updating the caller's view of the list.
void _append(IDiffInsertCover* insertCover, const std::vector<kavren_TCover>& more, kavren_TCover*& covers,
             size_t& coverCount) {
    if (more.empty()) return;
    covers = insertCover->insert_cover(insertCover, more.data(), more.size());
    coverCount += more.size();
}

}  // namespace

void TMatchBlockBase::_getPackedCover(kavren_StreamPos_t newSize, kavren_StreamPos_t oldSize) {
    std::sort(m_blockCovers.begin(), m_blockCovers.end(), cover_cmp_by_new_t());
    assert_covers_safe(inputCovers(m_blockCovers), newSize, oldSize);
    _getKeptRanges(m_blockCovers, &kavren_TCover::newPos, newSize, 1, m_packedNewRanges);
    std::sort(m_blockCovers.begin(), m_blockCovers.end(), cover_cmp_by_old_t());
    // Without block covers nothing is packed, so the whole old data is kept, however short.
    const kavren_StreamPos_t minOldKept = m_blockCovers.empty() ? 1 : kMinKeptOldGap;
    _getKeptRanges(m_blockCovers, &kavren_TCover::oldPos, oldSize, minOldKept, m_packedOldRanges);
    std::sort(m_blockCovers.begin(), m_blockCovers.end(), cover_cmp_by_new_t());
}

void TMatchBlockBase::_unpackData(IDiffInsertCover* insertCover, kavren_TCover* covers, size_t coverCount) {
    std::vector<kavren_TCover> pieces;
    _clipCovers(covers, coverCount, m_packedNewRanges, &kavren_TCover::newPos, pieces);
    _append(insertCover, pieces, covers, coverCount);

    std::sort(covers, covers + coverCount, cover_cmp_by_old_t());
    pieces.clear();
    _clipCovers(covers, coverCount, m_packedOldRanges, &kavren_TCover::oldPos, pieces);
    _append(insertCover, pieces, covers, coverCount);

    _append(insertCover, m_blockCovers, covers, coverCount);
    std::vector<kavren_TCover>().swap(m_blockCovers);
    std::sort(covers, covers + coverCount, cover_cmp_by_new_t());
    std::vector<kavren_TCover>().swap(m_packedOldRanges);
    std::vector<kavren_TCover>().swap(m_packedNewRanges);
}

void TMatchBlockMem::packData() {
    if (m_blockCovers.empty()) return;
    oldData_cur_end = oldData + _packBuffer(oldData, (size_t)(oldData_end - oldData), m_packedOldRanges);
    newData_cur_end = newData + _packBuffer(newData, (size_t)(newData_end - newData), m_packedNewRanges);
}

void TMatchBlockMem::unpackData(IDiffInsertCover* insertCover, kavren_TCover* covers, size_t coverCount) {
    _unpackBuffer(oldData, (size_t)(oldData_end - oldData), m_packedOldRanges);
    oldData_cur_end = oldData_end;
    _unpackBuffer(newData, (size_t)(newData_end - newData), m_packedNewRanges);
    newData_cur_end = newData_end;
    _unpackData(insertCover, covers, coverCount);
}

void TCoversOptim::_insert_cover(ICoverLinesListener* listener, IDiffInsertCover* insertCover, kavren_TCover* covers,
                                 size_t coverCount, kavren_StreamPos_t* newSize, kavren_StreamPos_t* oldSize) {
    TMatchBlockMem* block = static_cast<TCoversOptim*>(listener)->matchBlock;
    if (!block) return;
    assert(*newSize == block->curNewDataSize() && *oldSize == block->curOldDataSize());
    block->unpackData(insertCover, covers, coverCount);
    *newSize = block->curNewDataSize();
    *oldSize = block->curOldDataSize();
}

}  // namespace mordu_private
