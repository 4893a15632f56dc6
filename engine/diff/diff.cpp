// diff.cpp: the diff entry points, each a matcher followed by a writer.
#include "diff.h"

#include <algorithm>
#include <stdexcept>

#include "diff/private_diff/covers.h"
#include "diff/private_diff/limit_mem_diff/stream_serialize.h"
#include "diff/private_diff/mem_buf.h"
#include "diff/sstring_cover_search.h"
#include "diff/window_cover_search.h"
#include "patch/streams.h"

using namespace mordu_private;

static bool _isSameCovers(const std::vector<kavren_TCover>& a, const std::vector<kavren_TCover>& b) {
    auto same = [](const kavren_TCover& x, const kavren_TCover& y) {
        return x.oldPos == y.oldPos && x.newPos == y.newPos && x.length == y.length;
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

// Literal new bytes left by the covers.
static kavren_StreamPos_t _literalSize(const std::vector<kavren_TCover>& covers, kavren_StreamPos_t newSize) {
    kavren_StreamPos_t covered = 0;
    for (const kavren_TCover& c : covers) covered += c.length;
    return newSize - covered;
}

void create_single_compressed_diff(const kavren_byte* newData, const kavren_byte* newData_end,
                                   const kavren_byte* oldData, const kavren_byte* oldData_end,
                                   const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                   size_t patchStepMemSize, int minCoverScore, bool isUseFastFilter, size_t threadNum) {
    (void)isUseFastFilter;
    std::vector<int> scores{minCoverScore};
    if (minCoverScore != kTrialMinCoverScore) scores.push_back(kTrialMinCoverScore);
    std::vector<std::vector<kavren_TCover>> coverSets;
    get_match_covers_by_sstring_scores(newData, newData_end, oldData, oldData_end, scores, coverSets, threadNum);
    kavren_TStreamInput newStream, oldStream;
    mem_as_hStreamInput(&newStream, newData, newData_end);
    mem_as_hStreamInput(&oldStream, oldData, oldData_end);
    const kavren_StreamPos_t newSize = (kavren_StreamPos_t)(newData_end - newData);
    const bool isTrial = coverSets.size() > 1 && !_isSameCovers(coverSets[0], coverSets[1]) &&
                         _literalSize(coverSets[0], newSize) <= kMaxTrialLiteralSize;
    if (!isTrial) {
        serialize_single_compressed_diff(&newStream, &oldStream, inputCovers(coverSets[0]), out_diff, compressPlugin,
                                         patchStepMemSize, true);
        return;
    }
    // Each cover set written in memory; the smaller diff goes out.
    std::vector<kavren_byte> best;
    for (const std::vector<kavren_TCover>& covers : coverSets) {
        std::vector<kavren_byte> diff;
        TVectorAsStreamOutput out(diff);
        serialize_single_compressed_diff(&newStream, &oldStream, inputCovers(covers), &out, compressPlugin,
                                         patchStepMemSize, true);
        if (best.empty() || diff.size() < best.size()) best.swap(diff);
    }
    if (!out_diff->write(out_diff, 0, best.data(), best.data() + best.size()))
        throw std::runtime_error("TDiffStream::pushBack() write stream error!");
}

void create_single_compressed_diff(const kavren_byte* newData, const kavren_byte* newData_end,
                                   const kavren_byte* oldData, const kavren_byte* oldData_end,
                                   std::vector<kavren_byte>& out_diff, const mordu_TCompress* compressPlugin,
                                   size_t patchStepMemSize, int minCoverScore, bool isUseFastFilter, size_t threadNum) {
    TVectorAsStreamOutput out(out_diff);
    create_single_compressed_diff(newData, newData_end, oldData, oldData_end, &out, compressPlugin, patchStepMemSize,
                                  minCoverScore, isUseFastFilter, threadNum);
}

void create_single_compressed_diff_stream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                          const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                          size_t patchStepMemSize, size_t kMatchBlockSize,
                                          const mordu_TMTSets_s* threadSettings) {
    std::vector<kavren_TCover> covers;
    get_match_covers_by_stream(newData, oldData, covers, kMatchBlockSize, threadSettings);
    serialize_single_compressed_diff(newData, oldData, inputCovers(covers), out_diff, compressPlugin,
                                     patchStepMemSize, false);
}

void create_compressed_diff_stream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                   const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                   size_t kMatchBlockSize, const mordu_TMTSets_s* threadSettings) {
    std::vector<kavren_TCover> covers;
    get_match_covers_by_stream(newData, oldData, covers, kMatchBlockSize, threadSettings);
    serialize_compressed_diff(newData, oldData, inputCovers(covers), out_diff, compressPlugin, false);
}

void create_single_compressed_diff_window(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                          const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                          size_t patchStepMemSize, kavren_StreamPos_t windowSize,
                                          kavren_StreamPos_t kSegSize, kavren_StreamPos_t minBigCoverLength,
                                          size_t kMatchBlockSize, size_t /*kSecondMethodBlockSize*/, int minCoverScore,
                                          bool /*isSecondMethodFast*/, const mordu_TMTSets_s* threadSettings,
                                          bool isInexactCover) {
    std::vector<kavren_TCover> covers;
    get_match_covers_by_window(newData, oldData, kavren_kNullStreamPos, windowSize, kSegSize, covers,
                               minBigCoverLength, kMatchBlockSize, minCoverScore, threadSettings, isInexactCover);
    serialize_single_compressed_diff(newData, oldData, inputCovers(covers), out_diff, compressPlugin,
                                     patchStepMemSize, isInexactCover);
}
