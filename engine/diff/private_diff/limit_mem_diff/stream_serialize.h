// stream_serialize.h: the writers of both diff formats from a cover list over two input streams.
// The single compressed diff ("MORDUSF20") is one body cut into steps of bounded memory, produced
// on the fly by TStepStream and compressed as a whole; the compressed diff ("MORDU13") is four
// sections compressed one by one. Neither writer holds a diff body in memory.
#ifndef VORLIX_STREAM_SERIALIZE_H
#define VORLIX_STREAM_SERIALIZE_H

#include <vector>

#include "compress_plugin.h"
#include "diff/private_diff/bytes_rle.h"
#include "diff/private_diff/covers.h"
#include "diff_stream.h"
#include "generated_streams.h"

namespace mordu_private {

// The smallest step memory a patcher of a single compressed diff is asked for.
constexpr size_t kMinStepMemSize = 4096;

// Writes the single compressed diff of the covers (sorted by newPos, no overlap in the new data) at
// position 0 of out_diff, compressed by compressPlugin when that pays (no compression when null).
// Each step of the body needs at most patchStepMemSize (>= kMinStepMemSize) bytes of patch memory.
// isInexactCover: the bytes under a cover may differ; otherwise they are taken as equal unread.
// With a control, writing is one pass of it (the new size), which a cancellation stops.
void serialize_single_compressed_diff(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                                      const TInputCovers& covers, const kavren_TStreamOutput* out_diff,
                                      const mordu_TCompress* compressPlugin, size_t patchStepMemSize,
                                      bool isInexactCover, kavren_TCallControl* control = nullptr);

// Writes the compressed diff of the covers at position 0 of out_diff, each section compressed by
// compressPlugin when that pays (no compression when null). control as above.
void serialize_compressed_diff(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                               const TInputCovers& covers, const kavren_TStreamOutput* out_diff,
                               const mordu_TCompress* compressPlugin, bool isInexactCover,
                               kavren_TCallControl* control = nullptr);

// The body of a single compressed diff as an input stream. Construction walks the whole body
// once to measure it (streamSize, cover count, largest step); reading generates it again, step by
// step, taking the same decisions.
class TStepStream : public TSequentialStream {
public:
    // patchStepMemSize: the step memory limit. A cancellation of control stops the measuring walk.
    TStepStream(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData, const TInputCovers& covers,
                size_t patchStepMemSize, bool isInexactCover, const kavren_TCallControl* control = nullptr);

    // The cover records of the body: the covers, one more per split, and the closing cover if any.
    kavren_StreamPos_t getCoverCount() const { return m_finalCoverCount; }
    // The largest step memory (cover codes plus RLE0 code) of the body.
    size_t getMaxStepMemSize() const { return m_finalMaxStepMemSize; }

protected:
    void restart() override { beginStep(); }
    bool readNext(kavren_StreamPos_t readFromPos, kavren_byte* out_data, kavren_byte* out_data_end) override;

private:
    void initStream(const kavren_TCallControl* control);
    void beginStep();
    bool doStep();
    bool _takeCover();
    void _addCoverCode(const kavren_TCover& cover);
    void _cutCoverCode(size_t coverCodeSize);
    bool _isFitInStep(kavren_StreamPos_t coverLength) const;
    void _placeCover(const kavren_TCover& cover);
    void _splitCover(const kavren_TCover& cover, size_t coverCodeSizeBefore);
    void _closeStep();
    void _flush_step_code();
    bool _last_flush_step();
    void _toNextStep();

    const TInputCovers m_covers;
    const size_t m_patchStepMemSize;
    const kavren_StreamPos_t m_newDataSize;
    const bool m_isInexactCover;
    TNewDataSubDiffCoverStream m_subDiff;
    TNewDataDiffStream m_newDataDiff;
    kavren_TCover m_closingCover;
    const bool m_isNeedClosingCover;

    // the walk through the covers
    bool m_isCounting = false;
    kavren_StreamPos_t m_coverCount = 0;
    size_t m_curMaxStepMemSize = 0;
    kavren_StreamPos_t m_lastOldEnd = 0;
    kavren_StreamPos_t m_lastNewEnd = 0;
    size_t m_nextCoverIndex = 0;
    bool m_isHaveClosingCover = false;
    kavren_TCover m_leftCover{0, 0, 0};
    kavren_TCover m_rightCover{0, 0, 0};
    bool m_isHaveLeftCover = false;
    bool m_isHaveRightCover = false;
    kavren_TCover m_pendingCover{0, 0, 0};  // taken, not yet placed
    bool m_isHavePendingCover = false;

    // the open step
    std::vector<kavren_byte> m_step_bufCover;  // filled in the writing pass only
    size_t m_step_bufCover_size = 0;
    TSingleStreamRLE0 m_rle0;
    kavren_StreamPos_t m_step_dataDiffSize = 0;   // uncovered bytes before the open step's covers
    kavren_StreamPos_t m_newDataDiffReadPos = 0;  // uncovered bytes of all placed covers

    // the step being read
    std::vector<kavren_byte> m_step_buf;  // its sizes, cover codes and RLE0 code
    TStreamClip m_step_dataDiff;          // its uncovered bytes
    kavren_StreamPos_t m_readPosInStep = 0;

    kavren_StreamPos_t m_finalCoverCount = 0;
    size_t m_finalMaxStepMemSize = 0;
};

}  // namespace mordu_private

#endif
