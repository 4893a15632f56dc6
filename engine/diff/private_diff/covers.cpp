// covers.cpp: cover validity check, collation and the covers of a region.
#include "covers.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace mordu_private {

void TOldCover::Link(const TOldCover& next) {
    assert(isCollinear(next) && oldPos <= next.oldPos);
    // The length runs to the end of next, so the gap between the two is counted although its bytes
    // may differ: a cover at oldPos 10 linked to one at 20 of length 5 gets length 15.
    length = next.oldPos - oldPos + next.length;
}

void assert_covers_safe(const TInputCovers& covers, kavren_StreamPos_t newSize, kavren_StreamPos_t oldSize) {
    kavren_StreamPos_t lastNewEnd = 0;
    for (size_t i = 0; i < covers.coverCount; ++i) {
        const kavren_TCover& c = covers.covers[i];
        // Each position is checked against its size before the subtraction, as the unsigned
        // difference would otherwise wrap. With newSize 10, newPos 8 leaves room for 2, so length
        // 3 fails. Old ranges may overlap one another.
        const bool ok = c.length > 0 && c.newPos >= lastNewEnd && c.newPos < newSize &&
                        c.length <= newSize - c.newPos && c.oldPos < oldSize && c.length <= oldSize - c.oldPos;
        if (!ok) throw std::runtime_error("assert_covers_safe() cover list error!");
        lastNewEnd = c.newPos + c.length;
    }
}

void assert_covers_read_written(const TInputCovers& covers, kavren_StreamPos_t writtenOldPos) {
    for (size_t i = 0; i < covers.coverCount; ++i) {
        const kavren_TCover& c = covers.covers[i];
        if (c.oldPos + c.length > writtenOldPos + c.newPos)
            throw std::runtime_error("assert_covers_read_written() cover list error!");
    }
}

void collate_covers(std::vector<kavren_TCover>& covers, bool isCollateMergeCover) {
    if (covers.size() <= 1) return;
    std::sort(covers.begin(), covers.end(), cover_cmp_by_new_t());
    if (!isCollateMergeCover) return;

    size_t k = 0;  // index of the most recently retained cover
    for (size_t i = 1; i < covers.size(); ++i) {
        const kavren_TCover c = covers[i];
        kavren_TCover& keep = covers[k];
        const kavren_StreamPos_t keepNewEnd = keep.newPos + keep.length;
        if (c.newPos < keepNewEnd) {
            if (c.newPos + c.length <= keepNewEnd) continue;  // inside keep in the new data
            if (isSameDiagonal(keep, c)) {
                keep.length = c.newPos + c.length - keep.newPos;
                continue;
            }
            keep.length = c.newPos - keep.newPos;  // cut keep back to where c begins
            // A remnant of 4 bytes or fewer is dropped by leaving k in place, so c overwrites it.
            // With keep covering new bytes 0 to 9 and c starting at 3, the new bytes 0 to 2 end up
            // uncovered.
            if (keep.length > 4) ++k;
            covers[k] = c;
        } else if (c.newPos == keepNewEnd && c.oldPos == keep.oldPos + keep.length) {
            keep.length += c.length;
        } else {
            covers[++k] = c;
        }
    }
    covers.resize(k + 1);
}

void regionCovers(const std::vector<TOldCover>& covers, int64_t begin, int64_t end, std::vector<TOldCover>& out) {
    out.clear();
    auto it = std::upper_bound(covers.begin(), covers.end(), begin,
                               [](int64_t p, const TOldCover& c) { return p < c.newPos + c.length; });
    for (; it != covers.end() && it->newPos < end; ++it) {
        const int64_t from = std::max(it->newPos, begin);
        const int64_t to = std::min(it->newPos + it->length, end);
        out.push_back(TOldCover{it->oldPos + (from - it->newPos), from - begin, to - from});
    }
}

}  // namespace mordu_private
