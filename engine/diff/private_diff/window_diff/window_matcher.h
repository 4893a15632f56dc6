// window_matcher.h: window selection for the window matcher. From rough base covers between two
// large inputs it chooses windows (a range of the new data with at most oldWindowSize old bytes each)
// that follow the densest diagonals, ordered and non-overlapping in the new data, and collects the
// long base covers inside each window. No file data is read.
#ifndef VORLIX_WINDOW_MATCHER_H
#define VORLIX_WINDOW_MATCHER_H

#include <vector>

#include "covers_range.h"
#include "patch/patch_types.h"

namespace mordu_private {

class TWindowMatcher {
public:
    // Checks the sizes and the base covers (sorted by newPos, not overlapping in the new data, each
    // inside both data) and splits the long base covers in place. kSegSize 0 means oldWindowSize / 64;
    // a segment size outside [1, oldWindowSize] or a newWindowSize of 0 is refused (std::runtime_error).
    TWindowMatcher(kavren_StreamPos_t newDataSize, kavren_StreamPos_t oldDataSize, kavren_StreamPos_t newWindowSize,
                   kavren_StreamPos_t oldWindowSize, kavren_StreamPos_t kSegSize,
                   std::vector<kavren_TCover>& baseCovers);
    // Replaces out_windows by the chosen windows.
    void search_windows(std::vector<kavren_TWindow>& out_windows);

private:
    void _splitLargeCovers();
    void clipRangeByOld();
    void _get_best_clips();
    const kavren_TCover* _bestCut(const TCoversRange& range);
    void _setBoxes();
    void _rebalanceNeighbours();
    void _absorbCovers(kavren_StreamPos_t maxGapRatio);
    void _mergeNeighbours();
    void clipRangeByNew();
    void rangesToWindows(std::vector<kavren_TWindow>& out_windows) const;
    TDiagonalCover* _byDiagonal(const TCoversRange& range);

    const kavren_StreamPos_t m_newDataSize;
    const kavren_StreamPos_t m_oldDataSize;
    const kavren_StreamPos_t m_newWindowSize;
    const kavren_StreamPos_t m_oldWindowSize;
    const kavren_StreamPos_t m_kSegSize;
    std::vector<kavren_TCover>& m_covers;
    std::vector<unsigned char> m_flags;  // one per base cover, shared by all ranges
    std::vector<TCoversRange> m_ranges;
    // While segmenting: each range's covers in diagonal order, in the slots of its own covers.
    std::vector<TDiagonalCover> m_byDiagonal;
};

// One list per window of the parts of the base covers of at least minBigCoverLength bytes that lie
// inside that window in both data; windows as search_windows returns them.
void getBigCoversInWindows(std::vector<std::vector<kavren_TCover>>& out_bigCovers,
                           const std::vector<kavren_TCover>& baseCovers, const std::vector<kavren_TWindow>& windows,
                           kavren_StreamPos_t minBigCoverLength);

// Chooses the windows (TWindowMatcher, which splits the long base covers in place) and collects the
// big covers of each. Errors as TWindowMatcher's.
void get_match_windows_from_baseCovers(kavren_StreamPos_t newDataSize, kavren_StreamPos_t oldDataSize,
                                       kavren_StreamPos_t newWindowSize, kavren_StreamPos_t oldWindowSize,
                                       kavren_StreamPos_t kSegSize, std::vector<kavren_TCover>& baseCovers,
                                       std::vector<kavren_TWindow>& out_windows,
                                       std::vector<std::vector<kavren_TCover>>& out_bigCovers,
                                       kavren_StreamPos_t minBigCoverLength);

}  // namespace mordu_private

#endif
