// diff.cpp: the diff entry points, each a matcher followed by a writer.
#include "diff.h"

#include "diff/private_diff/covers.h"
#include "diff/private_diff/limit_mem_diff/stream_serialize.h"
#include "diff/private_diff/mem_buf.h"
#include "diff/sstring_cover_search.h"
#include "diff/window_cover_search.h"
#include "patch/streams.h"

using namespace mordu_private;

void create_single_compressed_diff(const kavren_byte* newData, const kavren_byte* newData_end,
                                   const kavren_byte* oldData, const kavren_byte* oldData_end,
                                   const kavren_TStreamOutput* out_diff, const mordu_TCompress* compressPlugin,
                                   size_t patchStepMemSize, int minCoverScore, bool isUseFastFilter, size_t threadNum,
                                   kavren_TCallControl* control) {
    std::vector<kavren_TCover> covers;
    get_match_covers_by_sstring(newData, newData_end, oldData, oldData_end, covers, minCoverScore, isUseFastFilter,
                                threadNum, true, nullptr, control);
    kavren_TStreamInput newStream, oldStream;
    mem_as_hStreamInput(&newStream, newData, newData_end);
    mem_as_hStreamInput(&oldStream, oldData, oldData_end);
    serialize_single_compressed_diff(&newStream, &oldStream, inputCovers(covers), out_diff, compressPlugin,
                                     patchStepMemSize, true, control);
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
    serialize_single_compressed_diff(newData, oldData, inputCovers(covers), out_diff, compressPlugin,
                                     patchStepMemSize, false, control);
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
    get_match_covers_by_window(newData, oldData, kavren_kNullStreamPos, windowSize, kSegSize, covers,
                               minBigCoverLength, kMatchBlockSize, minCoverScore, threadSettings, isInexactCover,
                               control);
    serialize_single_compressed_diff(newData, oldData, inputCovers(covers), out_diff, compressPlugin,
                                     patchStepMemSize, isInexactCover, control);
}
