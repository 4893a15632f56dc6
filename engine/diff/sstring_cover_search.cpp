// sstring_cover_search.cpp: the search pass, linking and moving covers, widening, pruning with the
// cost model, the length limit and the stream loader.
#include "sstring_cover_search.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <stdexcept>

#include "diff/private_diff/compress_detect.h"
#include "diff/private_diff/match_lookups.h"
#include "diff/private_diff/suffix_string.h"

namespace mordu_private {

namespace {

// Matches are linked or joined across gaps of at most this many bytes.
constexpr int64_t kMaxLinkSpace = 511;
// A match must beat its code cost by this many bytes to enter the search pass's list.
constexpr int64_t kMinMatchGain = 2;

// Number of 7-bit groups of v, 1 to 9.
inline int64_t _packedLen(uint64_t v) {
    int64_t n = 1;
    while (n < 9 && (v >> (7 * n)) != 0) ++n;
    return n;
}

// Estimated size of the code of cover c following the reference cover r.
inline int64_t _coverCodeCost(const TOldCover& c, const TOldCover& r) {
    const int64_t dOld = c.oldPos - r.oldPos;
    const uint64_t absOld = dOld < 0 ? (uint64_t)-dOld : (uint64_t)dOld;
    return _packedLen(2 * absOld) + _packedLen((uint64_t)c.length) + _packedLen((uint64_t)(c.newPos - r.newPos));
}

class TCoverSearch {
public:
    TCoverSearch(const TDiffData& diffData, std::vector<TOldCover>& covers)
        : m_new(diffData.newData),
          m_newSize(diffData.newData_end - diffData.newData),
          m_old(diffData.oldData),
          m_oldSize(diffData.oldData_end - diffData.oldData),
          m_covers(covers) {}

    void findCovers(const TSuffixString& sstring, bool isInexactCover, size_t threadNum);
    void widenCovers(int64_t minExtendRatio);
    void pruneCovers(int minCoverScore, bool isLinkCovers, TCompressDetect& nocover, TCompressDetect& cover);

private:
    bool _tryLinkExtend(TOldCover& last, const TOldCover& match) const;
    void _tryMoveCover(TOldCover& last, const TOldCover& match) const;
    int64_t _widenLength(int64_t newPos, int64_t oldPos, int64_t maxLength, int64_t step,
                         int64_t minExtendRatio) const;

    const kavren_byte* m_new;
    int64_t m_newSize;
    const kavren_byte* m_old;
    int64_t m_oldSize;
    std::vector<TOldCover>& m_covers;
};

bool TCoverSearch::_tryLinkExtend(TOldCover& last, const TOldCover& match) const {
    const int64_t gap = last.linkSpaceLength(match);
    assert(gap >= 0);
    if (gap > kMaxLinkSpace || last.oldPos + last.length + gap + match.length > m_oldSize) return false;
    if (last.isCollinear(match)) {
        last.Link(match);
        return true;
    }
    // Coding the match bytes as differences on last's diagonal must not cost more than a new cover.
    const int64_t offset = match.newPos - last.newPos;
    if (!isRegionRleCostAtMost(m_new + match.newPos, (size_t)match.length, m_old + last.oldPos + offset,
                               (size_t)_coverCodeCost(match, last)))
        return false;

    int64_t e = offset + match.length * 2 / 3;
    const kavren_byte* n = m_new + last.newPos;
    const kavren_byte* o = m_old + last.oldPos;
    const int64_t maxE = std::min(m_newSize - last.newPos, m_oldSize - last.oldPos);
    while (e < maxE && n[e] == o[e]) ++e;
    while (e > 0 && n[e - 1] != o[e - 1]) --e;
    last.length = e;
    return true;
}

// Puts last onto match's diagonal when its bytes cost no more there, so that pruning can join them.
void TCoverSearch::_tryMoveCover(TOldCover& last, const TOldCover& match) const {
    if (last.isCollinear(match)) return;
    const int64_t movedOldPos = match.oldPos - (match.newPos - last.newPos);
    if (movedOldPos < 0 || movedOldPos + last.length > m_oldSize) return;
    const kavren_byte* n = m_new + last.newPos;
    const size_t costHere = getRegionRleCost(n, (size_t)last.length, m_old + last.oldPos);
    if (isRegionRleCostAtMost(n, (size_t)last.length, m_old + movedOldPos, costHere)) last.oldPos = movedOldPos;
}

// With several threads the lookups of the positions ahead are made by helpers while the walk goes
// on; the walk takes the same decisions on the same results.
void TCoverSearch::findCovers(const TSuffixString& sstring, bool isInexactCover, size_t threadNum) {
    if (m_oldSize == 0 || m_newSize <= (int64_t)TSuffixString::kMinStrLen) return;
    const size_t firstCover = m_covers.size();
    TOldCover last{0, 0, 0};
    const int64_t pEnd = m_newSize - (int64_t)TSuffixString::kMinStrLen;
    TMatchFinder finder(sstring, m_new, m_newSize, m_old, m_oldSize);
    std::unique_ptr<TLookAhead> ahead;
    if (threadNum > 1) ahead.reset(new TLookAhead(finder, pEnd, threadNum));
    auto bestMatchAt = [&](int64_t p, TOldCover& match) {
        return ahead ? ahead->bestMatchAt(p, match) : finder.bestMatchAt(p, match);
    };
    for (int64_t p = 0; p <= pEnd;) {
        TOldCover match;
        if (!bestMatchAt(p, match) || match.length - _coverCodeCost(match, last) < kMinMatchGain) {
            ++p;
            continue;
        }
        const bool hasLast = m_covers.size() > firstCover;
        if (!isInexactCover) {
            m_covers.push_back(match);
        } else if (!(hasLast && _tryLinkExtend(m_covers.back(), match))) {
            if (hasLast) _tryMoveCover(m_covers.back(), match);
            m_covers.push_back(match);
        }
        last = m_covers.back();
        p = std::max(p + 1, last.newPos + last.length);
    }
}

// Length by which a cover grows from (newPos, oldPos) in direction step (+1 or -1) over at most
// maxLength bytes: the walk length at the best density of equal bytes, or 0 when that density is
// below minExtendRatio / 1024 or the walk is too short.
int64_t TCoverSearch::_widenLength(int64_t newPos, int64_t oldPos, int64_t maxLength, int64_t step,
                                   int64_t minExtendRatio) const {
    const kavren_byte* n = m_new + newPos;
    const kavren_byte* o = m_old + oldPos;
    int64_t equalCount = 0;
    int64_t bestRatio = 0;
    int64_t bestLength = 0;
    for (int64_t t = 1; t <= maxLength; ++t) {
        const int64_t i = step * t;
        if (n[i] != o[i]) continue;
        ++equalCount;
        const int64_t ratio = equalCount * 1024 / (t + 4);
        if (ratio >= bestRatio) {
            bestRatio = ratio;
            bestLength = t;
        }
    }
    return (bestRatio >= minExtendRatio && bestLength > 2) ? bestLength : 0;
}

void TCoverSearch::widenCovers(int64_t minExtendRatio) {
    int64_t lo = 0;
    for (size_t i = 0; i < m_covers.size(); ++i) {
        TOldCover& c = m_covers[i];
        const int64_t hi = (i + 1 < m_covers.size()) ? m_covers[i + 1].newPos : m_newSize;
        const int64_t back =
            _widenLength(c.newPos, c.oldPos, std::min(c.oldPos, c.newPos - lo), -1, minExtendRatio);
        c.oldPos -= back;
        c.newPos -= back;
        c.length += back;
        // The forward walk starts at the cover's last byte, so step t reaches byte end + t - 1.
        const int64_t forth = _widenLength(c.newPos + c.length - 1, c.oldPos + c.length - 1,
                                           std::min(m_oldSize - (c.oldPos + c.length), hi - (c.newPos + c.length)),
                                           1, minExtendRatio);
        c.length += forth;
        lo = c.newPos + c.length;
    }
}

void TCoverSearch::pruneCovers(int minCoverScore, bool isLinkCovers, TCompressDetect& nocover,
                               TCompressDetect& cover) {
    size_t k = 0;
    TOldCover ref{0, 0, 0};
    for (size_t i = 0; i < m_covers.size(); ++i) {
        TOldCover c = m_covers[i];
        if (c.length == 0) continue;
        if (isLinkCovers) {
            auto isLinkable = [](const TOldCover& a, const TOldCover& b) {
                return a.isCollinear(b) && b.oldPos - (a.oldPos + a.length) <= kMaxLinkSpace;
            };
            const bool isJoinPrev = k > 0 && isLinkable(m_covers[k - 1], c);
            for (size_t j = i + 1; j < m_covers.size() && isLinkable(c, m_covers[j]); ++j) {
                c.Link(m_covers[j]);
                m_covers[j].length = 0;
            }
            if (isJoinPrev) {
                TOldCover& prev = m_covers[k - 1];
                prev.Link(c);
                const int64_t refEnd = ref.length;  // ref is prev before the link
                cover.add_chars(m_new + ref.newPos + refEnd, (size_t)(prev.length - refEnd),
                                m_old + ref.oldPos + refEnd);
                ref = prev;
                continue;
            }
        }
        const int64_t nocoverCost = (int64_t)nocover.cost(m_new + c.newPos, (size_t)c.length);
        const int64_t coverCost = (int64_t)cover.cost(m_new + c.newPos, (size_t)c.length, m_old + c.oldPos);
        if (nocoverCost - coverCost - _coverCodeCost(c, ref) < minCoverScore) continue;
        const int64_t refNewEnd = ref.newPos + ref.length;
        nocover.add_chars(m_new + refNewEnd, (size_t)(c.newPos - refNewEnd));
        cover.add_chars(m_new + c.newPos, (size_t)c.length, m_old + c.oldPos);
        m_covers[k++] = c;
        ref = c;
    }
    m_covers.resize(k);
}

kavren_TCover* _appendCovers(IDiffInsertCover* self, const kavren_TCover* covers, size_t count) {
    self->coverList->insert(self->coverList->end(), covers, covers + count);
    return self->coverList->data();
}

}  // namespace

void findCovers(const TDiffData& diffData, const TSuffixString& sstring, std::vector<TOldCover>& covers,
                bool isInexactCover, size_t threadNum) {
    TCoverSearch(diffData, covers).findCovers(sstring, isInexactCover, threadNum);
}

// The searched covers, improved and judged by the cost model.
static void _searchCovers(const TDiffData& diffData, const TSuffixString& sstring, std::vector<TOldCover>& found,
                          int minCoverScore, bool isInexactCover, size_t threadNum) {
    TCoverSearch search(diffData, found);
    search.findCovers(sstring, isInexactCover, threadNum);
    if (found.empty()) return;
    TCompressDetect nocover;  // statistic of the bytes left uncovered
    TCompressDetect cover;    // statistic of the differences under covers
    if (isInexactCover) {
        const int64_t minExtendRatio = std::min(std::max(36 * (int64_t)minCoverScore + 254, (int64_t)200), (int64_t)800);
        search.widenCovers(minExtendRatio);
        search.pruneCovers(minCoverScore, true, nocover, cover);
        search.widenCovers(minExtendRatio);
    } else {
        search.pruneCovers(minCoverScore, false, nocover, cover);
    }
}

void get_diff(const TDiffData& diffData, std::vector<kavren_TCover>& covers, int minCoverScore, size_t threadNum,
              bool isInexactCover, ICoverLinesListener* listener, const TSuffixString* sstring) {
    covers.clear();
    kavren_StreamPos_t newSize = (kavren_StreamPos_t)(diffData.newData_end - diffData.newData);
    kavren_StreamPos_t oldSize = (kavren_StreamPos_t)(diffData.oldData_end - diffData.oldData);
    const bool isSearchable = oldSize > 0 && newSize > TSuffixString::kMinStrLen;
    {
        std::unique_ptr<TSuffixString> ownSString;
        if (!sstring && isSearchable) {
            ownSString.reset(new TSuffixString(diffData.oldData, diffData.oldData_end, threadNum));
            sstring = ownSString.get();
        }
        if (isSearchable) {
            std::vector<TOldCover> found;
            _searchCovers(diffData, *sstring, found, minCoverScore, isInexactCover, threadNum);
            covers.reserve(found.size());
            for (const TOldCover& c : found)
                covers.push_back(kavren_TCover{(kavren_StreamPos_t)c.oldPos, (kavren_StreamPos_t)c.newPos,
                                               (kavren_StreamPos_t)c.length});
        }
        _limitCoverLenth(covers, kMaxLen);
        assert_covers_safe(inputCovers(covers), newSize, oldSize);
    }  // the index is released before the listener runs, which may need the memory

    if (listener && listener->insert_cover) {
        IDiffInsertCover insertCover{_appendCovers, &covers};
        listener->insert_cover(listener, &insertCover, covers.data(), covers.size(), &newSize, &oldSize);
        _limitCoverLenth(covers, kMaxLen);
        assert_covers_safe(inputCovers(covers), newSize, oldSize);
    }
}

void get_match_covers_by_sstring(const kavren_byte* newData, const kavren_byte* newData_end,
                                 const kavren_byte* oldData, const kavren_byte* oldData_end,
                                 std::vector<kavren_TCover>& covers, int minCoverScore, bool isUseFastFilter,
                                 size_t threadNum, bool isInexactCover, ICoverLinesListener* listener) {
    (void)isUseFastFilter;  // the search builds its prefix filter by itself, when lookups start failing
    const TDiffData diffData{newData, newData_end, oldData, oldData_end};
    get_diff(diffData, covers, minCoverScore, threadNum, isInexactCover, listener, nullptr);
}

void _limitCoverLenth(std::vector<kavren_TCover>& covers, kavren_StreamPos_t maxLen) {
    assert(maxLen > 0);
    auto isTooLong = [maxLen](const kavren_TCover& c) { return c.length > maxLen; };
    if (std::none_of(covers.begin(), covers.end(), isTooLong)) return;
    std::vector<kavren_TCover> limited;
    limited.reserve(covers.size() + 4);
    for (kavren_TCover rest : covers) {
        while (rest.length > maxLen) {
            kavren_StreamPos_t piece = rest.length;
            while (piece > maxLen) piece -= piece / 2;  // halve, rounding up
            limited.push_back(kavren_TCover{rest.oldPos, rest.newPos, piece});
            rest.oldPos += piece;
            rest.newPos += piece;
            rest.length -= piece;
        }
        limited.push_back(rest);
    }
    covers.swap(limited);
}

// True when [pos, pos + length) lies inside the stream (without overflow).
static bool _isInStream(const kavren_TStreamInput* stream, kavren_StreamPos_t pos, kavren_StreamPos_t length) {
    return pos <= stream->streamSize && length <= stream->streamSize - pos;
}

void loadOldAndNewStream(TAutoMem& mem, const kavren_TStreamInput* oldStream, kavren_StreamPos_t oldPos,
                         kavren_StreamPos_t oldSize, const kavren_TStreamInput* newStream, kavren_StreamPos_t newPos,
                         kavren_StreamPos_t newSize) {
    const bool isRangesOk = (oldSize == 0 || _isInStream(oldStream, oldPos, oldSize)) &&
                            _isInStream(newStream, newPos, newSize) && oldSize <= SIZE_MAX - newSize;
    if (!isRangesOk) throw std::runtime_error("loadOldAndNewStream() stream range error!");
    mem.realloc((size_t)(oldSize + newSize));
    kavren_byte* newBegin = mem.data() + oldSize;
    if (oldSize > 0 && !oldStream->read(oldStream, oldPos, mem.data(), newBegin))
        throw std::runtime_error("loadOldAndNewStream() read old stream error!");
    if (newSize > 0 && !newStream->read(newStream, newPos, newBegin, mem.data_end()))
        throw std::runtime_error("loadOldAndNewStream() read new stream error!");
}

}  // namespace mordu_private
