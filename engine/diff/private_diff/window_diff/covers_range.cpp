// covers_range.cpp: boxes, band flagging, absorbing and boundary rebalancing of candidate windows.
#include "covers_range.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace mordu_private {

typedef unsigned __int128 TUInt128;

namespace {

// A set of indices in [0, size) that finds the next member at or after a position in O(log size):
// one bit per index, and above it one bit per non-zero word of the level below.
class TIndexSet {
public:
    explicit TIndexSet(size_t size) : m_size(size) {
        size_t bits = size;
        do {
            bits = (bits + 63) / 64;
            m_levels.emplace_back(bits, 0);
        } while (bits > 1);
    }
    void insert(size_t i) {
        for (std::vector<uint64_t>& words : m_levels) {
            const bool wasEmpty = words[i / 64] == 0;
            words[i / 64] |= (uint64_t)1 << (i % 64);
            if (!wasEmpty) return;
            i /= 64;
        }
    }
    void erase(size_t i) {
        for (std::vector<uint64_t>& words : m_levels) {
            words[i / 64] &= ~((uint64_t)1 << (i % 64));
            if (words[i / 64] != 0) return;
            i /= 64;
        }
    }
    // The least member >= pos, or size() when there is none.
    size_t next(size_t pos) const {
        const size_t found = _next(0, pos);
        return found == SIZE_MAX ? m_size : found;
    }

private:
    size_t _next(size_t level, size_t pos) const {
        const std::vector<uint64_t>& words = m_levels[level];
        const size_t word = pos / 64;
        if (word >= words.size()) return SIZE_MAX;
        const uint64_t rest = words[word] & (~(uint64_t)0 << (pos % 64));
        if (rest != 0) return word * 64 + (size_t)__builtin_ctzll(rest);
        if (level + 1 == m_levels.size()) return SIZE_MAX;
        const size_t nextWord = _next(level + 1, word + 1);
        if (nextWord == SIZE_MAX) return SIZE_MAX;
        return nextWord * 64 + (size_t)__builtin_ctzll(words[nextWord]);
    }

    size_t m_size;
    std::vector<std::vector<uint64_t>> m_levels;
};

kavren_TWindow _coverBox(const kavren_TCover& c) { return kavren_TWindow{c.oldPos, c.newPos, c.length, c.length}; }

}  // namespace

kavren_TWindow boxUnion(const kavren_TWindow& a, const kavren_TWindow& b) {
    const kavren_StreamPos_t oldBegin = std::min(a.oldPos, b.oldPos);
    const kavren_StreamPos_t oldEnd = std::max(a.oldPos + a.oldLength, b.oldPos + b.oldLength);
    const kavren_StreamPos_t newBegin = std::min(a.newPos, b.newPos);
    const kavren_StreamPos_t newEnd = std::max(a.newPos + a.newLength, b.newPos + b.newLength);
    return kavren_TWindow{oldBegin, newBegin, oldEnd - oldBegin, newEnd - newBegin};
}

kavren_StreamPos_t oldSpan(const kavren_TWindow& box, const kavren_TCover& c) {
    return std::max(box.oldPos + box.oldLength, c.oldPos + c.length) - std::min(box.oldPos, c.oldPos);
}

TDiagonalBand densestDiagonalBand(const TDiagonalCover* byDiagonal, size_t count, kavren_StreamPos_t halfWidth) {
    TDiagonalBand best{0, 0};
    size_t lo = 0, hi = 0;  // the band of cover i is byDiagonal[lo, hi)
    kavren_StreamPos_t inBand = 0;
    for (size_t i = 0; i < count; ++i) {
        const kavren_StreamPos_t d = byDiagonal[i].diagonal;
        for (; hi < count && byDiagonal[hi].diagonal - d <= halfWidth; ++hi) inBand += byDiagonal[hi].length;
        for (; d - byDiagonal[lo].diagonal > halfWidth; ++lo) inBand -= byDiagonal[lo].length;
        if (inBand > best.coverLength) best = TDiagonalBand{d, inBand};
    }
    return best;
}

kavren_StreamPos_t coverValue(const kavren_TCover& c, const kavren_TWindow& box, kavren_StreamPos_t oldWindowSize) {
    const kavren_StreamPos_t n = c.length;
    if (oldSpan(box, c) > oldWindowSize) return 0;
    const kavren_StreamPos_t sharedBegin = std::max(c.oldPos, box.oldPos);
    const kavren_StreamPos_t sharedEnd = std::min(c.oldPos + n, box.oldPos + box.oldLength);
    if (sharedEnd > sharedBegin) {
        const kavren_StreamPos_t overlap = sharedEnd - sharedBegin;
        return overlap == n ? n : overlap + (n - overlap) / 2;
    }
    if (n == 0) return 0;
    // Disjoint: the gap is at most oldWindowSize here, so the factor (4W - 3g) / 8W lies in [1/8, 1/2].
    const TUInt128 gap = sharedBegin - sharedEnd;
    const TUInt128 w = oldWindowSize;
    return (kavren_StreamPos_t)((TUInt128)n * (4 * w - 3 * gap) / (8 * w));
}

kavren_StreamPos_t TCoversRange::newSpan() const {
    if (cover_begin == cover_end) return 0;
    return cover_end[-1].newPos + cover_end[-1].length - cover_begin->newPos;
}

void TCoversRange::flagBand(kavren_StreamPos_t diagonal, kavren_StreamPos_t halfWidth) {
    for (size_t i = 0; i < coverCount(); ++i)
        flags[i] = diagonalDistance(coverDiagonal(cover_begin[i]), diagonal) < halfWidth ? 1 : 0;
}

void TCoversRange::updateBox() {
    box = kavren_TWindow{0, 0, 0, 0};
    bool isHaveACover = false;
    for (size_t i = 0; i < coverCount(); ++i) {
        if (!flags[i]) continue;
        box = isHaveACover ? boxUnion(box, _coverBox(cover_begin[i])) : _coverBox(cover_begin[i]);
        isHaveACover = true;
    }
}

// Repeated passes over the unflagged covers in list order, each flagging the covers that pass with
// the box as it stands, would cost a pass per growth of the box. The same covers are found by
// jumping from one passing cover to the next: a cover passes when it lies close enough on the left
// (b + n + reach > x), close enough on the right (b < y + reach), and fits with the box. The first
// two only become true as the box [x, y) grows, so each cover turns "ready" once, found in order of
// its thresholds; the fit only becomes false, so a ready cover that does not fit is dropped for good.
void TCoversRange::absorbCovers(kavren_StreamPos_t oldWindowSize, kavren_StreamPos_t maxGapRatio) {
    if (box.oldLength == 0) return;  // no flagged cover: no old range to grow
    std::vector<size_t> unflagged;
    for (size_t i = 0; i < coverCount(); ++i)
        if (!flags[i]) unflagged.push_back(i);
    const size_t m = unflagged.size();
    if (m == 0) return;

    // reach: ⌊g·1024 / n⌋ <= maxGapRatio holds exactly for the gaps g < reach.
    std::vector<kavren_StreamPos_t> reach(m);
    for (size_t k = 0; k < m; ++k) {
        const TUInt128 r = ((TUInt128)(maxGapRatio + 1) * cover_begin[unflagged[k]].length + 1023) / 1024;
        reach[k] = r > ~(kavren_StreamPos_t)0 ? ~(kavren_StreamPos_t)0 : (kavren_StreamPos_t)r;
    }
    auto cover = [&](size_t k) -> const kavren_TCover& { return cover_begin[unflagged[k]]; };
    auto leftLimit = [&](size_t k) { return (TUInt128)cover(k).oldPos + cover(k).length + reach[k]; };
    std::vector<size_t> byLeft(m), byRight(m);
    std::iota(byLeft.begin(), byLeft.end(), 0);
    std::iota(byRight.begin(), byRight.end(), 0);
    std::sort(byLeft.begin(), byLeft.end(), [&](size_t a, size_t b) { return leftLimit(a) > leftLimit(b); });
    std::sort(byRight.begin(), byRight.end(), [&](size_t a, size_t b) {
        return (TUInt128)cover(a).oldPos + reach[b] < (TUInt128)cover(b).oldPos + reach[a];
    });

    std::vector<unsigned char> sidesClose(m, 0);
    TIndexSet ready(m);
    size_t nextLeft = 0, nextRight = 0;
    auto markSide = [&](size_t k) {
        if (++sidesClose[k] == 2) ready.insert(k);
    };
    auto promote = [&]() {
        const kavren_StreamPos_t x = box.oldPos, y = box.oldPos + box.oldLength;
        for (; nextLeft < m && leftLimit(byLeft[nextLeft]) > x; ++nextLeft) markSide(byLeft[nextLeft]);
        for (; nextRight < m && cover(byRight[nextRight]).oldPos < (TUInt128)y + reach[byRight[nextRight]]; ++nextRight)
            markSide(byRight[nextRight]);
    };

    promote();
    size_t pos = 0;
    bool isPassFlagged = false;
    for (;;) {
        const size_t k = ready.next(pos);
        if (k == m) {
            if (!isPassFlagged) return;  // a whole pass with this box flags nothing
            pos = 0;
            isPassFlagged = false;
            continue;
        }
        ready.erase(k);
        pos = k + 1;
        if (oldSpan(box, cover(k)) > oldWindowSize) continue;  // the box only grows: it never fits again
        flags[unflagged[k]] = 1;
        box = boxUnion(box, _coverBox(cover(k)));
        isPassFlagged = true;
        promote();
    }
}

void rebalanceRanges(TCoversRange& a, TCoversRange& b, kavren_StreamPos_t oldWindowSize) {
    const kavren_TCover* first = a.cover_end;
    while (first > a.cover_begin && !a.isFlagged(first - 1)) --first;
    const kavren_TCover* last = b.cover_begin;
    while (last < b.cover_end && !b.isFlagged(last)) ++last;

    // Boundary before first + d: a values first[0, d), b values first[d, k).
    kavren_StreamPos_t total = 0;
    for (const kavren_TCover* c = first; c < last; ++c) total += coverValue(*c, b.box, oldWindowSize);
    kavren_StreamPos_t best = total;
    const kavren_TCover* split = first;
    for (const kavren_TCover* c = first; c < last; ++c) {
        total = total - coverValue(*c, b.box, oldWindowSize) + coverValue(*c, a.box, oldWindowSize);
        if (total > best) {
            best = total;
            split = c + 1;
        }
    }
    a.cover_end = split;
    b.setBegin(split);
}

}  // namespace mordu_private
