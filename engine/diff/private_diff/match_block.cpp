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
// The reach of copies near gaps is halved no further than this.
constexpr kavren_StreamPos_t kMinNearGapReach = 4096;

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

// Stretches [begin, end) of a buffer.
typedef std::vector<std::pair<kavren_StreamPos_t, kavren_StreamPos_t>> TStretches;

// The old stretches within reach of where each new gap (kept new range) lies on the diagonals of
// the block covers (sorted by newPos) before and after it, sorted and joined.
TStretches _nearGapStretches(const std::vector<kavren_TCover>& blockCovers, const std::vector<kavren_TCover>& newGaps,
                             kavren_StreamPos_t oldSize, kavren_StreamPos_t reach) {
    TStretches stretches;
    size_t next = 0;  // the first block cover after the gap
    for (const kavren_TCover& gap : newGaps) {
        while (next < blockCovers.size() && blockCovers[next].newPos < gap.oldPos) ++next;
        for (size_t i = next > 0 ? next - 1 : next; i <= next && i < blockCovers.size(); ++i) {
            const kavren_TCover& b = blockCovers[i];
            // gap.oldPos is the gap's real position in the new data
            const int64_t at = (int64_t)gap.oldPos + ((int64_t)b.oldPos - (int64_t)b.newPos);
            const int64_t begin = std::max<int64_t>(0, at - (int64_t)reach);
            const int64_t end = std::min<int64_t>((int64_t)oldSize, at + (int64_t)(gap.length + reach));
            if (begin < end) stretches.emplace_back((kavren_StreamPos_t)begin, (kavren_StreamPos_t)end);
        }
    }
    std::sort(stretches.begin(), stretches.end());
    TStretches joined;
    for (const auto& st : stretches) {
        if (!joined.empty() && st.first <= joined.back().second)
            joined.back().second = std::max(joined.back().second, st.second);
        else
            joined.push_back(st);
    }
    return joined;
}

// Appends to ranges (kept old ranges, sorted) the parts of the stretches that no kept range holds,
// as copies packed after them, while the packed old data stays within size.
void _appendOldCopies(const TStretches& stretches, kavren_StreamPos_t size, std::vector<kavren_TCover>& ranges) {
    const size_t keptCount = ranges.size();
    kavren_StreamPos_t packedEnd = ranges.empty() ? 0 : _packedEnd(ranges.back());
    size_t k = 0;  // the first kept range that does not end before the stretch part
    for (auto st : stretches) {
        while (st.first < st.second) {
            while (k < keptCount && ranges[k].oldPos + ranges[k].length <= st.first) ++k;
            kavren_StreamPos_t end = st.second;
            if (k < keptCount && ranges[k].oldPos <= st.first) {  // held by a kept range
                st.first = std::min(end, ranges[k].oldPos + ranges[k].length);
                continue;
            }
            if (k < keptCount) end = std::min(end, ranges[k].oldPos);
            const kavren_StreamPos_t length = std::min(end - st.first, size - packedEnd);
            if (length == 0) return;
            ranges.push_back(kavren_TCover{st.first, packedEnd, length});
            packedEnd += length;
            st.first = end;
        }
    }
}

// Moves the kept ranges to their packed positions; returns the packed size.
size_t _packBuffer(kavren_byte* data, size_t size, const kavren_TCover* ranges, const kavren_TCover* rangesEnd) {
    if (ranges == rangesEnd) return 0;
    if (rangesEnd[-1].oldPos + rangesEnd[-1].length > size)
        throw std::runtime_error("TMatchBlockMem::packData() kept range outside the buffer!");
    for (const kavren_TCover* r = ranges; r < rangesEnd; ++r)
        memmove(data + r->newPos, data + r->oldPos, (size_t)r->length);
    return (size_t)_packedEnd(rangesEnd[-1]);
}

// Moves the first count kept ranges back to their real positions, last first, and zeroes the bytes
// between.
void _unpackBuffer(kavren_byte* data, size_t size, const std::vector<kavren_TCover>& ranges, size_t count) {
    size_t nextBegin = size;
    for (size_t i = count; i-- > 0;) {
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
void _clipCovers(kavren_TCover* covers, size_t coverCount, const std::vector<kavren_TCover>& ranges, TCoverPosField pos,
                 std::vector<kavren_TCover>& pieces) {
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

void TMatchBlockBase::_getPackedCover(kavren_StreamPos_t newSize, kavren_StreamPos_t oldSize,
                                      const TNearGapCopies& nearGapCopies) {
    std::sort(m_blockCovers.begin(), m_blockCovers.end(), cover_cmp_by_new_t());
    assert_covers_safe(inputCovers(m_blockCovers), newSize, oldSize);
    _getKeptRanges(m_blockCovers, &kavren_TCover::newPos, newSize, 1, m_packedNewRanges);
    const kavren_StreamPos_t gapBytes = m_packedNewRanges.empty() ? 0 : _packedEnd(m_packedNewRanges.back());
    const bool isCopying = nearGapCopies.reach > 0 && !m_blockCovers.empty() && gapBytes <= nearGapCopies.maxGapBytes;
    std::vector<kavren_TCover> byNew;
    if (isCopying) byNew = m_blockCovers;
    std::sort(m_blockCovers.begin(), m_blockCovers.end(), cover_cmp_by_old_t());
    // Without block covers nothing is packed, so the whole old data is kept, however short.
    const kavren_StreamPos_t minOldKept = m_blockCovers.empty() ? 1 : kMinKeptOldGap;
    _getKeptRanges(m_blockCovers, &kavren_TCover::oldPos, oldSize, minOldKept, m_packedOldRanges);
    m_keptOldRangeCount = m_packedOldRanges.size();
    // The reach is halved until the copies fit (down to kMinNearGapReach, where they are cut).
    for (kavren_StreamPos_t reach = nearGapCopies.reach; isCopying; reach /= 2) {
        m_packedOldRanges.resize(m_keptOldRangeCount);
        const kavren_StreamPos_t packedEnd = m_keptOldRangeCount > 0 ? _packedEnd(m_packedOldRanges.back()) : 0;
        const bool isLast = reach / 2 < kMinNearGapReach;
        const kavren_StreamPos_t room = isLast ? std::min(oldSize, packedEnd + nearGapCopies.maxCopyBytes) : oldSize;
        _appendOldCopies(_nearGapStretches(byNew, m_packedNewRanges, oldSize, reach), room, m_packedOldRanges);
        const kavren_StreamPos_t copied =
            m_packedOldRanges.empty() ? 0 : _packedEnd(m_packedOldRanges.back()) - packedEnd;
        if (isLast || copied <= nearGapCopies.maxCopyBytes) break;
    }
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
    const size_t oldSize = (size_t)(oldData_end - oldData);
    // The copies are taken before packing moves bytes over them.
    const kavren_TCover* kept = m_packedOldRanges.data();
    const kavren_TCover* keptEnd = kept + m_keptOldRangeCount;
    const kavren_TCover* copiesEnd = kept + m_packedOldRanges.size();
    std::vector<kavren_byte> copies;
    for (const kavren_TCover* r = keptEnd; r < copiesEnd; ++r)
        copies.insert(copies.end(), oldData + r->oldPos, oldData + r->oldPos + r->length);
    oldData_cur_end = oldData + _packBuffer(oldData, oldSize, kept, keptEnd);
    if (!copies.empty()) {
        memcpy(oldData_cur_end, copies.data(), copies.size());
        oldData_cur_end += copies.size();
    }
    newData_cur_end = newData + _packBuffer(newData, (size_t)(newData_end - newData), m_packedNewRanges.data(),
                                            m_packedNewRanges.data() + m_packedNewRanges.size());
}

void TMatchBlockMem::unpackData(IDiffInsertCover* insertCover, kavren_TCover* covers, size_t coverCount) {
    _unpackBuffer(oldData, (size_t)(oldData_end - oldData), m_packedOldRanges, m_keptOldRangeCount);
    oldData_cur_end = oldData_end;
    _unpackBuffer(newData, (size_t)(newData_end - newData), m_packedNewRanges, m_packedNewRanges.size());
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
