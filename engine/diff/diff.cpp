// diff.cpp: the diff entry points, each a matcher followed by a writer.
#include "diff.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "diff/private_diff/covers.h"
#include "diff/private_diff/heap_release.h"
#include "diff/private_diff/limit_mem_diff/digest_matcher.h"
#include "diff/private_diff/limit_mem_diff/generated_streams.h"
#include "diff/private_diff/limit_mem_diff/stream_serialize.h"
#include "diff/sstring_cover_search.h"
#include "diff/window_cover_search.h"
#include "mem_buf.h"
#include "patch/streams.h"

using namespace mordu_private;

// A cover set the in-memory diff tries beside the one for the given score: the covers pruned for
// minCoverScore with far jumps charged farJumpByteCost a byte, where the plain payload of the given
// score's diff is larger than minPayloadSize and at most maxPayloadSize (kAnyPayloadSize: however
// large it is).
struct TCoverSetTrial {
    int minCoverScore;
    int64_t farJumpByteCost;
    kavren_StreamPos_t minPayloadSize;
    kavren_StreamPos_t maxPayloadSize;
};
static constexpr kavren_StreamPos_t kAnyPayloadSize = ~(kavren_StreamPos_t)0;

// The diff written is the one of these sets (and the given score's) that a fast compression makes
// smallest. No one setting suits all data: a higher score drops short covers whose bytes compress as
// cheaply as repeats of earlier literals, a lower one keeps covers that pay where literals repeat
// little; a higher far-jump charge drops short copies from far away cut into new text, and the
// covers around them stay on their diagonal; score 3 without the charge keeps the short copies of
// machine code from all over the old data. A trial costs a pruning pass and the fast compression of
// its payload, so each is made only on the payload sizes where it pays.
static constexpr TCoverSetTrial kCoverSetTrials[] = {
    {3, kFarJumpByteCost, 0, (kavren_StreamPos_t)256 << 10},
    {kDiffMinCoverScore, 7, (kavren_StreamPos_t)256 << 10, (kavren_StreamPos_t)1 << 20},
    {3, 0, (kavren_StreamPos_t)1 << 20, kAnyPayloadSize},
};
// Where the given score's plain payload is larger than this, the settings are ranked by samples of
// the new data rather than by their whole diffs: kRankSampleCount regions at even intervals, each a
// kRankSampleCount * kRankSampleShare-th of the new data, the search pass's matches in each judged
// for the setting, one region after the other, and their diffs compressed together so that a
// sample's literals may repeat those of the samples before, as in the diff. A trial's covers are
// made only where its samples win. Compressing a payload of some MiB at the fast preset costs as
// much as the rest of the call.
static constexpr kavren_StreamPos_t kMaxWholeRankPayloadSize = (kavren_StreamPos_t)1 << 20;
static constexpr kavren_StreamPos_t kRankSampleCount = 8;
static constexpr kavren_StreamPos_t kRankSampleShare = 16;
// Samples rank less surely than whole diffs: a setting ranked by them is taken over the one ranked
// before only where its samples' diff is smaller by a kRankSampleMargin-th at least.
static constexpr size_t kRankSampleMargin = 50;

// Where the given score's plain payload is at most kMaxGapFillPayloadSize, the in-memory diff also
// tries the cover set it ranked smallest with exact copies of old bytes, kGapFillLengths[i] or more
// long, added in the new bytes between its covers, and writes the smallest of them all. Pruning
// prices a short copy from far away by statistics that suit large payloads: in the few KiB of new
// text an edit leaves, a literal byte costs more, and copies cut into a region that the new data
// holds twice are cut into its second copy too, where their codes repeat. Which length pays differs
// from one payload to the next.
static constexpr kavren_StreamPos_t kMaxGapFillPayloadSize = (kavren_StreamPos_t)16 << 10;
static constexpr int64_t kGapFillLengths[] = {8, 24};

// The index stays after the walk where its matches leave at most this many new bytes uncovered:
// pruning drops some of them and widens others, and the payloads that gap filling is for come from
// walks that left some KiB.
static constexpr int64_t kMaxWalkGapsToFill = 4 * (int64_t)kMaxGapFillPayloadSize;

// The largest plain payload that decides whether a cover-set trial is made (the trials made on any
// payload need no measure).
static constexpr kavren_StreamPos_t _maxTrialPayloadSize() {
    kavren_StreamPos_t result = 0;
    for (const TCoverSetTrial& trial : kCoverSetTrials) {
        if (trial.maxPayloadSize != kAnyPayloadSize && trial.maxPayloadSize > result) result = trial.maxPayloadSize;
    }
    return result;
}

// The plain payload of the diff of covers, as its writer measures it, where it is at most limit; else
// some size above limit. The payload holds every new byte that no cover takes: where those are more
// than limit, the answer needs no measuring walk (on large novel data that walk takes as long as the
// writer's own).
static kavren_StreamPos_t _payloadSizeUpTo(const kavren_TStreamInput* newStream, const kavren_TStreamInput* oldStream,
                                           const std::vector<kavren_TCover>& covers, size_t patchStepMemSize,
                                           kavren_StreamPos_t limit, kavren_TCallControl* control) {
    const kavren_StreamPos_t uncoveredSize =
        TNewDataDiffStream::getDataSize(inputCovers(covers), newStream->streamSize);
    if (uncoveredSize > limit) return uncoveredSize;
    return TStepStream(newStream, oldStream, inputCovers(covers), patchStepMemSize, true, control).streamSize;
}

// The compression plugin's compressToRank() as a plugin record of its own, stopped with control:
// what the trial diffs are compressed with.
struct TRankingCompress {
    mordu_TCompress base;
    const mordu_TCompress* plugin;
    const kavren_TCallControl* control;

    TRankingCompress(const mordu_TCompress* compressPlugin, const kavren_TCallControl* control_)
        : plugin(compressPlugin), control(control_) {
        base.typeName = compressPlugin->typeName;
        base.maxCompressedSize = compressPlugin->maxCompressedSize;
        base.setThreadCount = nullptr;
        base.compress = _compress;
    }
    // The input coded as one of rankedAsSize bytes would be (see compressToRank).
    kavren_StreamPos_t compressAs(const kavren_TStreamOutput* out_code, const kavren_TStreamInput* in_data,
                                  kavren_StreamPos_t rankedAsSize) const {
        return plugin->compressToRank(plugin, out_code, in_data, rankedAsSize, control);
    }
    static kavren_StreamPos_t _compress(const mordu_TCompress* record, const kavren_TStreamOutput* out_code,
                                        const kavren_TStreamInput* in_data) {
        return ((const TRankingCompress*)record)->compressAs(out_code, in_data, 0);
    }
};

// Ranks cover sets by the size of their diff under the plugin's fast compression (stored, without a
// plugin or where it has none): the fast setting ranks cover sets as the final one does. The
// trial diffs are canceled with the call but report no progress of their own. With samples, the
// settings of a search pass are ranked rather than its cover sets: by the diffs of kRankSampleCount
// regions of the new data spread over it, together a kRankSampleShare-th of it, the walk's matches in
// each judged alone, stored one after the other and compressed as one (see kMaxWholeRankPayloadSize).
class TCoverSetRanking {
public:
    TCoverSetRanking(const kavren_byte* newData, const kavren_byte* newData_end, const kavren_TStreamInput* oldStream,
                     const mordu_TCompress* compressPlugin, size_t patchStepMemSize, bool isSampled,
                     kavren_TCallControl* control)
        : m_newData(newData),
          m_newSize((kavren_StreamPos_t)(newData_end - newData)),
          m_oldStream(oldStream),
          m_patchStepMemSize(patchStepMemSize),
          m_isSampled(isSampled) {
        m_control.parent = control;
        if (compressPlugin && compressPlugin->compressToRank) {
            m_rankPlugin.reset(new TRankingCompress(compressPlugin, &m_control));
            m_rank = &m_rankPlugin->base;
        }
    }

    // Whether the diff of covers is smaller than that of every set ranked before (without samples).
    bool isSmallest(const std::vector<kavren_TCover>& covers) {
        return _isSmallest(localDiffSize(0, m_newSize, covers));
    }

    // Whether the samples' diff with the walk's matches judged for minCoverScore and farJumpByteCost is
    // smaller than that of every setting ranked before, by a kRankSampleMargin-th.
    bool isSmallestBySamples(const TSearchPass& searchPass, int minCoverScore, int64_t farJumpByteCost) {
        std::vector<kavren_byte> samples;
        std::vector<kavren_TCover> covers;
        TSharedPruning pruning;  // the samples are judged one after the other, as the diff codes them
        const kavren_StreamPos_t sampleSize = m_newSize / (kRankSampleCount * kRankSampleShare);
        for (kavren_StreamPos_t i = 0; i < kRankSampleCount; ++i) {
            const kavren_StreamPos_t begin = m_newSize * i / kRankSampleCount;
            TPruneTurn turn(&pruning, (size_t)i);
            searchPass.judgeRegion(TLinkPricing::kFromEnds, (int64_t)begin, (int64_t)(begin + sampleSize),
                                   minCoverScore, farJumpByteCost, covers, &turn);
            _diffSize(begin, begin + sampleSize, covers, nullptr, &samples);
        }
        // The samples' diff stands for one kRankSampleShare times its size, and is coded as that one.
        return _isSmallest(_compressedSize(samples, samples.size() * kRankSampleShare));
    }

    // The size of the diff of new[begin, end) alone with covers of that region (newPos counted from
    // begin), compressed as sets are ranked.
    size_t localDiffSize(kavren_StreamPos_t begin, kavren_StreamPos_t end, const std::vector<kavren_TCover>& covers) {
        return _diffSize(begin, end, covers, m_rank);
    }

private:
    bool _isSmallest(size_t size) {
        mordu_throwIfCanceled(&m_control);  // a trial may end without an error once canceled
        // Samples see less than the whole: a setting must beat the one ranked smallest by a margin.
        const size_t margin = m_isSampled && m_smallestSize != SIZE_MAX ? m_smallestSize / kRankSampleMargin : 0;
        if (size + margin >= m_smallestSize) return false;
        m_smallestSize = size;
        return true;
    }

    // The diff of new[begin, end) with covers of that region, compressed with plugin (may be null),
    // appended to diff.
    size_t _diffSize(kavren_StreamPos_t begin, kavren_StreamPos_t end, const std::vector<kavren_TCover>& covers,
                     const mordu_TCompress* plugin, std::vector<kavren_byte>* diff = nullptr) {
        std::vector<kavren_byte> own;
        std::vector<kavren_byte>& out_diff = diff ? *diff : own;
        std::vector<kavren_byte> region;
        TVectorAsStreamOutput out(region);
        kavren_TStreamInput newStream;
        mem_as_hStreamInput(&newStream, m_newData + begin, m_newData + end);
        serialize_single_compressed_diff(&newStream, m_oldStream, inputCovers(covers), &out, plugin, m_patchStepMemSize,
                                         true, &m_control);
        out_diff.insert(out_diff.end(), region.begin(), region.end());
        return region.size();
    }

    size_t _compressedSize(const std::vector<kavren_byte>& data, kavren_StreamPos_t rankedAsSize) {
        if (!m_rankPlugin) return data.size();
        kavren_TStreamInput in;
        mem_as_hStreamInput(&in, data.data(), data.data() + data.size());
        std::vector<kavren_byte> code;
        TVectorAsStreamOutput out(code);
        return (size_t)m_rankPlugin->compressAs(&out, &in, rankedAsSize);
    }

    const kavren_byte* m_newData;
    const kavren_StreamPos_t m_newSize;
    const kavren_TStreamInput* m_oldStream;
    size_t m_patchStepMemSize;
    const bool m_isSampled;
    kavren_TCallControl m_control;
    std::unique_ptr<TRankingCompress> m_rankPlugin;
    const mordu_TCompress* m_rank = nullptr;
    size_t m_smallestSize = SIZE_MAX;
};

inline bool _isSameCovers(const std::vector<kavren_TCover>& a, const std::vector<kavren_TCover>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const kavren_TCover& x, const kavren_TCover& y) {
        return x.oldPos == y.oldPos && x.newPos == y.newPos && x.length == y.length;
    });
}

// Adds the cover set base, the smallest ranked so far (not ranked yet when it is the only set), with
// its gaps filled for each of kGapFillLengths, and ranks each; returns the index of the smallest set.
static size_t _addGapFilledSets(const TSearchPass& searchPass, TCoverSetRanking& ranking,
                                std::vector<std::vector<kavren_TCover>>& coverSets, size_t base) {
    bool isBaseRanked = coverSets.size() > 1;
    const size_t filledFrom = coverSets.size();
    size_t chosen = base;
    for (const int64_t minLength : kGapFillLengths) {
        std::vector<kavren_TCover> filled;
        if (!searchPass.fillGaps(coverSets[base], minLength, filled)) continue;
        if (coverSets.size() > filledFrom && _isSameCovers(filled, coverSets.back())) continue;
        if (!isBaseRanked) {
            ranking.isSmallest(coverSets[base]);  // the first set ranked is the smallest so far
            isBaseRanked = true;
        }
        coverSets.push_back(std::move(filled));
        if (ranking.isSmallest(coverSets.back())) chosen = coverSets.size() - 1;
    }
    return chosen;
}

// The regions walked with links priced from the covers' starts where that walk makes a diff smaller by
// a kRankSampleMargin-th at least than the other, both walks' matches there judged for minCoverScore
// alone.
static std::vector<std::pair<int64_t, int64_t>> _regionsSmallerFromStarts(const TSearchPass& searchPass,
                                                                          TCoverSetRanking& ranking,
                                                                          int minCoverScore) {
    std::vector<std::pair<int64_t, int64_t>> regions;
    std::vector<kavren_TCover> fromEnds, fromStarts;
    for (const auto& region : searchPass.regionsFromStarts()) {
        const kavren_StreamPos_t begin = (kavren_StreamPos_t)region.first, end = (kavren_StreamPos_t)region.second;
        searchPass.judgeRegion(TLinkPricing::kFromEnds, region.first, region.second, minCoverScore, kFarJumpByteCost,
                               fromEnds);
        searchPass.judgeRegion(TLinkPricing::kFromStarts, region.first, region.second, minCoverScore, kFarJumpByteCost,
                               fromStarts);
        const size_t sizeFromEnds = ranking.localDiffSize(begin, end, fromEnds);
        const size_t sizeFromStarts = ranking.localDiffSize(begin, end, fromStarts);
        if (sizeFromStarts + sizeFromEnds / kRankSampleMargin < sizeFromEnds) regions.push_back(region);
    }
    return regions;
}

static void _createSingleCompressedDiff(const TDiffData& diffData, const kavren_TStreamOutput* out_diff,
                                        const mordu_TCompress* compressPlugin, size_t patchStepMemSize,
                                        int minCoverScore, size_t threadNum, kavren_TCallControl* control) {
    const kavren_byte* const newData = diffData.newData;
    const kavren_byte* const newData_end = diffData.newData_end;
    const kavren_byte* const oldData = diffData.oldData;
    const kavren_byte* const oldData_end = diffData.oldData_end;
    TSearchPass searchPass(diffData, threadNum, true, nullptr, control, kMaxWalkGapsToFill, true);
    kavren_TStreamInput newStream, oldStream;
    mem_as_hStreamInput(&newStream, newData, newData_end);
    mem_as_hStreamInput(&oldStream, oldData, oldData_end);
    if (!searchPass.regionsFromStarts().empty()) {
        TCoverSetRanking regionRanking(newData, newData_end, &oldStream, compressPlugin, patchStepMemSize, false,
                                       control);
        searchPass.takeFromStarts(_regionsSmallerFromStarts(searchPass, regionRanking, minCoverScore));
    }
    std::vector<std::vector<kavren_TCover>> coverSets(1);
    searchPass.getCovers(minCoverScore, coverSets[0]);
    const kavren_StreamPos_t payloadSize =
        _payloadSizeUpTo(&newStream, &oldStream, coverSets[0], patchStepMemSize, _maxTrialPayloadSize(), control);
    const bool isGapFilled = payloadSize <= kMaxGapFillPayloadSize;
    if (!isGapFilled) searchPass.releaseIndex();  // the rankings' encoders may use its memory
    const bool isSampled = payloadSize > kMaxWholeRankPayloadSize;
    TCoverSetRanking ranking(newData, newData_end, &oldStream, compressPlugin, patchStepMemSize, isSampled, control);
    bool isGivenRanked = false;
    for (const TCoverSetTrial& trial : kCoverSetTrials) {
        const bool isGiven = trial.minCoverScore == minCoverScore && trial.farJumpByteCost == kFarJumpByteCost;
        if (isGiven || payloadSize <= trial.minPayloadSize || payloadSize > trial.maxPayloadSize) continue;
        // Ranked by samples, a trial's covers are made only where its samples win.
        if (isSampled && !isGivenRanked) {
            ranking.isSmallestBySamples(searchPass, minCoverScore, kFarJumpByteCost);  // the first is the smallest
            isGivenRanked = true;
        }
        if (isSampled && !ranking.isSmallestBySamples(searchPass, trial.minCoverScore, trial.farJumpByteCost)) continue;
        coverSets.emplace_back();
        searchPass.getCovers(trial.minCoverScore, coverSets.back(), nullptr, trial.farJumpByteCost);
    }
    size_t chosen = isSampled ? coverSets.size() - 1 : 0;
    for (size_t i = 0; !isSampled && coverSets.size() > 1 && i < coverSets.size(); ++i) {
        if (ranking.isSmallest(coverSets[i])) chosen = i;
    }
    if (isGapFilled) chosen = _addGapFilledSets(searchPass, ranking, coverSets, chosen);
    searchPass.releaseIndex();
    serialize_single_compressed_diff(&newStream, &oldStream, inputCovers(coverSets[chosen]), out_diff, compressPlugin,
                                     patchStepMemSize, true, control);
}

void create_single_compressed_diff(const kavren_byte* newData, const kavren_byte* newData_end,
                                   const kavren_byte* oldData, const kavren_byte* oldData_end,
                                   const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                   size_t patchStepMemSize, int minCoverScore, bool isUseFastFilter, size_t threadNum,
                                   kavren_TCallControl* control) {
    (void)isUseFastFilter;  // the search builds its prefix filter by itself, when lookups start failing
    _createSingleCompressedDiff(TDiffData{newData, newData_end, oldData, oldData_end}, out_diff, compressPlugin,
                                patchStepMemSize, minCoverScore, threadNum, control);
}

void create_single_compressed_diff_reading_written(const kavren_byte* oldData, const kavren_byte* newData,
                                                   const kavren_byte* data_end, std::vector<kavren_byte>& out_diff,
                                                   const mordu_TCompress* compressPlugin, size_t patchStepMemSize,
                                                   int minCoverScore, size_t threadNum, kavren_TCallControl* control) {
    TVectorAsStreamOutput out(out_diff);
    _createSingleCompressedDiff(TDiffData{newData, data_end, oldData, data_end, newData - oldData}, &out,
                                compressPlugin, patchStepMemSize, minCoverScore, threadNum, control);
}

void create_single_compressed_diff(const kavren_byte* newData, const kavren_byte* newData_end,
                                   const kavren_byte* oldData, const kavren_byte* oldData_end,
                                   std::vector<kavren_byte>& out_diff, const mordu_TCompress* compressPlugin,
                                   size_t patchStepMemSize, int minCoverScore, bool isUseFastFilter, size_t threadNum,
                                   kavren_TCallControl* control) {
    TVectorAsStreamOutput out(out_diff);
    create_single_compressed_diff(newData, newData_end, oldData, oldData_end, &out, compressPlugin, patchStepMemSize,
                                  minCoverScore, isUseFastFilter, threadNum, control);
}

void create_single_compressed_diff_stream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                          const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                          size_t patchStepMemSize, size_t kMatchBlockSize,
                                          const mordu_TMTSets_s* threadSettings, kavren_TCallControl* control) {
    std::vector<kavren_TCover> covers;
    get_match_covers_by_stream(newData, oldData, covers, kMatchBlockSize, threadSettings, control);
    serialize_single_compressed_diff(newData, oldData, inputCovers(covers), out_diff, compressPlugin, patchStepMemSize,
                                     false, control);
}

void create_compressed_diff_stream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                   const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                   size_t kMatchBlockSize, const mordu_TMTSets_s* threadSettings,
                                   kavren_TCallControl* control) {
    std::vector<kavren_TCover> covers;
    get_match_covers_by_stream(newData, oldData, covers, kMatchBlockSize, threadSettings, control);
    serialize_compressed_diff(newData, oldData, inputCovers(covers), out_diff, compressPlugin, false, control);
}

void create_single_compressed_diff_window(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                          const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                          size_t patchStepMemSize, kavren_StreamPos_t windowSize,
                                          kavren_StreamPos_t kSegSize, kavren_StreamPos_t minBigCoverLength,
                                          size_t kMatchBlockSize, size_t /*kSecondMethodBlockSize*/, int minCoverScore,
                                          bool /*isSecondMethodFast*/, const mordu_TMTSets_s* threadSettings,
                                          bool isInexactCover, kavren_TCallControl* control) {
    std::vector<kavren_TCover> covers;
    get_match_covers_by_window(newData, oldData, kavren_kNullStreamPos, windowSize, kSegSize, covers, minBigCoverLength,
                               kMatchBlockSize, minCoverScore, threadSettings, isInexactCover, control);
    // The windows' buffers, indexes and shared pruning are freed; the compressor cannot reuse them.
    releaseFreeHeapPages();
    serialize_single_compressed_diff(newData, oldData, inputCovers(covers), out_diff, compressPlugin, patchStepMemSize,
                                     isInexactCover, control);
}
