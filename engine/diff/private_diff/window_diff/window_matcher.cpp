// window_matcher.cpp: window selection: splitting long base covers, cutting the cover list into
// segments along changes of the dense diagonal, boxing each segment, then sharing, absorbing and
// merging until the candidate windows settle; and the big covers of each window.
#include "window_matcher.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "diff/private_diff/covers.h"

namespace mordu_private {

typedef unsigned __int128 TUInt128;

namespace {

// Gap ratios (gap * 1024 / cover length) up to which the two absorbing rounds take covers in.
constexpr kavren_StreamPos_t kFirstAbsorbGapRatio = 4096;
constexpr kavren_StreamPos_t kSecondAbsorbGapRatio = 8192;

kavren_StreamPos_t _checked_seg_size(kavren_StreamPos_t kSegSize, kavren_StreamPos_t oldWindowSize) {
    if (kSegSize == 0) {
        kSegSize = oldWindowSize / 64;
        if (kSegSize == 0) throw std::runtime_error("window size must be at least 64.");
    }
    if (kSegSize > oldWindowSize) throw std::runtime_error("segment size must not exceed the window size.");
    return kSegSize;
}

void _check_windows_safe(const std::vector<kavren_TWindow>& windows, kavren_StreamPos_t newDataSize,
                         kavren_StreamPos_t oldDataSize, kavren_StreamPos_t newWindowSize,
                         kavren_StreamPos_t oldWindowSize) {
    kavren_StreamPos_t lastNewEnd = 0;
    for (const kavren_TWindow& w : windows) {
        const bool ok = w.newLength > 0 && w.newLength <= newWindowSize && w.oldLength > 0 &&
                        w.oldLength <= oldWindowSize && w.newPos >= lastNewEnd && w.newPos <= newDataSize &&
                        w.newLength <= newDataSize - w.newPos && w.oldPos <= oldDataSize &&
                        w.oldLength <= oldDataSize - w.oldPos;
        if (!ok) throw std::runtime_error("_check_windows_safe() window list error!");
        lastNewEnd = w.newPos + w.newLength;
    }
}

kavren_StreamPos_t _splitCount(kavren_StreamPos_t length, kavren_StreamPos_t maxLen) {
    return length / maxLen + (length % maxLen != 0 ? 1 : 0);
}

}  // namespace

TWindowMatcher::TWindowMatcher(kavren_StreamPos_t newDataSize, kavren_StreamPos_t oldDataSize,
                               kavren_StreamPos_t newWindowSize, kavren_StreamPos_t oldWindowSize,
                               kavren_StreamPos_t kSegSize, std::vector<kavren_TCover>& baseCovers)
    : m_newDataSize(newDataSize),
      m_oldDataSize(oldDataSize),
      m_newWindowSize(newWindowSize),
      m_oldWindowSize(oldWindowSize),
      m_kSegSize(_checked_seg_size(kSegSize, oldWindowSize)),
      m_covers(baseCovers) {
    if (newWindowSize == 0) throw std::runtime_error("new window size must not be 0.");
    assert_covers_safe(inputCovers(baseCovers), newDataSize, oldDataSize);
    _splitLargeCovers();
}

// A cover longer than maxLen becomes k = ⌈n / maxLen⌉ covers on its diagonal, k - 1 of ⌈n / k⌉
// bytes and a shorter last one, so that no segment or window has to take a cover apart.
void TWindowMatcher::_splitLargeCovers() {
    const kavren_StreamPos_t maxLen = std::min(m_newWindowSize, m_kSegSize);
    const size_t count = m_covers.size();
    size_t splitCount = 0;
    for (const kavren_TCover& c : m_covers) splitCount += (size_t)_splitCount(c.length, maxLen);
    if (splitCount == count) return;

    // Filled from the back, so that every cover is read before its slot is written.
    m_covers.resize(splitCount);
    size_t writeEnd = splitCount;
    for (size_t i = count; i-- > 0;) {
        const kavren_TCover c = m_covers[i];
        const kavren_StreamPos_t k = _splitCount(c.length, maxLen);
        const kavren_StreamPos_t pieceLength = c.length / k + (c.length % k != 0 ? 1 : 0);
        for (kavren_StreamPos_t j = k; j-- > 0;) {
            const kavren_StreamPos_t offset = j * pieceLength;
            const kavren_StreamPos_t length = j + 1 < k ? pieceLength : c.length - offset;
            m_covers[--writeEnd] = kavren_TCover{c.oldPos + offset, c.newPos + offset, length};
        }
    }
}

void TWindowMatcher::search_windows(std::vector<kavren_TWindow>& out_windows) {
    clipRangeByOld();
    clipRangeByNew();
    rangesToWindows(out_windows);
    _check_windows_safe(out_windows, m_newDataSize, m_oldDataSize, m_newWindowSize, m_oldWindowSize);
}

void TWindowMatcher::clipRangeByOld() {
    _get_best_clips();
    _setBoxes();
    _rebalanceNeighbours();
    _absorbCovers(kFirstAbsorbGapRatio);
    _mergeNeighbours();
    m_ranges.erase(
        std::remove_if(m_ranges.begin(), m_ranges.end(), [](const TCoversRange& r) { return r.box.oldLength == 0; }),
        m_ranges.end());
    _rebalanceNeighbours();
    _absorbCovers(kSecondAbsorbGapRatio);
}

TDiagonalCover* TWindowMatcher::_byDiagonal(const TCoversRange& range) {
    return m_byDiagonal.data() + (range.cover_begin - m_covers.data());
}

// Cuts the cover list into segments of at most kSegSize new bytes (or single covers), each cut
// where the share of the dense diagonal changes most, weighed by the size of the smaller side, or
// at a wide gap in the new data.
void TWindowMatcher::_get_best_clips() {
    m_ranges.clear();
    m_flags.assign(m_covers.size(), 0);
    if (m_covers.empty()) return;
    m_byDiagonal.resize(m_covers.size());
    for (size_t i = 0; i < m_covers.size(); ++i)
        m_byDiagonal[i] = TDiagonalCover{coverDiagonal(m_covers[i]), m_covers[i].length, i};
    std::sort(m_byDiagonal.begin(), m_byDiagonal.end(),
              [](const TDiagonalCover& a, const TDiagonalCover& b) { return a.diagonal < b.diagonal; });

    const kavren_TCover* covers = m_covers.data();
    m_ranges.push_back(TCoversRange{covers, covers + m_covers.size(), m_flags.data(), kavren_TWindow{0, 0, 0, 0}});
    for (size_t i = 0; i < m_ranges.size();) {
        const TCoversRange range = m_ranges[i];
        if (range.coverCount() == 1 || range.newSpan() <= m_kSegSize) {
            ++i;
            continue;
        }
        const kavren_TCover* cut = _bestCut(range);
        if (cut <= range.cover_begin || cut >= range.cover_end)
            throw std::runtime_error("_get_best_clips() cut outside its range!");
        // Both parts keep their covers in diagonal order in their own slots.
        const size_t cutIndex = (size_t)(cut - covers);
        TDiagonalCover* sorted = _byDiagonal(range);
        std::stable_partition(sorted, sorted + range.coverCount(),
                              [cutIndex](const TDiagonalCover& d) { return d.coverIndex < cutIndex; });
        TCoversRange tail = range;
        tail.setBegin(cut);
        m_ranges[i].cover_end = cut;  // examined again
        m_ranges.push_back(tail);
    }
    std::sort(m_ranges.begin(), m_ranges.end(),
              [](const TCoversRange& a, const TCoversRange& b) { return a.cover_begin < b.cover_begin; });
}

const kavren_TCover* TWindowMatcher::_bestCut(const TCoversRange& range) {
    const kavren_StreamPos_t w = m_oldWindowSize;
    const kavren_StreamPos_t halfWidth = std::min(w / 4, std::max(w / 8, range.newSpan() / 2 + 64));
    const TDiagonalBand band = densestDiagonalBand(_byDiagonal(range), range.coverCount(), halfWidth);
    kavren_StreamPos_t total = 0;
    for (const kavren_TCover* c = range.cover_begin; c < range.cover_end; ++c) total += c->length;

    // Running sums over the covers before the cut: t all of them, h those in the band.
    kavren_StreamPos_t t = 0, h = 0;
    TUInt128 bestScore = 0;
    const kavren_TCover* best = range.cover_begin + 1;
    for (const kavren_TCover* cut = range.cover_begin + 1; cut < range.cover_end; ++cut) {
        const kavren_TCover& prev = cut[-1];
        t += prev.length;
        if (diagonalDistance(coverDiagonal(prev), band.diagonal) <= halfWidth) h += prev.length;
        // The band's share of each side, in 1/65536.
        const TUInt128 left = (TUInt128)h * 65536 / ((TUInt128)halfWidth + t);
        const TUInt128 right = (TUInt128)(band.coverLength - h) * 65536 / ((TUInt128)halfWidth + (total - t));
        const TUInt128 gap = cut->newPos - (prev.newPos + prev.length);
        const TUInt128 score =
            (TUInt128)std::min(t, total - t) * (left > right ? left - right : right - left) + 8 * gap + 1;
        if (score > bestScore) {
            bestScore = score;
            best = cut;
        }
    }
    return best;
}

// Each segment's box holds the covers near its densest diagonal; the band is narrowed until the
// box fits into the old window.
void TWindowMatcher::_setBoxes() {
    const kavren_StreamPos_t w = m_oldWindowSize;
    for (TCoversRange& range : m_ranges) {
        kavren_StreamPos_t halfWidth = std::max(w / 8, range.newSpan() / 2 + 64);
        const kavren_StreamPos_t diagonal =
            densestDiagonalBand(_byDiagonal(range), range.coverCount(), halfWidth).diagonal;
        for (;;) {
            range.flagBand(diagonal, halfWidth);
            range.updateBox();
            if (range.box.oldLength <= w) break;
            halfWidth = halfWidth >= 7 ? (halfWidth + 1) / 2 : halfWidth - 1;
            if (halfWidth == 0) throw std::runtime_error("kSegSize error!");
        }
    }
    std::vector<TDiagonalCover>().swap(m_byDiagonal);
}

void TWindowMatcher::_rebalanceNeighbours() {
    for (size_t i = 1; i < m_ranges.size(); ++i) rebalanceRanges(m_ranges[i - 1], m_ranges[i], m_oldWindowSize);
}

void TWindowMatcher::_absorbCovers(kavren_StreamPos_t maxGapRatio) {
    for (TCoversRange& range : m_ranges) range.absorbCovers(m_oldWindowSize, maxGapRatio);
}

// Neighbours whose boxes fit into one window and overlap or lie at most half a window apart in the
// old data become one range; chains merge from left to right, the emptied ranges are dropped later.
void TWindowMatcher::_mergeNeighbours() {
    for (size_t i = 1; i < m_ranges.size(); ++i) {
        TCoversRange& a = m_ranges[i - 1];
        TCoversRange& b = m_ranges[i];
        if (a.box.oldLength == 0 || b.box.oldLength == 0) continue;
        const kavren_TWindow both = boxUnion(a.box, b.box);
        if (both.oldLength > m_oldWindowSize) continue;
        if (both.oldLength > (TUInt128)a.box.oldLength + b.box.oldLength + m_oldWindowSize / 2) continue;
        b.setBegin(a.cover_begin);
        b.box = both;
        a.cover_end = a.cover_begin;
        a.box = kavren_TWindow{0, 0, 0, 0};
    }
}

// Cuts ranges whose box is longer in the new data than newWindowSize near the middle of the box,
// keeping at least an eighth of the covers (one for small ranges) on each side.
void TWindowMatcher::clipRangeByNew() {
    std::vector<TCoversRange> fitted;
    std::vector<TCoversRange> pending;
    for (const TCoversRange& range : m_ranges) {
        pending.push_back(range);
        while (!pending.empty()) {
            TCoversRange part = pending.back();
            pending.pop_back();
            // A single cover is never longer than newWindowSize after splitting.
            if (part.box.newLength <= m_newWindowSize || part.coverCount() < 2) {
                fitted.push_back(part);
                continue;
            }
            const size_t keep = part.coverCount() <= 15 ? 1 : part.coverCount() / 8;
            const kavren_StreamPos_t middle = part.box.newPos + part.box.newLength / 2;
            const kavren_TCover* cut =
                std::lower_bound(part.cover_begin, part.cover_end, middle,
                                 [](const kavren_TCover& c, kavren_StreamPos_t pos) { return c.newPos < pos; });
            cut = std::min(std::max(cut, part.cover_begin + keep), part.cover_end - keep);
            TCoversRange tail = part;
            tail.setBegin(cut);
            tail.updateBox();
            part.cover_end = cut;
            part.updateBox();
            pending.push_back(tail);
            pending.push_back(part);
        }
    }
    m_ranges.swap(fitted);
}

void TWindowMatcher::rangesToWindows(std::vector<kavren_TWindow>& out_windows) const {
    out_windows.clear();
    for (const TCoversRange& range : m_ranges)
        if (range.box.oldLength != 0) out_windows.push_back(range.box);
}

void getBigCoversInWindows(std::vector<std::vector<kavren_TCover>>& out_bigCovers,
                           const std::vector<kavren_TCover>& baseCovers, const std::vector<kavren_TWindow>& windows,
                           kavren_StreamPos_t minBigCoverLength) {
    const kavren_StreamPos_t minLength = std::max<kavren_StreamPos_t>(minBigCoverLength, 1);
    out_bigCovers.assign(windows.size(), std::vector<kavren_TCover>());
    size_t wi = 0;
    for (const kavren_TCover& base : baseCovers) {
        if (base.length < minLength) continue;
        kavren_TCover c = base;
        while (wi < windows.size()) {
            const kavren_TWindow& w = windows[wi];
            const kavren_StreamPos_t newEnd = w.newPos + w.newLength, oldEnd = w.oldPos + w.oldLength;
            if (w.newPos >= c.newPos + c.length) break;  // the window lies after the cover
            if (c.newPos >= newEnd) {
                ++wi;
                continue;
            }
            if (c.newPos < w.newPos) {
                const kavren_StreamPos_t skip = w.newPos - c.newPos;
                c = kavren_TCover{c.oldPos + skip, c.newPos + skip, c.length - skip};
            }
            if (c.oldPos + c.length <= w.oldPos || c.oldPos >= oldEnd) break;
            if (c.oldPos < w.oldPos) {
                const kavren_StreamPos_t skip = w.oldPos - c.oldPos;
                c = kavren_TCover{c.oldPos + skip, c.newPos + skip, c.length - skip};
            }
            const kavren_StreamPos_t newRoom = c.newPos < newEnd ? newEnd - c.newPos : 0;
            const kavren_StreamPos_t part = std::min(c.length, std::min(newRoom, oldEnd - c.oldPos));
            if (part >= minLength) out_bigCovers[wi].push_back(kavren_TCover{c.oldPos, c.newPos, part});
            c = kavren_TCover{c.oldPos + part, c.newPos + part, c.length - part};
            if (c.length < minLength) break;
        }
    }
}

void get_match_windows_from_baseCovers(kavren_StreamPos_t newDataSize, kavren_StreamPos_t oldDataSize,
                                       kavren_StreamPos_t newWindowSize, kavren_StreamPos_t oldWindowSize,
                                       kavren_StreamPos_t kSegSize, std::vector<kavren_TCover>& baseCovers,
                                       std::vector<kavren_TWindow>& out_windows,
                                       std::vector<std::vector<kavren_TCover>>& out_bigCovers,
                                       kavren_StreamPos_t minBigCoverLength) {
    TWindowMatcher matcher(newDataSize, oldDataSize, newWindowSize, oldWindowSize, kSegSize, baseCovers);
    matcher.search_windows(out_windows);
    getBigCoversInWindows(out_bigCovers, baseCovers, out_windows, minBigCoverLength);
}

}  // namespace mordu_private
