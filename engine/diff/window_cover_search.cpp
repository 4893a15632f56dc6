// window_cover_search.cpp: the window pipeline: base covers, windows, per-window search, merge.
#include "window_cover_search.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "diff/private_diff/compress_detect.h"
#include "diff/private_diff/covers.h"
#include "diff/private_diff/match_block.h"
#include "diff/sstring_cover_search.h"
#include "mem_buf.h"
#include "parallel_tasks.h"

namespace mordu_private {

namespace {

// An input stream over another that lets one reader at a time through, so that windows searched on
// several threads can load their bytes from streams that keep a file position.
struct TLockedStreamInput : public kavren_TStreamInput {
    TLockedStreamInput(const kavren_TStreamInput* base_, std::mutex* lock_) : base(base_), lock(lock_) {
        streamHandle = this;
        streamSize = base_->streamSize;
        read = _read;
    }
    static kavren_BOOL _read(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos, kavren_byte* out_data,
                             kavren_byte* out_data_end) {
        const TLockedStreamInput* self = (const TLockedStreamInput*)stream->streamHandle;
        std::lock_guard<std::mutex> guard(*self->lock);
        return self->base->read(self->base, readFromPos, out_data, out_data_end);
    }
    const kavren_TStreamInput* base;
    std::mutex* lock;
};

}  // namespace

// Windows are widened by this much so that the in-memory search sees past the base covers' ends.
static kavren_StreamPos_t _windowExtension(kavren_StreamPos_t newWindowSize, kavren_StreamPos_t oldWindowSize) {
    const kavren_StreamPos_t d = std::min(newWindowSize, oldWindowSize);
    return d <= 32783 ? 2048 : d / 16;
}

// Moves [pos, pos+length) out by up to m on each side, within [0, size).
static void _extenPos(kavren_StreamPos_t& pos, kavren_StreamPos_t& length, kavren_StreamPos_t m,
                      kavren_StreamPos_t size) {
    const kavren_StreamPos_t begin = pos < m ? 0 : pos - m;
    const kavren_StreamPos_t end = std::min(size, pos + length + m);
    pos = begin;
    length = end - begin;
}

void extenWindowsForMatch(std::vector<kavren_TWindow>& windows, kavren_StreamPos_t newDataSize,
                          kavren_StreamPos_t oldDataSize, kavren_StreamPos_t newWindowSize,
                          kavren_StreamPos_t oldWindowSize) {
    const kavren_StreamPos_t e = _windowExtension(newWindowSize, oldWindowSize);
    kavren_StreamPos_t prevNewEnd = 0;  // widened new end of the window before
    for (size_t i = 0; i < windows.size(); ++i) {
        kavren_TWindow& w = windows[i];
        if (w.oldLength == 0) continue;
        _extenPos(w.oldPos, w.oldLength, std::min(e, (oldWindowSize - w.oldLength) / 2), oldDataSize);

        // The new range may grow up to the middle of the gap to the next window (as it was).
        const kavren_StreamPos_t m = std::min(e, (newWindowSize - w.newLength) / 2);
        const kavren_StreamPos_t end = w.newPos + w.newLength;
        const kavren_StreamPos_t limit = i + 1 < windows.size() ? end + (windows[i + 1].newPos - end) / 2 : newDataSize;
        const kavren_StreamPos_t begin = (w.newPos < m || w.newPos - m <= prevNewEnd) ? prevNewEnd : w.newPos - m;
        const kavren_StreamPos_t newEnd = std::min(limit, end + m);
        w.newPos = begin;
        w.newLength = newEnd - begin;
        prevNewEnd = newEnd;
    }
}

// Shifts covers by (-oldPos, -newPos) of the window, or back; each must lie inside the window.
static void _moveCovers(std::vector<kavren_TCover>& covers, const kavren_TWindow& window, bool intoWindow) {
    for (kavren_TCover& c : covers) {
        if (intoWindow) {
            if (c.oldPos < window.oldPos || c.newPos < window.newPos) throw std::runtime_error("window cover error!");
            c.oldPos -= window.oldPos;
            c.newPos -= window.newPos;
        }
        const bool inside = c.oldPos <= window.oldLength && c.length <= window.oldLength - c.oldPos &&
                            c.newPos <= window.newLength && c.length <= window.newLength - c.newPos;
        if (!inside) throw std::runtime_error("window cover error!");
        if (!intoWindow) {
            c.oldPos += window.oldPos;
            c.newPos += window.newPos;
        }
    }
}

// The box of the non-empty covers, or an all-zero window when there is none.
static kavren_TWindow _getWindowBoxByCovers(const std::vector<kavren_TCover>& covers) {
    kavren_TWindow box = {0, 0, 0, 0};
    bool isHaveACover = false;
    kavren_StreamPos_t oldEnd = 0, newEnd = 0;
    for (const kavren_TCover& c : covers) {
        if (c.length == 0) continue;
        if (!isHaveACover) {
            box.oldPos = c.oldPos;
            box.newPos = c.newPos;
            isHaveACover = true;
        }
        box.oldPos = std::min(box.oldPos, c.oldPos);
        box.newPos = std::min(box.newPos, c.newPos);
        oldEnd = std::max(oldEnd, c.oldPos + c.length);
        newEnd = std::max(newEnd, c.newPos + c.length);
    }
    if (isHaveACover) {
        box.oldLength = oldEnd - box.oldPos;
        box.newLength = newEnd - box.newPos;
    }
    return box;
}

// How far around a gap between big covers, on their diagonals, the window's search still sees the
// old bytes they use, where the gaps hold at most 64 KiB, in at most 192 KiB of copies (see
// TNearGapCopies).
constexpr TNearGapCopies kNearGapCopies{64 << 10, 64 << 10, 192 << 10};

void get_match_covers_in_a_window(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                  kavren_TWindow& window, const std::vector<kavren_TCover>& bigCovers,
                                  std::vector<kavren_TCover>& out_covers, int minCoverScore, bool isUseFastFilter,
                                  size_t threadNum, bool isInexactCover, kavren_TCallControl* control,
                                  TPruneTurn* pruneTurn) {
    out_covers.clear();
    if (window.newLength == 0) throw std::runtime_error("window newLength error!");
    if (window.oldLength == 0) return;

    if (bigCovers.size() == 1 && bigCovers[0].length == window.newLength) {
        out_covers = bigCovers;  // the window is one known match: nothing to read
    } else {
        TAutoMem mem;
        loadOldAndNewStream(mem, oldData, window.oldPos, window.oldLength, newData, window.newPos, window.newLength);
        kavren_byte* oldBegin = mem.data();
        kavren_byte* oldEnd = oldBegin + window.oldLength;
        kavren_byte* newEnd = mem.data_end();
        if (bigCovers.empty()) {
            get_match_covers_by_sstring(oldEnd, newEnd, oldBegin, oldEnd, out_covers, minCoverScore, isUseFastFilter,
                                        threadNum, isInexactCover, nullptr, control, pruneTurn);
        } else {
            std::vector<kavren_TCover> blockCovers = bigCovers;
            _moveCovers(blockCovers, window, true);
            TMatchBlockMem block(std::move(blockCovers), oldEnd, newEnd, oldBegin, oldEnd);
            block._getPackedCover(window.newLength, window.oldLength, kNearGapCopies);
            block.packData();
            TCoversOptim listener(&block);
            get_match_covers_by_sstring(block.newData, block.newData_cur_end, block.oldData, block.oldData_cur_end,
                                        out_covers, minCoverScore, isUseFastFilter, threadNum, isInexactCover,
                                        &listener, control, pruneTurn);
        }
        _moveCovers(out_covers, window, false);
    }
    window = _getWindowBoxByCovers(out_covers);
}

// Covers on one diagonal at most this many bytes apart are joined when the gap's bytes cost no more
// as differences than as literals behind a cover code of its own (at least this many bytes).
constexpr kavren_StreamPos_t kMaxJoinGap = 16;
constexpr kavren_StreamPos_t kMinCoverCodeSize = 3;

// True when new[newPos, +gap) costs no more as differences to old[oldPos, +gap) than as literals
// behind a cover code of its own.
static bool _isGapCheaperAsDifferences(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                       kavren_StreamPos_t newPos, kavren_StreamPos_t oldPos, kavren_StreamPos_t gap) {
    kavren_byte gapNew[kMaxJoinGap], gapOld[kMaxJoinGap];
    if (!newData->read(newData, newPos, gapNew, gapNew + gap) || !oldData->read(oldData, oldPos, gapOld, gapOld + gap))
        throw std::runtime_error("window cover join: stream read error!");
    return getRegionRleCost(gapNew, (size_t)gap, gapOld) <= gap + kMinCoverCodeSize;
}

// Windows are searched apart and their covers come back cut at window and match-block edges, often
// a byte or a few apart on one diagonal; the in-memory search would have joined them. Joins them.
static void _joinCollinearCovers(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                 std::vector<kavren_TCover>& covers) {
    size_t k = 0;
    for (size_t i = 0; i < covers.size(); ++i) {
        const kavren_TCover& c = covers[i];
        if (k > 0) {
            kavren_TCover& prev = covers[k - 1];
            const kavren_StreamPos_t prevNewEnd = prev.newPos + prev.length;
            const kavren_StreamPos_t gap = c.newPos - prevNewEnd;
            if (gap > 0 && gap <= kMaxJoinGap && isSameDiagonal(prev, c) &&
                _isGapCheaperAsDifferences(newData, oldData, prevNewEnd, prev.oldPos + prev.length, gap)) {
                prev.length = c.newPos + c.length - prev.newPos;
                continue;
            }
        }
        covers[k++] = c;
    }
    covers.resize(k);
}

// A base cover is moved to a copy near the diagonal of the last long cover before it (at least
// kMinGuideCoverLength bytes: short covers are often a repeated string anywhere) when its own copy
// lies more than a window off that diagonal and the near copy matches as far, less kNearCopySlack
// bytes. The near copy is looked for within the gap in the new data between the two covers of that
// diagonal (within the reach bounds), and only for covers up to kMaxMovedCoverLength bytes.
constexpr kavren_StreamPos_t kMinGuideCoverLength = 4096;
constexpr kavren_StreamPos_t kNearCopySlack = 8;
constexpr kavren_StreamPos_t kMinNearCopyReach = 1024;
constexpr kavren_StreamPos_t kMaxNearCopyReach = 64 << 10;
constexpr kavren_StreamPos_t kMaxMovedCoverLength = 64 << 10;
// The bytes of a cover's start that are looked for, and at how many places at most.
constexpr size_t kNearCopyProbe = 32;
constexpr size_t kMaxNearCopyPlaces = 256;

static void _readStream(const kavren_TStreamInput* stream, kavren_StreamPos_t pos, kavren_StreamPos_t length,
                        std::vector<kavren_byte>& out) {
    out.resize((size_t)length);
    if (length > 0 && !stream->read(stream, pos, out.data(), out.data() + out.size()))
        throw std::runtime_error("window base covers: stream read error!");
}

// The first place of probe[0, n) in [at, end), or null; what memmem finds. Where the processor
// compares 16 bytes at once, the places whose first and last bytes agree with the probe's are found
// 16 at a time and only those are compared whole: several times memmem's speed on text.
static const kavren_byte* _findProbe(const kavren_byte* at, const kavren_byte* end, const kavren_byte* probe,
                                     size_t n) {
#if defined(__SSE2__)
    if (n >= 2 && (size_t)(end - at) >= n) {
        const __m128i first = _mm_set1_epi8((char)probe[0]);
        const __m128i last = _mm_set1_epi8((char)probe[n - 1]);
        for (const kavren_byte* const lastPlace = end - n; at + 15 <= lastPlace; at += 16) {
            const __m128i firsts = _mm_loadu_si128((const __m128i*)at);
            const __m128i lasts = _mm_loadu_si128((const __m128i*)(at + n - 1));
            unsigned candidates =
                (unsigned)_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(firsts, first), _mm_cmpeq_epi8(lasts, last)));
            for (; candidates != 0; candidates &= candidates - 1) {
                const kavren_byte* place = at + __builtin_ctz(candidates);
                if (memcmp(place + 1, probe + 1, n - 2) == 0) return place;
            }
        }
    }
#endif
    return (const kavren_byte*)memmem(at, (size_t)(end - at), probe, n);
}

// The place in oldBytes of the longest match of newBytes, at least minLength long, that starts with
// its first kNearCopyProbe bytes (the nearest to target on equal lengths), and that length; length
// 0 if there is none. Looks at kMaxNearCopyPlaces places of the probe at most.
static void _longestNearMatch(const std::vector<kavren_byte>& newBytes, const std::vector<kavren_byte>& oldBytes,
                              size_t minLength, size_t target, size_t& out_pos, size_t& out_length) {
    out_length = 0;
    const size_t probe = std::min(kNearCopyProbe, newBytes.size());
    const kavren_byte* const end = oldBytes.data() + oldBytes.size();
    size_t bestDistance = SIZE_MAX;
    size_t places = 0;
    for (const kavren_byte* at = oldBytes.data(); (size_t)(end - at) >= minLength && places < kMaxNearCopyPlaces;
         ++at, ++places) {
        at = _findProbe(at, end, newBytes.data(), probe);
        if (!at || (size_t)(end - at) < minLength) break;
        if (memcmp(at, newBytes.data(), minLength) != 0) continue;
        const size_t pos = (size_t)(at - oldBytes.data());
        const size_t limit = std::min(newBytes.size(), oldBytes.size() - pos);
        size_t length = minLength;
        while (length < limit && at[length] == newBytes[length]) ++length;
        const size_t distance = pos > target ? pos - target : target - pos;
        if (length > out_length || (length == out_length && distance < bestDistance)) {
            out_pos = pos;
            out_length = length;
            bestDistance = distance;
        }
    }
}

// Moves c to a copy near guide's diagonal (see kMinGuideCoverLength) when that pays.
static void _moveNearTo(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                        const kavren_TCover& guide, kavren_StreamPos_t oldWindowSize, kavren_TCover& c,
                        std::vector<kavren_byte>& newBytes, std::vector<kavren_byte>& oldBytes) {
    const kavren_StreamPos_t gap = c.newPos - (guide.newPos + guide.length);
    const int64_t reach = (int64_t)std::min(std::max(gap, kMinNearCopyReach), kMaxNearCopyReach);
    // guide's diagonal at c's start, and how far c's own lies from it
    const int64_t projected = (int64_t)c.newPos + ((int64_t)guide.oldPos - (int64_t)guide.newPos);
    const int64_t offDiagonal = (int64_t)c.oldPos - projected;
    const int64_t farness = std::max(reach, (int64_t)oldWindowSize);
    if (offDiagonal >= -farness && offDiagonal <= farness) return;
    const int64_t lo = std::max<int64_t>(0, projected - reach);
    const int64_t hi = std::min<int64_t>((int64_t)oldData->streamSize, projected + (int64_t)c.length + reach);
    if (hi - lo < (int64_t)c.length) return;
    _readStream(newData, c.newPos, c.length, newBytes);
    _readStream(oldData, (kavren_StreamPos_t)lo, (kavren_StreamPos_t)(hi - lo), oldBytes);
    size_t pos = 0, length = 0;
    const size_t minLength = (size_t)(c.length > kNearCopySlack ? c.length - kNearCopySlack : c.length);
    _longestNearMatch(newBytes, oldBytes, minLength, (size_t)(projected - lo), pos, length);
    if (length == 0) return;
    c.oldPos = (kavren_StreamPos_t)lo + pos;
    c.length = length;
}

// Where the old data holds a copy twice (members of a tarball that share code), the block digest
// pass takes the copy that matches longest, often one in another member a few bytes longer, and the
// covers after it stay on that copy's diagonal: window selection then gives the copy a window of its
// own, whose search cannot see the near copy that the covers around it use, and every cover there
// jumps far and back. Moves such covers to the near copy where it matches almost as far.
static void _preferNearCopies(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                              kavren_StreamPos_t oldWindowSize, std::vector<kavren_TCover>& covers) {
    std::vector<kavren_byte> newBytes, oldBytes;
    const kavren_TCover* guide = nullptr;
    for (size_t i = 1; i < covers.size(); ++i) {
        if (covers[i - 1].length >= kMinGuideCoverLength) guide = &covers[i - 1];
        kavren_TCover& c = covers[i];
        if (guide && c.length <= kMaxMovedCoverLength)
            _moveNearTo(newData, oldData, *guide, oldWindowSize, c, newBytes, oldBytes);
    }
}

void get_match_covers_and_window(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                 kavren_StreamPos_t newWindowSize, kavren_StreamPos_t oldWindowSize,
                                 kavren_StreamPos_t kSegSize, bool isCollateMergeCover,
                                 std::vector<kavren_TCover>& out_covers, std::vector<kavren_TWindow>& out_windows,
                                 kavren_StreamPos_t minBigCoverLength, size_t kMatchBlockSize, int minCoverScore,
                                 const mordu_TMTSets_s* threadSettings, bool isInexactCover,
                                 kavren_TCallControl* control) {
    if (kMatchBlockSize == 0) throw std::runtime_error("kMatchBlockSize must not be 0.");
    out_covers.clear();
    out_windows.clear();
    std::vector<std::vector<kavren_TCover>> bigCovers;
    {
        std::vector<kavren_TCover> baseCovers;
        get_match_covers_by_stream(newData, oldData, baseCovers, kMatchBlockSize, threadSettings, control);
        _preferNearCopies(newData, oldData, oldWindowSize, baseCovers);
        get_match_windows_from_baseCovers(newData->streamSize, oldData->streamSize, newWindowSize, oldWindowSize,
                                          kSegSize, baseCovers, out_windows, bigCovers, minBigCoverLength);
    }
    extenWindowsForMatch(out_windows, newData->streamSize, oldData->streamSize, newWindowSize, oldWindowSize);

    // The windows are independent: with several threads each searches its own, holding its own
    // window's bytes, and the results are collected in window order. A single window gets the
    // threads for its own search instead.
    const size_t threadNum = threadSettings ? std::max<size_t>(threadSettings->threadNumForSearch, 1) : 1;
    const size_t windowCount = out_windows.size();
    const size_t searchThreads = windowCount > 1 ? 1 : threadNum;
    std::mutex readLock;
    const TLockedStreamInput lockedNew(newData, &readLock), lockedOld(oldData, &readLock);
    const bool isParallel = threadNum > 1 && windowCount > 1;
    std::vector<std::vector<kavren_TCover>> windowCovers(windowCount);
    // The windows searched are the progress of this pass. Each window's search is stopped by a
    // cancellation too, except in its suffix sort; the passes it reports are its own.
    kavren_TCallControl_beginPass(control, newData->streamSize);
    std::atomic<size_t> windowsDone{0};
    TSharedPruning pruning;
    parallel_for(windowCount, isParallel ? threadNum : 1, [&](size_t i) {
        TPruneTurn pruneTurn(&pruning, i);
        kavren_TCallControl windowControl;
        windowControl.parent = control;
        get_match_covers_in_a_window(isParallel ? &lockedNew : newData, isParallel ? &lockedOld : oldData,
                                     out_windows[i], bigCovers[i], windowCovers[i], minCoverScore, false, searchThreads,
                                     isInexactCover, control ? &windowControl : nullptr, &pruneTurn);
        kavren_TCallControl_reportPass(control, ++windowsDone, windowCount);
        std::vector<kavren_TCover>().swap(bigCovers[i]);  // done with them
    });
    size_t keptCount = 0;
    for (size_t i = 0; i < windowCount; ++i) {
        if (out_windows[i].oldLength == 0) continue;
        out_windows[keptCount++] = out_windows[i];
        out_covers.insert(out_covers.end(), windowCovers[i].begin(), windowCovers[i].end());
        std::vector<kavren_TCover>().swap(windowCovers[i]);
    }
    out_windows.resize(keptCount);
    if (newData->streamSize > 0 && keptCount == 0) out_windows.push_back({0, 0, 0, newData->streamSize});
    // Also with one window: its covers come back cut at the segments of window selection, and
    // merging rejoins the pieces that continue each other.
    collate_covers(out_covers, isCollateMergeCover);
    if (isInexactCover) _joinCollinearCovers(newData, oldData, out_covers);
}

void get_match_covers_by_window(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                kavren_StreamPos_t newWindowSize, kavren_StreamPos_t oldWindowSize,
                                kavren_StreamPos_t kSegSize, std::vector<kavren_TCover>& out_covers,
                                kavren_StreamPos_t minBigCoverLength, size_t kMatchBlockSize, int minCoverScore,
                                const mordu_TMTSets_s* threadSettings, bool isInexactCover,
                                kavren_TCallControl* control) {
    std::vector<kavren_TWindow> windows;
    get_match_covers_and_window(newData, oldData, newWindowSize, oldWindowSize, kSegSize, true, out_covers, windows,
                                minBigCoverLength, kMatchBlockSize, minCoverScore, threadSettings, isInexactCover,
                                control);
}

}  // namespace mordu_private
