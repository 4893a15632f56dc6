// covers.h: cover lists: the signed working form of the in-memory search, the two orderings, the
// validity rule every matcher's result is checked against, collation of gathered lists, and the
// covers of a region of the new data; and the hooks through which a caller of a search appends covers
// to its list.
#ifndef VORLIX_COVERS_H
#define VORLIX_COVERS_H

#include <cstdint>
#include <vector>

#include "patch/patch_types.h"

namespace mordu_private {

// The read-only view of a cover list that the writers take.
struct TInputCovers {
    const kavren_TCover* covers;
    size_t coverCount;
};
inline TInputCovers inputCovers(const std::vector<kavren_TCover>& covers) {
    return TInputCovers{covers.data(), covers.size()};
}

// Appends covers to a cover list for a listener.
struct IDiffInsertCover {
    // Appends count covers (which must not lie in the list itself) and returns the list's first
    // cover; the list may have moved.
    kavren_TCover* (*insert_cover)(IDiffInsertCover* self, const kavren_TCover* covers, size_t count);
    std::vector<kavren_TCover>* coverList;
};

// What a caller may hook into a search.
struct ICoverLinesListener {
    // Optional (null when absent). Called after the search with all its covers, which lie in the
    // data searched; may append covers through insertCover and change the sizes, after which the
    // search checks the list against the new sizes.
    void (*insert_cover)(ICoverLinesListener* listener, IDiffInsertCover* insertCover, kavren_TCover* covers,
                         size_t coverCount, kavren_StreamPos_t* newSize, kavren_StreamPos_t* oldSize);
};

// A cover with signed fields, so that differences of positions may be negative. Same layout as
// kavren_TCover.
struct TOldCover {
    int64_t oldPos;
    int64_t newPos;
    int64_t length;

    bool isCollinear(const TOldCover& next) const { return oldPos - newPos == next.oldPos - next.newPos; }
    int64_t linkSpaceLength(const TOldCover& next) const { return next.newPos - (newPos + length); }
    // Grows this cover to the end of next, which lies on the same diagonal further on.
    void Link(const TOldCover& next);
};
static_assert(sizeof(TOldCover) == sizeof(kavren_TCover), "TOldCover shares the cover list's memory");

// Two covers lie on one diagonal (tested with wrap-around arithmetic).
inline bool isSameDiagonal(const kavren_TCover& a, const kavren_TCover& b) {
    return a.oldPos + b.newPos == b.oldPos + a.newPos;
}

struct cover_cmp_by_new_t {
    bool operator()(const kavren_TCover& x, const kavren_TCover& y) const {
        return x.newPos != y.newPos ? x.newPos < y.newPos : x.length < y.length;
    }
};
struct cover_cmp_by_old_t {
    bool operator()(const kavren_TCover& x, const kavren_TCover& y) const {
        return x.oldPos != y.oldPos ? x.oldPos < y.oldPos : x.length < y.length;
    }
};

// Throws when the list is not sorted by newPos without overlap in the new data, or a cover is
// empty or reaches outside either data. A violation is a defect of the matcher that made the list.
void assert_covers_safe(const TInputCovers& covers, kavren_StreamPos_t newSize, kavren_StreamPos_t oldSize);
// Throws when a cover reads old bytes at or past writtenOldPos + its newPos: where the old data ends
// with the new data from writtenOldPos on, new bytes not yet written when the cover starts.
void assert_covers_read_written(const TInputCovers& covers, kavren_StreamPos_t writtenOldPos);

// Sorts by newPos and, with isCollateMergeCover, merges overlapping and continuing covers.
void collate_covers(std::vector<kavren_TCover>& covers, bool isCollateMergeCover);

// Of a list sorted by newPos without overlap: the parts of its covers that lie in [begin, end), with
// newPos counted from begin (out is replaced). Their diff is the diff of that region alone.
void regionCovers(const std::vector<TOldCover>& covers, int64_t begin, int64_t end, std::vector<TOldCover>& out);

}  // namespace mordu_private

#endif
