// sstring_cover_search.h: the in-memory cover search. The old data is indexed by a suffix string;
// one walk over the new data takes the longest old match at each position when it outweighs its
// code cost, links nearby matches on one diagonal into inexact covers, widens covers into similar
// neighbouring bytes and lets a statistical cost model re-judge every cover. Also the loader that
// brings ranges of two streams into memory for it.
#ifndef VORLIX_SSTRING_COVER_SEARCH_H
#define VORLIX_SSTRING_COVER_SEARCH_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "call_control.h"
#include "diff/private_diff/covers.h"
#include "diff/private_diff/old_index.h"
#include "mem_buf.h"
#include "patch/patch_types.h"

namespace mordu_private {

class TMatchFinder;
class TSuffixString;
class TWrittenMatches;

// What pruning has learnt of a diff's covers so far: the statistics of the bytes left uncovered and
// of the differences under covers, the literal runs (copies of them) and the cover codes kept.
// Searches of pieces of one new data (the windows of diffWindow) share it, so that a piece's covers
// are judged as the diff will code them, after the pieces before: a repeat of earlier literals or
// codes is cheap there too. Searches running side by side prune one at a time, in the order of
// their turns (0, 1, 2, ...), which makes the result the same as one after the other.
class TSharedPruning {
public:
    struct TLearnt;  // defined with the pruning
    TSharedPruning();
    ~TSharedPruning();
    TSharedPruning(const TSharedPruning&) = delete;
    TSharedPruning& operator=(const TSharedPruning&) = delete;

    // Waits until all turns before this one have ended.
    TLearnt& waitTurn(size_t turn);
    void endTurn();

private:
    std::unique_ptr<TLearnt> m_learnt;
    std::mutex m_mutex;
    std::condition_variable m_turnEnded;
    size_t m_nextTurn = 0;
};

// One search's turn at a shared pruning (none when shared is null). The turn ends when the object
// goes, after it has come (also when the search was never made, or failed), so that the searches
// after it go on.
class TPruneTurn {
public:
    TPruneTurn(TSharedPruning* shared, size_t turn) : m_shared(shared), m_turn(turn) {}
    ~TPruneTurn();
    TPruneTurn(const TPruneTurn&) = delete;
    TPruneTurn& operator=(const TPruneTurn&) = delete;

    // What has been learnt, once the turn has come; null without a shared pruning.
    TSharedPruning::TLearnt* hold();

private:
    TSharedPruning* const m_shared;
    const size_t m_turn;
    TSharedPruning::TLearnt* m_learnt = nullptr;
};

// What pruning charges, beyond its size, for each packed byte of a cover code's old-position delta
// beyond two: a jump of 8 KiB or more, whose bytes hardly compress.
constexpr int64_t kFarJumpByteCost = 4;

// The inputs of one search; not owned, only read. With writtenOldPos 0 or more the old data ends with
// the new data from old position writtenOldPos on (the content diff of a directory tree, whose patcher
// reads back what it has written): only old[0, writtenOldPos) is indexed, the new data is looked up in
// its own earlier bytes as well, and no cover reads past the new bytes written when it starts
// (oldPos + length <= writtenOldPos + newPos).
struct TDiffData {
    const kavren_byte* newData;
    const kavren_byte* newData_end;
    const kavren_byte* oldData;
    const kavren_byte* oldData_end;
    int64_t writtenOldPos = -1;
};

// No cover longer than this leaves a search.
constexpr kavren_StreamPos_t kMaxLen = (kavren_StreamPos_t)1 << 30;

// Finds the covers of [newData, newData_end) in [oldData, oldData_end) and stores them in covers
// (replacing its content), sorted by newPos. minCoverScore is the least estimated saving in bytes
// for which a cover is kept (3 is usual). isUseFastFilter is accepted and has no effect (the search
// builds its prefix filter by itself when lookups start failing); threadNum threads make the
// lookups, with the same result as one. With isInexactCover, covers may include differing bytes;
// without, every cover is an exact match. Throws std::runtime_error on failure.
// With a control the search makes two passes of it, indexing (the old size; the suffix sort itself
// cannot be interrupted) and matching (the new size), and stops by throwing once it is canceled.
// With a prune turn the search prunes with what the searches before it have learnt (see
// TSharedPruning), and adds to it.
void get_match_covers_by_sstring(const kavren_byte* newData, const kavren_byte* newData_end, const kavren_byte* oldData,
                                 const kavren_byte* oldData_end, std::vector<kavren_TCover>& covers,
                                 int minCoverScore = 3, bool isUseFastFilter = false, size_t threadNum = 1,
                                 bool isInexactCover = true, ICoverLinesListener* listener = nullptr,
                                 kavren_TCallControl* control = nullptr, TPruneTurn* pruneTurn = nullptr);

// How the walk prices the cover code that linking a match into the last cover saves. From the last
// cover's ends is what the diff stores. From its starts prices the code after a long cover as a far
// jump, so the walk links more matches into inexact covers: that pays on tables whose entries hold
// addresses that moved (the relocations of sharp's libvips: its first MiB 32% smaller) and costs
// on most other data (the esbuild executable 4% larger).
enum class TLinkPricing { kFromEnds, kFromStarts };
// Which pricing pays differs from one part of a file to the next (the relocations, the code). A search
// pass that tries both walks the new data with links priced from the covers' ends and counts, in each
// region of kLinkPricingRegionSize new bytes, the links it refused that pricing from their starts
// would have made; a region where they are at least kMinRefusedLinks, and kRefusedLinkShare of the
// walk's matches there, is walked again with links priced from their starts.
constexpr kavren_StreamPos_t kLinkPricingRegionSize = (kavren_StreamPos_t)1 << 20;
constexpr uint32_t kMinRefusedLinks = 32;
struct TShare {
    size_t num;
    size_t den;
};
constexpr TShare kRefusedLinkShare = {1, 4};

// The search pass of one search, kept so that its matches can be judged for several minimum cover
// scores at little more than the cost of one: the index is built (unless given) and released
// during construction. The data and the control (may be null: it gets the indexing and matching
// passes and cancels by throwing) must outlive the object.
class TSearchPass {
public:
    // Where the walk's matches leave at most maxGapsToFill new bytes uncovered, the index stays for
    // fillGaps until releaseIndex or the object goes; else it goes once the walk is done. The walk
    // prices links from the covers' ends; with isLinkPricingTried, regions of the new data are walked
    // again with links priced from their starts (see kLinkPricingRegionSize), for judgeRegion and
    // takeFromStarts.
    TSearchPass(const TDiffData& diffData, size_t threadNum, bool isInexactCover, const TSuffixString* sstring,
                kavren_TCallControl* control = nullptr, int64_t maxGapsToFill = -1, bool isLinkPricingTried = false);
    ~TSearchPass();
    TSearchPass(const TSearchPass&) = delete;
    TSearchPass& operator=(const TSearchPass&) = delete;
    // The covers judged for minCoverScore: sorted by newPos, none longer than kMaxLen, checked
    // against the sizes; covers is replaced. With a prune turn (may be null), pruned in it.
    // farJumpByteCost replaces kFarJumpByteCost.
    void getCovers(int minCoverScore, std::vector<kavren_TCover>& covers, TPruneTurn* pruneTurn = nullptr,
                   int64_t farJumpByteCost = kFarJumpByteCost) const;
    // The regions walked with links priced from the covers' starts, as [begin, end) pairs in order.
    const std::vector<std::pair<int64_t, int64_t>>& regionsFromStarts() const { return m_regionsFromStarts; }
    // The matches the walk with linkPricing found in new[begin, end) judged for minCoverScore and
    // farJumpByteCost alone (with statistics of their own, or with a prune turn, in it), newPos
    // counted from begin (covers is replaced). From starts, only in the regions walked so.
    void judgeRegion(TLinkPricing linkPricing, int64_t begin, int64_t end, int minCoverScore, int64_t farJumpByteCost,
                     std::vector<kavren_TCover>& covers, TPruneTurn* pruneTurn = nullptr) const;
    // Judges the matches of the walk from starts in the given regions (some of regionsFromStarts) and
    // the first walk's elsewhere from now on; the walk from starts goes.
    void takeFromStarts(const std::vector<std::pair<int64_t, int64_t>>& regions);
    // The covers (sorted by newPos, none overlapping) and, in the new bytes between them, exact copies
    // of old bytes at least minLength long, found by the walk's lookups: stored in filled, which is
    // replaced. False, and filled untouched, when the index is gone or no copy was found.
    bool fillGaps(const std::vector<kavren_TCover>& covers, int64_t minLength,
                  std::vector<kavren_TCover>& filled) const;
    void releaseIndex();

private:
    // Replaces covers by found, none longer than kMaxLen, checked against the sizes.
    void _storeCovers(const std::vector<TOldCover>& found, std::vector<kavren_TCover>& covers) const;
    // The number of matches the walk with linkPricing found in new[begin, end).
    size_t _matchCount(TLinkPricing linkPricing, int64_t begin, int64_t end) const;
    void _walkFromStartsWhereRefused(const TOldIndex& index, TMatchFinder& finder, const TWrittenMatches* written,
                                     const std::vector<uint32_t>& refusedLinks, size_t threadNum);
    const std::vector<TOldCover>& _walkOf(TLinkPricing linkPricing) const {
        return linkPricing == TLinkPricing::kFromStarts ? m_foundFromStarts : m_found;
    }

    const TDiffData m_diffData;
    const bool m_isInexactCover;
    kavren_TCallControl* const m_control;
    std::vector<TOldCover> m_found;
    std::vector<TOldCover> m_foundFromStarts;  // those of the regions walked from starts, while kept
    std::vector<std::pair<int64_t, int64_t>> m_regionsFromStarts;
    std::unique_ptr<TOldIndex> m_index;  // kept for fillGaps
};

// The search proper; sstring is an index already built over the old data, or null to build one.
void get_diff(const TDiffData& diffData, std::vector<kavren_TCover>& covers, int minCoverScore, size_t threadNum,
              bool isInexactCover, ICoverLinesListener* listener, const TSuffixString* sstring,
              kavren_TCallControl* control = nullptr, TPruneTurn* pruneTurn = nullptr);

// The first pass of the search alone: appends the matches found by the walk (linked and moved with
// isInexactCover) to covers.
void findCovers(const TDiffData& diffData, const TOldIndex& index, std::vector<TOldCover>& covers, bool isInexactCover,
                size_t threadNum = 1, TLinkPricing linkPricing = TLinkPricing::kFromEnds);

// Replaces every cover longer than maxLen by consecutive pieces on its diagonal, none longer than
// maxLen (> 0); the list order is kept.
void _limitCoverLenth(std::vector<kavren_TCover>& covers, kavren_StreamPos_t maxLen);

// Fills mem with oldSize bytes of oldStream from oldPos followed by newSize bytes of newStream from
// newPos. Throws when a range lies outside its stream or a read fails.
void loadOldAndNewStream(TAutoMem& mem, const kavren_TStreamInput* oldStream, kavren_StreamPos_t oldPos,
                         kavren_StreamPos_t oldSize, const kavren_TStreamInput* newStream, kavren_StreamPos_t newPos,
                         kavren_StreamPos_t newSize);

}  // namespace mordu_private

#endif
