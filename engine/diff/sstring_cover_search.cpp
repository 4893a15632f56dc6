// sstring_cover_search.cpp: the search pass (with its preference for matches near the diagonal
// just used), linking and moving covers, widening, pruning with the cost model (which knows the cover
// codes it has kept), the length limit and the stream loader.
#include "sstring_cover_search.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "diff/private_diff/compress_detect.h"
#include "diff/private_diff/literal_history.h"
#include "diff/private_diff/match_lookups.h"
#include "diff/private_diff/old_index.h"
#include "diff/private_diff/suffix_string.h"
#include "diff/private_diff/written_matches.h"
#include "patch/uint_codec.h"

namespace mordu_private {

namespace {

// Matches are linked or joined across gaps of at most this many bytes.
constexpr int64_t kMaxLinkSpace = 511;
// A match must beat its code cost by this many bytes to enter the search pass's list.
constexpr int64_t kMinMatchGain = 3;
// A match is given up for the one a byte later when that one beats its code cost by at least this
// many bytes more, counting the byte it leaves as a literal (a lazy match, as LZ77 encoders make
// it): the longest match at each position is often a short copy from elsewhere that ends just
// inside a longer one.
constexpr int64_t kLazyMatchGain = 1;
// The walk over the new data reports its progress, and looks for a cancellation, every this many
// positions: a few milliseconds of work where nothing matches.
constexpr int64_t kWatchInterval = 1 << 12;
// An old-position delta of more than this many packed bytes (8 KiB or more) is a far jump: its bytes
// hardly compress, and pruning charges farJumpByteCost (kFarJumpByteCost) for each further byte.
constexpr int64_t kNearJumpBytes = 2;
// What pruning charges for the old-position delta and new-position gap of a cover code that repeat
// those of a kept cover: the compressor codes them as a short match.
constexpr int64_t kRepeatedJumpCost = 1;
// Pruning prices literal repeats only for covers up to this long; longer covers always pay.
constexpr int64_t kMaxRepeatPricedLength = 1024;
// A pruning shared by the searches of a diff's pieces keeps at most this many cover codes (a few
// MiB): a code repeated much later lies beyond the compressor's dictionary anyway.
constexpr size_t kMaxSharedCodes = (size_t)1 << 17;

// The packed length of v, the cover codes' integers.
inline int64_t _packedLen(uint64_t v) { return (int64_t)kavren_packUIntWithTag_size(v, 0); }

inline uint64_t _distance(int64_t a, int64_t b) { return a < b ? (uint64_t)(b - a) : (uint64_t)(a - b); }

// Estimated size of the code of cover c following the reference cover r, measured from r's start
// positions. Pruning judges covers by it: measured from r's ends it gave larger diffs.
inline int64_t _coverCodeCost(const TOldCover& c, const TOldCover& r) {
    return _packedLen(2 * _distance(c.oldPos, r.oldPos)) + _packedLen((uint64_t)c.length) +
           _packedLen((uint64_t)(c.newPos - r.newPos));
}

// Size of the code of cover c right after cover r, as the diff stores it (deltas from r's ends).
// The search pass judges matches and links by it: measured from r's start, a match after a long
// cover would seem to cost a far jump.
inline int64_t _coverCodeSize(const TOldCover& c, const TOldCover& r) {
    return _packedLen(2 * _distance(c.oldPos, r.oldPos + r.length)) + _packedLen((uint64_t)c.length) +
           _packedLen((uint64_t)(c.newPos - (r.newPos + r.length)));
}

// The most that match, or a near match in its place (no longer), can gain over its code after r:
// its old-position delta and its length take a byte each at least, and its new-position delta is
// that of match.
inline int64_t _mostGain(const TOldCover& match, const TOldCover& r) {
    return match.length - 2 - _packedLen((uint64_t)(match.newPos - (r.newPos + r.length)));
}
// A match the walk takes gains kMinMatchGain over a code of three bytes at least: the lookups need
// not report a shorter one.
static_assert(kMinMatchGain + 3 >= kMinMatchLength, "the lookups report every match the walk may take");

// The old-position delta of c's code after r (from r's old end, as the code stores it): its packed
// size, plus farJumpByteCost for every byte beyond kNearJumpBytes.
inline int64_t _jumpCost(const TOldCover& c, const TOldCover& r, int64_t farJumpByteCost) {
    const int64_t bytes = _packedLen(2 * _distance(c.oldPos, r.oldPos + r.length));
    return bytes + (bytes > kNearJumpBytes ? farJumpByteCost * (bytes - kNearJumpBytes) : 0);
}

// What a far jump costs beyond the code size that _coverCodeCost already counts.
inline int64_t _farJumpCharge(const TOldCover& c, const TOldCover& r, int64_t farJumpByteCost) {
    return _jumpCost(c, r, farJumpByteCost) - _packedLen(2 * _distance(c.oldPos, r.oldPos + r.length));
}

// A cover's code as the diff stores it after the cover r before it: the old-position delta from r's
// old end, the new-position gap from r's new end, and the length.
struct TCoverCode {
    int64_t oldDelta;
    int64_t newGap;
    int64_t length;
    bool operator==(const TCoverCode& other) const {
        return oldDelta == other.oldDelta && newGap == other.newGap && length == other.length;
    }
};

// A set of cover codes in one array (open addressing, linear probing, at most half full): pruning
// asks it once or twice per cover, and a lookup costs one cache miss where a node-based set costs
// two.
class TCoverCodeSet {
public:
    bool contains(const TCoverCode& code) const {
        if (m_slots.empty()) return false;
        for (size_t i = _home(code);; i = (i + 1) & (m_slots.size() - 1)) {
            if (m_slots[i] == code) return true;
            if (m_slots[i].length == kEmpty) return false;
        }
    }
    void insert(const TCoverCode& code) {
        if (2 * (m_count + 1) > m_slots.size()) _grow();
        size_t i = _home(code);
        while (!(m_slots[i] == code)) {
            if (m_slots[i].length == kEmpty) {
                m_slots[i] = code;
                ++m_count;
                return;
            }
            i = (i + 1) & (m_slots.size() - 1);
        }
    }
    size_t size() const { return m_count; }
    void clear() {
        std::fill(m_slots.begin(), m_slots.end(), TCoverCode{0, 0, kEmpty});
        m_count = 0;
    }

private:
    static constexpr int64_t kEmpty = -1;  // the length of an empty slot; no code has it
    static constexpr unsigned kMinSlotsLog = 10;

    size_t _home(const TCoverCode& code) const {
        const uint64_t h = ((uint64_t)code.oldDelta * 0x9E3779B97F4A7C15ull) ^
                           ((uint64_t)code.newGap * 0xC2B2AE3D27D4EB4Full) ^
                           ((uint64_t)code.length * 0x165667B19E3779F9ull);
        return (size_t)((h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull >> (64 - m_slotsLog));
    }
    void _grow() {
        m_slotsLog = m_slots.empty() ? kMinSlotsLog : m_slotsLog + 1;
        std::vector<TCoverCode> old;
        old.swap(m_slots);
        m_slots.assign((size_t)1 << m_slotsLog, TCoverCode{0, 0, kEmpty});
        m_count = 0;
        for (const TCoverCode& code : old)
            if (code.length != kEmpty) insert(code);
    }

    std::vector<TCoverCode> m_slots;
    unsigned m_slotsLog = 0;
    size_t m_count = 0;
};

inline TCoverCode _coverCode(const TOldCover& c, const TOldCover& r) {
    return TCoverCode{c.oldPos - (r.oldPos + r.length), c.newPos - (r.newPos + r.length), c.length};
}

}  // namespace

struct TSharedPruning::TLearnt {
    // Over one new data held whole (the history refers to it), or, with null, over pieces of it (the
    // history keeps copies).
    explicit TLearnt(const kavren_byte* newDataHeldWhole)
        : literals(newDataHeldWhole ? TLiteralHistory(newDataHeldWhole) : TLiteralHistory()) {}

    TCompressDetect nocover;  // statistic of the bytes left uncovered
    TCompressDetect cover;    // statistic of the differences under covers
    TLiteralHistory literals;
    // The codes of the covers kept so far, and their jumps (a code with length 0, which no cover
    // has).
    TCoverCodeSet keptCodes;
};

TSharedPruning::TSharedPruning() : m_learnt(new TLearnt(nullptr)) {}
TSharedPruning::~TSharedPruning() = default;

TSharedPruning::TLearnt& TSharedPruning::waitTurn(size_t turn) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_turnEnded.wait(lock, [&] { return m_nextTurn == turn; });
    return *m_learnt;
}

void TSharedPruning::endTurn() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nextTurn;
    }
    m_turnEnded.notify_all();
}

TSharedPruning::TLearnt* TPruneTurn::hold() {
    if (m_shared && !m_learnt) m_learnt = &m_shared->waitTurn(m_turn);
    return m_learnt;
}

TPruneTurn::~TPruneTurn() {
    if (!m_shared) return;
    hold();
    m_shared->endTurn();
}

namespace {

class TCoverSearch {
public:
    TCoverSearch(const TDiffData& diffData, std::vector<TOldCover>& covers, kavren_TCallControl* control)
        : m_new(diffData.newData),
          m_newSize(diffData.newData_end - diffData.newData),
          m_old(diffData.oldData),
          m_oldSize(diffData.oldData_end - diffData.oldData),
          m_writtenOldPos(diffData.writtenOldPos),
          m_covers(covers),
          m_control(control) {}

    // The walk also looks the new data up in its bytes already written (see TDiffData).
    void lookUpWritten(const TWrittenMatches* written) { m_written = written; }

    // The search pass over new[begin, end) (a match may reach further), its lookups made by finder.
    void findCovers(const TOldIndex& index, TMatchFinder& finder, bool isInexactCover, size_t threadNum,
                    TLinkPricing linkPricing, int64_t begin, int64_t end);
    // While the search pass prices links from the covers' ends, it counts in refusedLinks[i] the links
    // refused in new[i * kLinkPricingRegionSize, (i + 1) * kLinkPricingRegionSize) that pricing from
    // their starts would have made (null: none are counted).
    void countRefusedLinks(std::vector<uint32_t>* refusedLinks) { m_refusedLinks = refusedLinks; }
    void widenCovers(int64_t minExtendRatio);
    void pruneCovers(int minCoverScore, bool isLinkCovers, TSharedPruning::TLearnt& learnt, bool isShared,
                     int64_t farJumpByteCost);
    // Appends the exact copies of old bytes, minLength or more long, that the walk's lookups find in
    // new[gapBegin, gapEnd), the covers before them in the list already; the bytes left uncovered are
    // appended to literals, which holds those of the gaps before.
    void fillGap(const TOldIndex& index, TMatchFinder& finder, int64_t gapBegin, int64_t gapEnd, int64_t minLength,
                 std::vector<kavren_byte>& literals);

private:
    // The longest a cover on c's diagonal from c.newPos on may be and read only new bytes written when
    // it starts; INT64_MAX where the old data holds no new bytes.
    int64_t _writtenLengthLimit(const TOldCover& c) const {
        return m_writtenOldPos < 0 ? INT64_MAX : m_writtenOldPos + c.newPos - c.oldPos;
    }
    // How many bytes c may grow by at its end (or, its end kept, at its start).
    int64_t _writtenSlack(const TOldCover& c) const { return _writtenLengthLimit(c) - c.length; }
    // c cut to what it may read.
    void _cutToWritten(TOldCover& c) const {
        c.length = std::max((int64_t)0, std::min(c.length, _writtenLengthLimit(c)));
    }
    // Replaces the old match at p (when isOldMatch) by the longest copy of the new bytes written before
    // p where that gains more after last; whether found holds a match.
    bool _preferWrittenMatch(int64_t p, const TOldCover& last, bool isOldMatch, TMatchAt& found) const;
    bool _isLinkable(const TOldCover& a, const TOldCover& b) const;
    bool _isCheapOnDiagonalOf(const TOldCover& cover, const TOldCover& match, int64_t limit) const;

    // What the walk has learnt about the diagonal of the last cover beyond its end. It holds while
    // that cover stays as it is, which a link that does not grow it leaves so; the walk then steps on
    // by one byte and tries the same match again, shortened, up to kMaxLinkSpace times.
    struct TLinkMemo {
        TOldCover last{0, 0, 0};        // the cover the memo is about
        int64_t unequalEnd = 0;         // no equal byte at offsets [last.length, unequalEnd) of its diagonal
        TOldCover cheapMatch{0, 0, 0};  // a match whose bytes cost at most cheapLimit on the diagonal
        int64_t cheapLimit = -1;        // -1: none
    };

    void _preferLocalMatch(const TOldIndex& index, const TMatchFinder& finder, TMatchAt& found) const;
    void _noteRefusedLink(const TOldCover& last, const TOldCover& match, int64_t codeSize);
    bool _matchOnDiagonalOf(const TMatchFinder& finder, const TOldCover& cover, int64_t minLength,
                            TOldCover& match) const;
    int64_t _returnJumpCost(size_t i, const TOldCover& c, const TOldCover& ref) const;
    int64_t _codeCost(size_t i, const TOldCover& c, const TOldCover& ref) const;
    bool _tryLinkExtend(TOldCover& last, const TOldCover& match);
    bool _isCheapOnDiagonal(const TOldCover& last, const TOldCover& match, int64_t limit);
    bool _isUnequalThrough(const TOldCover& last, int64_t offset);
    void _tryMoveCover(TOldCover& last, const TOldCover& match) const;
    int64_t _widenLength(int64_t newPos, int64_t oldPos, int64_t maxLength, int64_t step, int64_t minExtendRatio) const;

    // The state of one pruning pass: what it has learnt, the covers kept so far (the first k of the
    // list) and the last of them, ref, from which the next cover's code is measured.
    struct TPruneState {
        TSharedPruning::TLearnt& learnt;
        std::function<int64_t(int64_t, int64_t)> priceBytes;  // new bytes as literals, by the statistic
        size_t k = 0;
        TOldCover ref{0, 0, 0};
    };
    int64_t _literalCost(const TPruneState& state, int64_t from, int64_t to) const;
    int64_t _literalCostReaching(const TPruneState& state, int64_t from, int64_t to, int64_t limit) const;
    bool _isJoinedToKept(const TPruneState& state, const TOldCover& c) const;
    void _linkFollowing(size_t i, TOldCover& c);
    void _joinToKept(TPruneState& state, const TOldCover& c);
    int64_t _keepingCost(const TPruneState& state, size_t i, const TOldCover& c, const TCoverCode& code,
                         int minCoverScore) const;
    void _keep(TPruneState& state, const TOldCover& c, const TCoverCode& code, bool isShared);

    const kavren_byte* m_new;
    int64_t m_newSize;
    const kavren_byte* m_old;
    int64_t m_oldSize;
    int64_t m_writtenOldPos;
    const TWrittenMatches* m_written = nullptr;
    std::vector<TOldCover>& m_covers;
    kavren_TCallControl* m_control;
    TLinkMemo m_memo;
    size_t m_firstCover = 0;                               // the first cover the search pass appended
    int64_t m_farJumpByteCost = kFarJumpByteCost;          // that of the pruning at work
    TLinkPricing m_linkPricing = TLinkPricing::kFromEnds;  // that of the walk at work
    std::vector<uint32_t>* m_refusedLinks = nullptr;
};

// A match at least minLength long at match.newPos on cover's diagonal, stored in match.
bool TCoverSearch::_matchOnDiagonalOf(const TMatchFinder& finder, const TOldCover& cover, int64_t minLength,
                                      TOldCover& match) const {
    const int64_t oldPos = match.newPos + (cover.oldPos - cover.newPos);
    if (oldPos < 0 || oldPos >= m_oldSize) return false;
    const int64_t length = finder.matchLength(match.newPos, oldPos);
    if (length < minLength) return false;
    match = TOldCover{oldPos, match.newPos, length};
    return true;
}

// Replaces the longest match by a near match (see match_lookups.h) nearer to the diagonal of the
// last cover: on that diagonal, on the diagonal of the cover before it (the covers often step aside
// for a few bytes and come back), or else the nearest one among the near matches of the suffix-array
// neighbours, the longer on equal distances. A cover that stays near the diagonal has a short
// old-position delta, and a copy of the same bytes far away makes the covers around it jump there
// and back.
void TCoverSearch::_preferLocalMatch(const TOldIndex& index, const TMatchFinder& finder, TMatchAt& found) const {
    TOldCover& match = found.match;
    const TOldCover none{0, 0, 0};
    const size_t count = m_covers.size() - m_firstCover;
    const TOldCover& last = count >= 1 ? m_covers.back() : none;
    const int64_t target = match.newPos + (last.oldPos - last.newPos);
    if (match.oldPos == target) return;
    const int64_t minLength = nearMatchMinLength(match.length);
    if (_matchOnDiagonalOf(finder, last, minLength, match)) return;
    if (count >= 2 && _matchOnDiagonalOf(finder, m_covers[m_covers.size() - 2], minLength, match)) return;

    finder.countNearMatches(found);
    // Only the distances of the near matches decide, except on a tie between two places; the length
    // of the one taken is measured at the end.
    uint64_t bestDistance = _distance(match.oldPos, target);
    int64_t bestOldPos = match.oldPos;
    int64_t bestLength = match.length;  // -1: not measured yet
    auto consider = [&](int64_t oldPos) {
        const uint64_t d = _distance(oldPos, target);
        if (d < bestDistance) {
            bestDistance = d;
            bestOldPos = oldPos;
            bestLength = -1;
        } else if (d == bestDistance && oldPos != bestOldPos) {
            if (bestLength < 0) bestLength = finder.matchLength(match.newPos, bestOldPos);
            const int64_t length = finder.matchLength(match.newPos, oldPos);
            if (length > bestLength) {
                bestOldPos = oldPos;
                bestLength = length;
            }
        }
    };
    const size_t piece = (size_t)found.piece;
    for (int64_t k = 0; k < found.nearAbove; ++k) consider(index.oldPos(piece, found.saPos + k));
    for (int64_t k = 0; k < found.nearBelow; ++k) consider(index.oldPos(piece, found.saPos - 1 - k));
    finder.forEachNearMatchElsewhere(found, consider);
    if (bestOldPos == match.oldPos) return;
    match = TOldCover{bestOldPos, match.newPos,
                      bestLength >= 0 ? bestLength : finder.matchLength(match.newPos, bestOldPos)};
}

inline bool _isSameCover(const TOldCover& a, const TOldCover& b) {
    return a.oldPos == b.oldPos && a.newPos == b.newPos && a.length == b.length;
}

// Whether the match's bytes, taken as differences on last's diagonal, cost at most limit. A match
// inside one found cheap before, on the same diagonal and ending at the same byte, covers a tail of
// those bytes, and a tail never costs more than its whole.
bool TCoverSearch::_isCheapOnDiagonal(const TOldCover& last, const TOldCover& match, int64_t limit) {
    const TOldCover& cheap = m_memo.cheapMatch;
    const bool isTailOfCheap = match.isCollinear(cheap) && match.newPos >= cheap.newPos &&
                               match.newPos + match.length == cheap.newPos + cheap.length;
    if (isTailOfCheap && m_memo.cheapLimit >= 0 && m_memo.cheapLimit <= limit) return true;
    const int64_t offset = match.newPos - last.newPos;
    if (!isRegionRleCostAtMost(m_new + match.newPos, (size_t)match.length, m_old + last.oldPos + offset, (size_t)limit))
        return false;
    m_memo.cheapMatch = match;
    m_memo.cheapLimit = limit;
    return true;
}

// Whether no byte at the offsets [last.length, offset] of last's diagonal is equal in both data;
// each byte is looked at once while last stays.
bool TCoverSearch::_isUnequalThrough(const TOldCover& last, int64_t offset) {
    const kavren_byte* n = m_new + last.newPos;
    const kavren_byte* o = m_old + last.oldPos;
    int64_t& end = m_memo.unequalEnd;
    while (end <= offset && n[end] != o[end]) ++end;
    return end > offset;
}

void TCoverSearch::_noteRefusedLink(const TOldCover& last, const TOldCover& match, int64_t codeSize) {
    if (!m_refusedLinks) return;
    const int64_t codeSizeFromStarts = _coverCodeCost(match, last);
    if (codeSizeFromStarts <= codeSize) return;
    const int64_t offset = match.newPos - last.newPos;
    if (isRegionRleCostAtMost(m_new + match.newPos, (size_t)match.length, m_old + last.oldPos + offset,
                              (size_t)codeSizeFromStarts))
        ++(*m_refusedLinks)[(size_t)(match.newPos / (int64_t)kLinkPricingRegionSize)];
}

bool TCoverSearch::_tryLinkExtend(TOldCover& last, const TOldCover& match) {
    const int64_t gap = last.linkSpaceLength(match);
    assert(gap >= 0);
    if (gap > kMaxLinkSpace || last.oldPos + last.length + gap + match.length > m_oldSize ||
        gap + match.length > _writtenSlack(last))
        return false;
    if (last.isCollinear(match)) {
        last.Link(match);
        return true;
    }
    if (!_isSameCover(m_memo.last, last)) m_memo = TLinkMemo{last, last.length};
    // Coding the match bytes as differences on last's diagonal must not cost more than a new cover.
    const int64_t codeSize =
        m_linkPricing == TLinkPricing::kFromStarts ? _coverCodeCost(match, last) : _coverCodeSize(match, last);
    if (!_isCheapOnDiagonal(last, match, codeSize)) {
        _noteRefusedLink(last, match, codeSize);
        return false;
    }

    const int64_t offset = match.newPos - last.newPos;
    int64_t e = offset + match.length * 2 / 3;
    const kavren_byte* n = m_new + last.newPos;
    const kavren_byte* o = m_old + last.oldPos;
    const int64_t maxE = std::min({m_newSize - last.newPos, m_oldSize - last.oldPos, _writtenLengthLimit(last)});
    // The covers of this pass end on an equal byte (a match does, and so does every extension). With
    // no equal byte from last's end to e, the walk below would come back to last's length: the link
    // leaves last as it is.
    assert(n[last.length - 1] == o[last.length - 1]);
    if (e < maxE && _isUnequalThrough(last, e)) return true;
    while (e < maxE && n[e] == o[e]) ++e;
    while (e > 0 && n[e - 1] != o[e - 1]) --e;
    last.length = e;
    return true;
}

// Puts last onto match's diagonal when its bytes cost no more there, so that pruning can join them.
void TCoverSearch::_tryMoveCover(TOldCover& last, const TOldCover& match) const {
    if (last.isCollinear(match)) return;
    const int64_t movedOldPos = match.oldPos - (match.newPos - last.newPos);
    if (movedOldPos < 0 || movedOldPos + last.length > m_oldSize ||
        _writtenSlack(TOldCover{movedOldPos, last.newPos, last.length}) < 0)
        return;
    const kavren_byte* n = m_new + last.newPos;
    const size_t costHere = getRegionRleCost(n, (size_t)last.length, m_old + last.oldPos);
    if (isRegionRleCostAtMost(n, (size_t)last.length, m_old + movedOldPos, costHere)) last.oldPos = movedOldPos;
}

// With several threads the lookups of the positions ahead are made by helpers while the walk goes
// on; with one, in a large index (where every lookup waits for memory), the walk makes them a batch
// at a time, and else one by one. It takes the same decisions on the same results.
void TCoverSearch::findCovers(const TOldIndex& index, TMatchFinder& finder, bool isInexactCover, size_t threadNum,
                              TLinkPricing linkPricing, int64_t begin, int64_t end) {
    if (m_oldSize == 0 || end <= begin + (int64_t)TSuffixString::kMinStrLen) return;
    m_linkPricing = linkPricing;
    m_firstCover = m_covers.size();
    const int64_t pEnd = end - (int64_t)TSuffixString::kMinStrLen;
    std::unique_ptr<TLookAhead> ahead;
    std::unique_ptr<TLookupBatch> batch;
    if (threadNum > 1) {
        ahead.reset(new TLookAhead(finder, pEnd, threadNum));
    } else if (m_oldSize > (int64_t)TSuffixString::kMinSizeForLargeIndex) {
        batch.reset(new TLookupBatch(finder, pEnd));
    }
    TOldCover last{0, 0, 0};
    auto bestMatchAt = [&](int64_t p, TMatchAt& found) {
        const bool isOldMatch = ahead   ? ahead->bestMatchAt(p, found)
                                : batch ? batch->bestMatchAt(p, found)
                                        : finder.bestMatchAt(p, found);
        return m_written ? _preferWrittenMatch(p, last, isOldMatch, found) : isOldMatch;
    };
    int64_t nextWatch = 0;
    for (int64_t p = begin; p <= pEnd;) {
        if (p >= nextWatch) {
            mordu_throwIfCanceled(m_control);
            kavren_TCallControl_reportPass(m_control, (uint64_t)p, (uint64_t)m_newSize);
            nextWatch = p + kWatchInterval;
        }
        TMatchAt found;
        // A match too short to gain enough with the smallest code it can have is not looked at more
        // closely: no near match it could become would be taken.
        const bool isMatch = bestMatchAt(p, found) && _mostGain(found.match, last) >= kMinMatchGain;
        if (isMatch) _preferLocalMatch(index, finder, found);
        TOldCover match = found.match;
        _cutToWritten(match);
        if (!isMatch || match.length - _coverCodeSize(match, last) < kMinMatchGain) {
            ++p;
            continue;
        }
        // The match a byte later must gain kLazyMatchGain more and the byte it leaves.
        TMatchAt later;
        const int64_t laterMinGain = match.length - _coverCodeSize(match, last) + kLazyMatchGain + 1;
        if (p < pEnd && bestMatchAt(p + 1, later) && _mostGain(later.match, last) >= laterMinGain) {
            _preferLocalMatch(index, finder, later);
            _cutToWritten(later.match);
            if (later.match.length - _coverCodeSize(later.match, last) >= laterMinGain) match = later.match;
        }
        const bool hasLast = m_covers.size() > m_firstCover;
        if (!isInexactCover) {
            m_covers.push_back(match);
        } else if (!(hasLast && _tryLinkExtend(m_covers.back(), match))) {
            if (hasLast) _tryMoveCover(m_covers.back(), match);
            m_covers.push_back(match);
        }
        last = m_covers.back();
        p = std::max(match.newPos + 1, last.newPos + last.length);
    }
}

// Whether the compressor would code new[p, p + length) as a repeat anyway: a run of one byte, or
// bytes that the literals before them hold.
static bool _isRepeatOfLiterals(const kavren_byte* p, int64_t length, const std::vector<kavren_byte>& literals) {
    const kavren_byte* end = p + length;
    if (std::all_of(p, end, [p](kavren_byte b) { return b == *p; })) return true;
    return std::search(literals.begin(), literals.end(),
                       std::boyer_moore_horspool_searcher<const kavren_byte*>(p, end)) != literals.end();
}

// Each copy is the longest match at its place, moved near the cover before it as the walk moves
// its matches, and cut at the gap's end; the next is looked for where it ends. A copy that would be
// coded as a repeat of earlier literals anyway saves less than its code costs and is not taken.
void TCoverSearch::fillGap(const TOldIndex& index, TMatchFinder& finder, int64_t gapBegin, int64_t gapEnd,
                           int64_t minLength, std::vector<kavren_byte>& literals) {
    const int64_t pEnd = std::min(gapEnd - minLength, m_newSize - (int64_t)TSuffixString::kMinStrLen);
    int64_t p = gapBegin;
    while (p <= pEnd) {
        TMatchAt found;
        if (finder.bestMatchAt(p, found)) {
            _preferLocalMatch(index, finder, found);
            TOldCover copy = found.match;
            copy.length = std::min(copy.length, gapEnd - p);
            _cutToWritten(copy);
            if (copy.length >= minLength && !_isRepeatOfLiterals(m_new + p, copy.length, literals)) {
                m_covers.push_back(copy);
                p += copy.length;
                continue;
            }
        }
        literals.push_back(m_new[p++]);
    }
    if (p < gapEnd) literals.insert(literals.end(), m_new + p, m_new + gapEnd);
}

// Length by which a cover grows from (newPos, oldPos) in direction step (+1 or -1) over at most
// maxLength bytes: the walk length at the best density of equal bytes, or 0 when that density is
// below minExtendRatio / 1024, the walk is too short, or its bytes cost more run-length tokens as
// differences than as literals. Equal zero bytes are dense where new zeros meet old text that is
// mostly zeros (the padding after a tarball member where the old data has the next member's header),
// and uncovered zeros cost nothing.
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
    if (bestRatio < minExtendRatio || bestLength <= 2) return 0;
    const kavren_byte* walkedNew = step > 0 ? n + 1 : n - bestLength;
    const kavren_byte* walkedOld = step > 0 ? o + 1 : o - bestLength;
    const size_t asDifferences = getRegionRleCost(walkedNew, (size_t)bestLength, walkedOld);
    return asDifferences <= getRegionRleCost(walkedNew, (size_t)bestLength) ? bestLength : 0;
}

void TCoverSearch::widenCovers(int64_t minExtendRatio) {
    int64_t lo = 0;
    for (size_t i = 0; i < m_covers.size(); ++i) {
        mordu_throwIfCanceled(m_control);
        TOldCover& c = m_covers[i];
        const int64_t hi = (i + 1 < m_covers.size()) ? m_covers[i + 1].newPos : m_newSize;
        const int64_t back =
            _widenLength(c.newPos, c.oldPos, std::min({c.oldPos, c.newPos - lo, _writtenSlack(c)}), -1, minExtendRatio);
        c.oldPos -= back;
        c.newPos -= back;
        c.length += back;
        // The forward walk starts at the cover's last byte, so step t reaches byte end + t - 1.
        const int64_t forth =
            _widenLength(c.newPos + c.length - 1, c.oldPos + c.length - 1,
                         std::min({m_oldSize - (c.oldPos + c.length), hi - (c.newPos + c.length), _writtenSlack(c)}), 1,
                         minExtendRatio);
        c.length += forth;
        lo = c.newPos + c.length;
    }
}

// What keeping c changes in the jump of the next cover: measured from c instead of from ref. A cover
// that steps aside for a few bytes makes the next one jump back.
int64_t TCoverSearch::_returnJumpCost(size_t i, const TOldCover& c, const TOldCover& ref) const {
    size_t j = i + 1;
    while (j < m_covers.size() && m_covers[j].length == 0) ++j;
    return j < m_covers.size()
               ? _jumpCost(m_covers[j], c, m_farJumpByteCost) - _jumpCost(m_covers[j], ref, m_farJumpByteCost)
               : 0;
}

// What pruning charges for the code of the cover c at index i after the kept cover ref: its size, a
// far jump's charge and the jump back it forces on the next cover.
int64_t TCoverSearch::_codeCost(size_t i, const TOldCover& c, const TOldCover& ref) const {
    return _coverCodeCost(c, ref) + _farJumpCharge(c, ref, m_farJumpByteCost) + _returnJumpCost(i, c, ref);
}

// Two covers that pruning links into one inexact cover: on one diagonal, with a short gap, and the
// whole reading only new bytes written when a starts.
bool TCoverSearch::_isLinkable(const TOldCover& a, const TOldCover& b) const {
    return a.isCollinear(b) && b.oldPos - (a.oldPos + a.length) <= kMaxLinkSpace &&
           b.newPos + b.length - (a.newPos + a.length) <= _writtenSlack(a);
}

// A copy of new bytes already written must gain this much more than the old match it replaces: the
// payload's compressor codes most such bytes as a repeat of the literals or covers they were made
// from anyway, and only long copies save more than the jump to them and back costs. On the trees of
// a utility library's major release, which ships each function several times over, the diff is 5.8%
// smaller with a margin of 256 than without the copies (6.1% with 128); a patch release of a web
// framework, whose files the new tree holds in variants with the same edits, is 0.46% larger (0.61%
// with 128).
constexpr int64_t kWrittenMatchMargin = 256;
// Nor is a copy taken whose bytes cost at most a kWrittenSimilarShare-th of its length (or
// kWrittenMatchMargin) as differences on the diagonal of the old match or of the last cover: links
// take those bytes there.
constexpr int64_t kWrittenSimilarShare = 8;

// Whether the bytes of match cost at most limit as differences on the diagonal of cover: links will
// take them there, with no jump away and back.
bool TCoverSearch::_isCheapOnDiagonalOf(const TOldCover& cover, const TOldCover& match, int64_t limit) const {
    const TOldCover onDiagonal{match.newPos + (cover.oldPos - cover.newPos), match.newPos, match.length};
    if (onDiagonal.oldPos < 0 || onDiagonal.oldPos + onDiagonal.length > m_oldSize || _writtenSlack(onDiagonal) < 0)
        return false;
    return isRegionRleCostAtMost(m_new + match.newPos, (size_t)match.length, m_old + onDiagonal.oldPos, (size_t)limit);
}

bool TCoverSearch::_preferWrittenMatch(int64_t p, const TOldCover& last, bool isOldMatch, TMatchAt& found) const {
    const int64_t oldGain = isOldMatch ? found.match.length - _coverCodeSize(found.match, last) : 0;
    int64_t from = 0, length = 0;
    if (!m_written->longestAt(p, std::max(kMinMatchLength, oldGain + kWrittenMatchMargin + 1), from, length))
        return isOldMatch;
    const TOldCover written{m_writtenOldPos + from, p, length};
    if (written.length - _coverCodeSize(written, last) <= oldGain + kWrittenMatchMargin) return isOldMatch;
    // Bytes that an old cover's diagonal holds with a few differences are taken there: the codes and
    // differences of such covers repeat those of the first copy, which the compressor codes cheaply.
    const int64_t similarLimit = std::max(kWrittenMatchMargin, written.length / kWrittenSimilarShare);
    if ((m_covers.size() > m_firstCover && _isCheapOnDiagonalOf(m_covers.back(), written, similarLimit)) ||
        (isOldMatch && _isCheapOnDiagonalOf(found.match, written, similarLimit)))
        return isOldMatch;
    found.match = written;
    // No near matches are counted for it: the walk takes another only on the last covers' diagonals.
    found.isNearCounted = true;
    found.nearAbove = 0;
    found.nearBelow = 0;
    found.saPos = 0;
    found.piece = -1;
    return true;
}

// The new bytes [from, to) as literals: repeats of kept literal runs, the rest by the statistic.
int64_t TCoverSearch::_literalCost(const TPruneState& state, int64_t from, int64_t to) const {
    const int64_t plain = state.priceBytes(from, to);
    return to - from > kMaxRepeatPricedLength ? plain
                                              : std::min(plain, state.learnt.literals.cost(from, to, state.priceBytes));
}

// The same, priced only until it reaches limit (a long cover's literal price soon passes what keeping
// it costs, and pricing the rest of its bytes would decide nothing).
int64_t TCoverSearch::_literalCostReaching(const TPruneState& state, int64_t from, int64_t to, int64_t limit) const {
    if (to - from <= kMaxRepeatPricedLength) return _literalCost(state, from, to);
    return (int64_t)state.learnt.nocover.cost(m_new + from, (size_t)(to - from), nullptr,
                                              (size_t)std::max(limit, (int64_t)0));
}

// Whether linking c into the last cover kept pays: joining stores the gap as differences, and a gap
// that costs less as literals (with the cover code of c) stays a gap.
bool TCoverSearch::_isJoinedToKept(const TPruneState& state, const TOldCover& c) const {
    if (state.k == 0 || !_isLinkable(m_covers[state.k - 1], c)) return false;
    const TOldCover& prev = m_covers[state.k - 1];
    const int64_t gapBegin = prev.newPos + prev.length;
    if (c.newPos <= gapBegin) return true;
    const int64_t diffCost = (int64_t)state.learnt.cover.cost(m_new + gapBegin, (size_t)(c.newPos - gapBegin),
                                                              m_old + prev.oldPos + prev.length);
    return diffCost <= _literalCost(state, gapBegin, c.newPos) + _coverCodeCost(c, prev);
}

// Links into c the covers after index i on its diagonal, which then have length 0.
void TCoverSearch::_linkFollowing(size_t i, TOldCover& c) {
    for (size_t j = i + 1; j < m_covers.size() && _isLinkable(c, m_covers[j]); ++j) {
        c.Link(m_covers[j]);
        m_covers[j].length = 0;
    }
}

// Links c into the last cover kept, which stays the reference.
void TCoverSearch::_joinToKept(TPruneState& state, const TOldCover& c) {
    TOldCover& prev = m_covers[state.k - 1];
    prev.Link(c);
    const int64_t refEnd = state.ref.length;  // ref is prev before the link
    state.learnt.cover.add_chars(m_new + state.ref.newPos + refEnd, (size_t)(prev.length - refEnd),
                                 m_old + state.ref.oldPos + refEnd);
    state.ref = prev;
}

// What keeping c, the cover at index i whose code after ref is code, costs: its differences, its
// code and the saving any cover must make. A cover whose code repeats one of the kept codes is
// charged nothing for it: the payload's compressor codes the repeat as part of a match, and where the
// new data holds a region twice (members of a tarball that share text) the covers of the second copy
// repeat the codes of the first, however far they jump, if they are kept as well. A cover that
// repeats only a jump (an edited copy) is charged its length and kRepeatedJumpCost.
int64_t TCoverSearch::_keepingCost(const TPruneState& state, size_t i, const TOldCover& c, const TCoverCode& code,
                                   int minCoverScore) const {
    const TCoverCodeSet& keptCodes = state.learnt.keptCodes;
    const int64_t coverCost = (int64_t)state.learnt.cover.cost(m_new + c.newPos, (size_t)c.length, m_old + c.oldPos);
    const bool isRepeat = keptCodes.contains(code);
    const int64_t codeCost = isRepeat ? 0
                             : keptCodes.contains(TCoverCode{code.oldDelta, code.newGap, 0})
                                 ? kRepeatedJumpCost + _packedLen((uint64_t)c.length)
                                 : _codeCost(i, c, state.ref);
    // The score's margin is for the guesses in the price of a code; a repeat's price is no guess, and
    // the cover must save only what the search pass asks of any match.
    const int64_t minSaving = isRepeat ? std::min(kMinMatchGain, (int64_t)minCoverScore) : minCoverScore;
    return coverCost + codeCost + minSaving;
}

// Keeps c, whose code after the reference is code, and learns the literals before it and its
// differences; c becomes the reference.
void TCoverSearch::_keep(TPruneState& state, const TOldCover& c, const TCoverCode& code, bool isShared) {
    TSharedPruning::TLearnt& learnt = state.learnt;
    const int64_t refNewEnd = state.ref.newPos + state.ref.length;
    learnt.nocover.add_chars(m_new + refNewEnd, (size_t)(c.newPos - refNewEnd));
    learnt.literals.addRun(refNewEnd, c.newPos);
    learnt.cover.add_chars(m_new + c.newPos, (size_t)c.length, m_old + c.oldPos);
    m_covers[state.k++] = c;
    if (isShared && learnt.keptCodes.size() >= kMaxSharedCodes) learnt.keptCodes.clear();
    learnt.keptCodes.insert(code);
    learnt.keptCodes.insert(TCoverCode{code.oldDelta, code.newGap, 0});
    state.ref = c;
}

// With isShared (what is learnt goes on to the searches of later pieces of the new data) the bytes
// after the last cover kept are learnt as literals too, and the codes kept are forgotten whenever
// there are more than kMaxSharedCodes of them.
void TCoverSearch::pruneCovers(int minCoverScore, bool isLinkCovers, TSharedPruning::TLearnt& learnt, bool isShared,
                               int64_t farJumpByteCost) {
    m_farJumpByteCost = farJumpByteCost;
    TCompressDetect& nocover = learnt.nocover;
    TPruneState state{learnt, [&nocover, this](int64_t from, int64_t to) {
                          return (int64_t)nocover.cost(m_new + from, (size_t)(to - from));
                      }};
    for (size_t i = 0; i < m_covers.size(); ++i) {
        mordu_throwIfCanceled(m_control);
        TOldCover c = m_covers[i];
        if (c.length == 0) continue;
        if (isLinkCovers) {
            const bool isJoined = _isJoinedToKept(state, c);
            _linkFollowing(i, c);
            if (isJoined) {
                _joinToKept(state, c);
                continue;
            }
        }
        const TCoverCode code = _coverCode(c, state.ref);
        const int64_t keepingCost = _keepingCost(state, i, c, code, minCoverScore);
        if (_literalCostReaching(state, c.newPos, c.newPos + c.length, keepingCost) < keepingCost) continue;
        _keep(state, c, code, isShared);
    }
    m_covers.resize(state.k);
    if (isShared) {
        const int64_t refNewEnd = state.ref.newPos + state.ref.length;
        nocover.add_chars(m_new + refNewEnd, (size_t)(m_newSize - refNewEnd));
        learnt.literals.addRun(refNewEnd, m_newSize);
    }
}

kavren_TCover* _appendCovers(IDiffInsertCover* self, const kavren_TCover* covers, size_t count) {
    self->coverList->insert(self->coverList->end(), covers, covers + count);
    return self->coverList->data();
}

}  // namespace

void findCovers(const TDiffData& diffData, const TOldIndex& index, std::vector<TOldCover>& covers, bool isInexactCover,
                size_t threadNum, TLinkPricing linkPricing) {
    TCoverSearch search(diffData, covers, nullptr);
    const int64_t newSize = diffData.newData_end - diffData.newData;
    TMatchFinder finder(index, diffData.newData, newSize, diffData.oldData, diffData.oldData_end - diffData.oldData,
                        threadNum);
    search.findCovers(index, finder, isInexactCover, threadNum, linkPricing, 0, newSize);
}

// The covers of the search pass, improved and judged by the cost model for one minimum score; with
// what earlier searches learnt when learnt is not null.
static void _improveCovers(const TDiffData& diffData, std::vector<TOldCover>& found, int minCoverScore,
                           int64_t farJumpByteCost, bool isInexactCover, kavren_TCallControl* control,
                           TSharedPruning::TLearnt* learnt) {
    if (found.empty() && !learnt) return;
    TCoverSearch search(diffData, found, control);
    // Without a shared pruning, a search learns for itself only.
    std::unique_ptr<TSharedPruning::TLearnt> own;
    const bool isShared = learnt != nullptr;
    if (!isShared) {
        own.reset(new TSharedPruning::TLearnt(diffData.newData));
        learnt = own.get();
    }
    learnt->literals.setNewData(diffData.newData);
    if (isInexactCover) {
        const int64_t minExtendRatio =
            std::min(std::max(36 * (int64_t)minCoverScore + 254, (int64_t)200), (int64_t)800);
        search.widenCovers(minExtendRatio);
        search.pruneCovers(minCoverScore, true, *learnt, isShared, farJumpByteCost);
        search.widenCovers(minExtendRatio);
    } else {
        search.pruneCovers(minCoverScore, false, *learnt, isShared, farJumpByteCost);
    }
}

// The new bytes that no cover of a list sorted by newPos takes.
static int64_t _uncoveredSize(const std::vector<TOldCover>& covers, int64_t newSize) {
    int64_t covered = 0, end = 0;
    for (const TOldCover& c : covers) {
        const int64_t from = std::max(c.newPos, end);
        if (c.newPos + c.length > from) covered += c.newPos + c.length - from;
        end = std::max(end, c.newPos + c.length);
    }
    return newSize - covered;
}

// The old bytes the index holds: those before the new data, where the old data ends with it.
static int64_t _indexedOldSize(const TDiffData& diffData) {
    return diffData.writtenOldPos >= 0 ? diffData.writtenOldPos : diffData.oldData_end - diffData.oldData;
}

TSearchPass::TSearchPass(const TDiffData& diffData, size_t threadNum, bool isInexactCover, const TSuffixString* sstring,
                         kavren_TCallControl* control, int64_t maxGapsToFill, bool isLinkPricingTried)
    : m_diffData(diffData), m_isInexactCover(isInexactCover), m_control(control) {
    const size_t newSize = (size_t)(diffData.newData_end - diffData.newData);
    const int64_t indexedSize = _indexedOldSize(diffData);
    const bool isSearchable = indexedSize > 0 && newSize > TSuffixString::kMinStrLen;
    kavren_TCallControl_beginPass(control, (uint64_t)(diffData.oldData_end - diffData.oldData));
    mordu_throwIfCanceled(control);
    std::unique_ptr<TOldIndex> index;
    std::unique_ptr<TWrittenMatches> written;
    if (isSearchable) {
        index.reset(sstring ? new TOldIndex(*sstring)
                            : new TOldIndex(diffData.oldData, diffData.oldData + indexedSize, diffData.newData,
                                            diffData.newData_end, threadNum));
        if (diffData.writtenOldPos >= 0) written.reset(new TWrittenMatches(diffData.newData, (int64_t)newSize));
    }
    kavren_TCallControl_beginPass(control, newSize);
    if (!isSearchable) return;
    TCoverSearch search(diffData, m_found, control);
    search.lookUpWritten(written.get());
    const bool isLinkPricingWalked = isLinkPricingTried && isInexactCover;
    std::vector<uint32_t> refusedLinks;
    if (isLinkPricingWalked) {
        refusedLinks.resize((size_t)((newSize + kLinkPricingRegionSize - 1) / kLinkPricingRegionSize));
        search.countRefusedLinks(&refusedLinks);
    }
    TMatchFinder finder(*index, diffData.newData, (int64_t)newSize, diffData.oldData, indexedSize, threadNum,
                        diffData.oldData_end - diffData.oldData);
    search.findCovers(*index, finder, isInexactCover, threadNum, TLinkPricing::kFromEnds, 0, (int64_t)newSize);
    if (isLinkPricingWalked) _walkFromStartsWhereRefused(*index, finder, written.get(), refusedLinks, threadNum);
    if (_uncoveredSize(m_found, (int64_t)newSize) <= maxGapsToFill) m_index = std::move(index);
}

void TSearchPass::_walkFromStartsWhereRefused(const TOldIndex& index, TMatchFinder& finder,
                                              const TWrittenMatches* written, const std::vector<uint32_t>& refusedLinks,
                                              size_t threadNum) {
    kavren_TCallControl regionWalks;  // canceled with the call, with no progress of its own
    regionWalks.parent = m_control;
    const int64_t newSize = m_diffData.newData_end - m_diffData.newData;
    TCoverSearch search(m_diffData, m_foundFromStarts, &regionWalks);
    search.lookUpWritten(written);
    for (size_t i = 0; i < refusedLinks.size(); ++i) {
        const int64_t begin = (int64_t)(i * kLinkPricingRegionSize);
        const int64_t end = std::min(begin + (int64_t)kLinkPricingRegionSize, newSize);
        const size_t matches = _matchCount(TLinkPricing::kFromEnds, begin, end);
        if (refusedLinks[i] < kMinRefusedLinks ||
            refusedLinks[i] * kRefusedLinkShare.den < matches * kRefusedLinkShare.num)
            continue;
        const size_t first = m_foundFromStarts.size();
        search.findCovers(index, finder, m_isInexactCover, threadNum, TLinkPricing::kFromStarts, begin, end);
        for (size_t k = first; k < m_foundFromStarts.size(); ++k) {  // a match may reach past the end
            TOldCover& c = m_foundFromStarts[k];
            c.length = std::min(c.length, end - c.newPos);
        }
        m_regionsFromStarts.emplace_back(begin, end);
    }
}

TSearchPass::~TSearchPass() = default;

// Appends the parts of the covers of a list sorted by newPos without overlap that lie in new[begin,
// end) to out.
static void _appendCoversIn(const std::vector<TOldCover>& covers, int64_t begin, int64_t end,
                            std::vector<TOldCover>& out) {
    std::vector<TOldCover> inRegion;
    regionCovers(covers, begin, end, inRegion);
    for (const TOldCover& c : inRegion) out.push_back(TOldCover{c.oldPos, c.newPos + begin, c.length});
}

size_t TSearchPass::_matchCount(TLinkPricing linkPricing, int64_t begin, int64_t end) const {
    std::vector<TOldCover> found;
    regionCovers(_walkOf(linkPricing), begin, end, found);
    return found.size();
}

void TSearchPass::judgeRegion(TLinkPricing linkPricing, int64_t begin, int64_t end, int minCoverScore,
                              int64_t farJumpByteCost, std::vector<kavren_TCover>& covers,
                              TPruneTurn* pruneTurn) const {
    std::vector<TOldCover> found;
    regionCovers(_walkOf(linkPricing), begin, end, found);
    const TDiffData region{m_diffData.newData + begin, m_diffData.newData + end, m_diffData.oldData,
                           m_diffData.oldData_end,
                           m_diffData.writtenOldPos < 0 ? -1 : m_diffData.writtenOldPos + begin};
    _improveCovers(region, found, minCoverScore, farJumpByteCost, m_isInexactCover, m_control,
                   pruneTurn ? pruneTurn->hold() : nullptr);
    covers.clear();
    for (const TOldCover& c : found)
        covers.push_back(
            kavren_TCover{(kavren_StreamPos_t)c.oldPos, (kavren_StreamPos_t)c.newPos, (kavren_StreamPos_t)c.length});
    _limitCoverLenth(covers, kMaxLen);
}

void TSearchPass::takeFromStarts(const std::vector<std::pair<int64_t, int64_t>>& regions) {
    std::vector<TOldCover> taken;
    int64_t end = 0;
    for (const auto& region : regions) {
        _appendCoversIn(m_found, end, region.first, taken);
        _appendCoversIn(m_foundFromStarts, region.first, region.second, taken);
        end = region.second;
    }
    _appendCoversIn(m_found, end, INT64_MAX, taken);
    m_found.swap(taken);
    m_foundFromStarts = std::vector<TOldCover>();
    m_regionsFromStarts.clear();
}

void TSearchPass::releaseIndex() { m_index.reset(); }

bool TSearchPass::fillGaps(const std::vector<kavren_TCover>& covers, int64_t minLength,
                           std::vector<kavren_TCover>& filled) const {
    if (!m_index) return false;
    mordu_throwIfCanceled(m_control);
    const int64_t newSize = m_diffData.newData_end - m_diffData.newData;
    std::vector<TOldCover> result;
    result.reserve(covers.size());
    TCoverSearch search(m_diffData, result, m_control);
    TMatchFinder finder(*m_index, m_diffData.newData, newSize, m_diffData.oldData, _indexedOldSize(m_diffData), 1,
                        m_diffData.oldData_end - m_diffData.oldData);
    std::vector<kavren_byte> literals;
    int64_t gapBegin = 0;
    for (const kavren_TCover& c : covers) {
        search.fillGap(*m_index, finder, gapBegin, (int64_t)c.newPos, minLength, literals);
        result.push_back(TOldCover{(int64_t)c.oldPos, (int64_t)c.newPos, (int64_t)c.length});
        gapBegin = (int64_t)(c.newPos + c.length);
    }
    search.fillGap(*m_index, finder, gapBegin, newSize, minLength, literals);
    if (result.size() == covers.size()) return false;
    _storeCovers(result, filled);
    return true;
}

void TSearchPass::_storeCovers(const std::vector<TOldCover>& found, std::vector<kavren_TCover>& covers) const {
    covers.clear();
    covers.reserve(found.size());
    for (const TOldCover& c : found)
        covers.push_back(
            kavren_TCover{(kavren_StreamPos_t)c.oldPos, (kavren_StreamPos_t)c.newPos, (kavren_StreamPos_t)c.length});
    _limitCoverLenth(covers, kMaxLen);
    assert_covers_safe(inputCovers(covers), (kavren_StreamPos_t)(m_diffData.newData_end - m_diffData.newData),
                       (kavren_StreamPos_t)(m_diffData.oldData_end - m_diffData.oldData));
    if (m_diffData.writtenOldPos >= 0) assert_covers_read_written(inputCovers(covers), m_diffData.writtenOldPos);
}

void TSearchPass::getCovers(int minCoverScore, std::vector<kavren_TCover>& covers, TPruneTurn* pruneTurn,
                            int64_t farJumpByteCost) const {
    std::vector<TOldCover> judged = m_found;
    _improveCovers(m_diffData, judged, minCoverScore, farJumpByteCost, m_isInexactCover, m_control,
                   pruneTurn ? pruneTurn->hold() : nullptr);
    _storeCovers(judged, covers);
}

void get_diff(const TDiffData& diffData, std::vector<kavren_TCover>& covers, int minCoverScore, size_t threadNum,
              bool isInexactCover, ICoverLinesListener* listener, const TSuffixString* sstring,
              kavren_TCallControl* control, TPruneTurn* pruneTurn) {
    TSearchPass(diffData, threadNum, isInexactCover, sstring, control).getCovers(minCoverScore, covers, pruneTurn);
    if (listener && listener->insert_cover) {
        kavren_StreamPos_t newSize = (kavren_StreamPos_t)(diffData.newData_end - diffData.newData);
        kavren_StreamPos_t oldSize = (kavren_StreamPos_t)(diffData.oldData_end - diffData.oldData);
        IDiffInsertCover insertCover{_appendCovers, &covers};
        listener->insert_cover(listener, &insertCover, covers.data(), covers.size(), &newSize, &oldSize);
        _limitCoverLenth(covers, kMaxLen);
        assert_covers_safe(inputCovers(covers), newSize, oldSize);
    }
}

void get_match_covers_by_sstring(const kavren_byte* newData, const kavren_byte* newData_end, const kavren_byte* oldData,
                                 const kavren_byte* oldData_end, std::vector<kavren_TCover>& covers, int minCoverScore,
                                 bool isUseFastFilter, size_t threadNum, bool isInexactCover,
                                 ICoverLinesListener* listener, kavren_TCallControl* control, TPruneTurn* pruneTurn) {
    (void)isUseFastFilter;  // the search builds its prefix filter by itself, when lookups start failing
    const TDiffData diffData{newData, newData_end, oldData, oldData_end};
    get_diff(diffData, covers, minCoverScore, threadNum, isInexactCover, listener, nullptr, control, pruneTurn);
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
