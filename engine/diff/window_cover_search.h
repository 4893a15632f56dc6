// window_cover_search.h: cover search for files too large to index whole. A block digest pass over
// both files gives rough base covers; window selection turns them into windows of at most
// oldWindowSize old bytes; each window is then loaded and searched in memory, seeded with the long
// base covers inside it. Memory is bounded by the window size, not by the file sizes.
#ifndef VORLIX_WINDOW_COVER_SEARCH_H
#define VORLIX_WINDOW_COVER_SEARCH_H

#include <vector>

#include "diff/private_diff/limit_mem_diff/digest_matcher.h"
#include "diff/private_diff/window_diff/window_matcher.h"
#include "diff/sstring_cover_search.h"
#include "patch/patch_types.h"

namespace mordu_private {

// Widens every window with old data by up to E bytes on each side (E = 2048 for windows up to
// 32783 bytes, else a sixteenth of the window), keeping oldLength <= oldWindowSize and the windows
// in order and disjoint in the new data.
void extenWindowsForMatch(std::vector<kavren_TWindow>& windows, kavren_StreamPos_t newDataSize,
                          kavren_StreamPos_t oldDataSize, kavren_StreamPos_t newWindowSize,
                          kavren_StreamPos_t oldWindowSize);

// Searches one window: loads its old and new bytes and runs the in-memory search, packed around the
// window's big covers when it has any. out_covers gets the covers in file positions; the window is
// shrunk to the box of its covers (all zero when there are none). A control (may be null) is the
// window's own: its search reports there, and stops once it is canceled.
void get_match_covers_in_a_window(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                  kavren_TWindow& window, const std::vector<kavren_TCover>& bigCovers,
                                  std::vector<kavren_TCover>& out_covers, int minCoverScore, bool isUseFastFilter,
                                  size_t threadNum, bool isInexactCover, kavren_TCallControl* control = nullptr,
                                  TPruneTurn* pruneTurn = nullptr);

// The whole pipeline; out_windows gets the windows that produced covers. kMatchBlockSize is the
// block size of the digest pass (not 0). With a control it makes the two passes of the digest
// search and a third over the windows (the new size), and stops once canceled, within a window but
// for its suffix sort.
void get_match_covers_and_window(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                 kavren_StreamPos_t newWindowSize, kavren_StreamPos_t oldWindowSize,
                                 kavren_StreamPos_t kSegSize, bool isCollateMergeCover,
                                 std::vector<kavren_TCover>& out_covers, std::vector<kavren_TWindow>& out_windows,
                                 kavren_StreamPos_t minBigCoverLength, size_t kMatchBlockSize, int minCoverScore,
                                 const mordu_TMTSets_s* threadSettings, bool isInexactCover,
                                 kavren_TCallControl* control = nullptr);

// The same, merging the covers of all windows and dropping the windows.
void get_match_covers_by_window(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                kavren_StreamPos_t newWindowSize, kavren_StreamPos_t oldWindowSize,
                                kavren_StreamPos_t kSegSize, std::vector<kavren_TCover>& out_covers,
                                kavren_StreamPos_t minBigCoverLength, size_t kMatchBlockSize, int minCoverScore,
                                const mordu_TMTSets_s* threadSettings, bool isInexactCover,
                                kavren_TCallControl* control = nullptr);

}  // namespace mordu_private

#endif
