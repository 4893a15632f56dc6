// match_block.h: match blocks. Known covers (block covers) are taken out of both buffers, the
// in-memory search runs on the compacted rest, and its covers are translated back to real positions
// and merged with the block covers by the search's insertion hook.
//
// Use, with buffers the caller owns (both are modified in place):
//     TMatchBlockMem block(blockCovers, newBegin, newEnd, oldBegin, oldEnd);
//     block._getPackedCover(newEnd - newBegin, oldEnd - oldBegin);
//     block.packData();
//     TCoversOptim listener(&block);
//     get_match_covers_by_sstring(block.newData, block.newData_cur_end, block.oldData, block.oldData_cur_end,
//                                 covers, 3, false, 1, isInexactCover, &listener);
// covers then holds the found covers and the block covers in real positions, sorted by newPos. The
// bytes the block covers accounted for are left zero in the buffers.
#ifndef VORLIX_MATCH_BLOCK_H
#define VORLIX_MATCH_BLOCK_H

#include <vector>

#include "diff/private_diff/covers.h"
#include "patch/patch_types.h"

namespace mordu_private {

// Where the block covers leave at most maxGapBytes new bytes (the gaps between and around them),
// the old bytes within reach of where each gap lies on the diagonal of the block cover before it
// and of the one after it follow the kept old ranges as copies, though block covers use them: the
// near copies of an edited stretch's text are often there (code that repeats within a file), and
// the covers around it use them. Placed after the kept ranges, they leave the packed old data
// beside the packed new data on the block covers' diagonals. The copies cost the index's sort: the
// reach is halved while they come to more than maxCopyBytes (and they never exceed the old buffer);
// where the gaps hold more than maxGapBytes, the kept old bytes are many already. A reach of 0: no
// copies.
struct TNearGapCopies {
    kavren_StreamPos_t reach;
    kavren_StreamPos_t maxGapBytes;
    kavren_StreamPos_t maxCopyBytes;
};

// A kept range is a kavren_TCover read as {real position (oldPos), packed position (newPos),
// length}: the bytes [real, real + length) of a buffer lie at [packed, packed + length) once packed.
class TMatchBlockBase {
public:
    explicit TMatchBlockBase(std::vector<kavren_TCover> blockCovers) : m_blockCovers(std::move(blockCovers)) {}

    // Computes the kept ranges of both buffers: the new data without the bytes the block covers
    // account for, the old data without the bytes they use and without uncovered old gaps of 15
    // bytes or less. With nearGapCopies (see there), copies of old bytes near the new gaps follow.
    // Leaves the block covers sorted by newPos. Throws when a block cover does not fit the sizes or
    // block covers overlap in the new data.
    void _getPackedCover(kavren_StreamPos_t newSize, kavren_StreamPos_t oldSize,
                         const TNearGapCopies& nearGapCopies = TNearGapCopies{0, 0, 0});

    const std::vector<kavren_TCover>& blockCovers() const { return m_blockCovers; }
    const std::vector<kavren_TCover>& packedOldRanges() const { return m_packedOldRanges; }
    const std::vector<kavren_TCover>& packedNewRanges() const { return m_packedNewRanges; }

protected:
    // Translates covers found on the packed data to real positions, splitting those that cross
    // kept ranges, and appends the pieces and the block covers through insertCover. Consumes the
    // kept ranges and the block covers.
    void _unpackData(IDiffInsertCover* insertCover, kavren_TCover* covers, size_t coverCount);

    std::vector<kavren_TCover> m_blockCovers;
    std::vector<kavren_TCover> m_packedOldRanges;  // the kept old ranges, then the copies
    size_t m_keptOldRangeCount = 0;
    std::vector<kavren_TCover> m_packedNewRanges;
};

class TMatchBlockMem : public TMatchBlockBase {
public:
    TMatchBlockMem(std::vector<kavren_TCover> blockCovers, kavren_byte* newBegin, kavren_byte* newEnd,
                   kavren_byte* oldBegin, kavren_byte* oldEnd)
        : TMatchBlockBase(std::move(blockCovers)),
          newData(newBegin),
          newData_end(newEnd),
          newData_cur_end(newEnd),
          oldData(oldBegin),
          oldData_end(oldEnd),
          oldData_cur_end(oldEnd) {}

    // Compacts both buffers to their kept ranges (after _getPackedCover).
    void packData();
    // Moves the kept ranges back (zeroing the bytes between them) and translates the covers.
    void unpackData(IDiffInsertCover* insertCover, kavren_TCover* covers, size_t coverCount);

    size_t curNewDataSize() const { return (size_t)(newData_cur_end - newData); }
    size_t curOldDataSize() const { return (size_t)(oldData_cur_end - oldData); }

    kavren_byte* const newData;
    kavren_byte* const newData_end;
    kavren_byte* newData_cur_end;  // end of the packed data while packed
    kavren_byte* const oldData;
    kavren_byte* const oldData_end;
    kavren_byte* oldData_cur_end;
};

// The search listener of a match block: its insertion hook unpacks the block and reports the real
// sizes. With a null matchBlock the hook does nothing.
struct TCoversOptim : public ICoverLinesListener {
    explicit TCoversOptim(TMatchBlockMem* block) : matchBlock(block) { insert_cover = _insert_cover; }

    static void _insert_cover(ICoverLinesListener* listener, IDiffInsertCover* insertCover, kavren_TCover* covers,
                              size_t coverCount, kavren_StreamPos_t* newSize, kavren_StreamPos_t* oldSize);

    TMatchBlockMem* matchBlock;
};

}  // namespace mordu_private

#endif
