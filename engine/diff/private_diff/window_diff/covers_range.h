// covers_range.h: a candidate window of the window selection (TCoversRange): a run of consecutive
// base covers, flags saying which of them its window holds, and the window box over those. Also the
// measures the selection judges covers by: diagonals, the densest diagonal band and the value of a
// cover for a box. Everything here works on cover lists only; no file data is read.
#ifndef VORLIX_COVERS_RANGE_H
#define VORLIX_COVERS_RANGE_H

#include <cstddef>

#include "patch/patch_types.h"

// A range of the new data paired with the old range searched for it; a window with oldLength 0
// carries no old range.
struct kavren_TWindow {
    kavren_StreamPos_t oldPos;
    kavren_StreamPos_t newPos;
    kavren_StreamPos_t oldLength;
    kavren_StreamPos_t newLength;
};

namespace mordu_private {

// oldPos - newPos, shifted by 2^63 so that it stays non-negative and ordered for every position a
// file can have.
constexpr kavren_StreamPos_t kDiagonalBias = (kavren_StreamPos_t)1 << 63;
inline kavren_StreamPos_t coverDiagonal(const kavren_TCover& c) { return c.oldPos - c.newPos + kDiagonalBias; }
inline kavren_StreamPos_t diagonalDistance(kavren_StreamPos_t a, kavren_StreamPos_t b) { return a < b ? b - a : a - b; }

// The old span of a box together with a cover: from the lower start to the higher end.
kavren_StreamPos_t oldSpan(const kavren_TWindow& box, const kavren_TCover& c);

// A cover as seen by the diagonal band search, kept in diagonal order apart from the cover list.
struct TDiagonalCover {
    kavren_StreamPos_t diagonal;
    kavren_StreamPos_t length;
    size_t coverIndex;
};

struct TDiagonalBand {
    kavren_StreamPos_t diagonal;     // G: the diagonal of the first cover with the densest band
    kavren_StreamPos_t coverLength;  // S: total length of the covers within halfWidth of G
};
// The densest band of half-width halfWidth over count covers sorted by diagonal (count > 0).
TDiagonalBand densestDiagonalBand(const TDiagonalCover* byDiagonal, size_t count, kavren_StreamPos_t halfWidth);

// How much a cover is worth to a box of at most oldWindowSize old bytes: its bytes inside the box
// in full, the rest at half, and a disjoint cover less the farther it lies; 0 when box and cover
// together would not fit.
kavren_StreamPos_t coverValue(const kavren_TCover& c, const kavren_TWindow& box, kavren_StreamPos_t oldWindowSize);

// One candidate window: the base covers [cover_begin, cover_end) it owns and the box over those
// whose flag is set. The flags of all ranges are one array parallel to the cover list.
struct TCoversRange {
    const kavren_TCover* cover_begin;
    const kavren_TCover* cover_end;
    unsigned char* flags;  // flags[i] belongs to cover_begin[i]
    kavren_TWindow box;

    size_t coverCount() const { return (size_t)(cover_end - cover_begin); }
    kavren_StreamPos_t newSpan() const;  // new end of the last cover - newPos of the first
    bool isFlagged(const kavren_TCover* c) const { return flags[c - cover_begin] != 0; }
    // Moves the first owned cover, keeping the flags aligned.
    void setBegin(const kavren_TCover* c) {
        flags += c - cover_begin;
        cover_begin = c;
    }

    // Flags exactly the covers whose diagonal is less than halfWidth from diagonal.
    void flagBand(kavren_StreamPos_t diagonal, kavren_StreamPos_t halfWidth);
    // The box over the flagged covers; all zero when none is flagged.
    void updateBox();
    // Flags unflagged covers that fit into the box together with it and overlap it or lie within
    // maxGapRatio/1024 of their own length from it, growing the box, until no further cover passes.
    void absorbCovers(kavren_StreamPos_t oldWindowSize, kavren_StreamPos_t maxGapRatio);
};

// Shares the unflagged covers between a's last and b's first flagged cover (a and b neighbours,
// a.cover_end == b.cover_begin) out to the box that values them most; flags and boxes stay.
void rebalanceRanges(TCoversRange& a, TCoversRange& b, kavren_StreamPos_t oldWindowSize);

// The smallest box holding two non-empty boxes.
kavren_TWindow boxUnion(const kavren_TWindow& a, const kavren_TWindow& b);

}  // namespace mordu_private

#endif
