// lzma2_encoder.h: one LZMA2 compression in progress and what every way of encoding it shares: the
// reads of its input and writes of its output in order, a raw encoder set up for an input size, and
// the encoding of a whole input by one encoder on the calling thread. A refused write cancels the
// compression silently; any other failure names the step that failed.
#ifndef VORLIX_LZMA2_ENCODER_H
#define VORLIX_LZMA2_ENCODER_H

#include <lzma.h>

#include <cstddef>
#include <cstdint>

#include "call_control.h"
#include "patch/patch_types.h"

namespace mordu_private {

// Every encoder works through its input in pieces of at most this many bytes (each of the input and
// the output buffer), and looks for a cancellation of the call between them.
constexpr size_t kLzma2CodeBufSize = 1 << 16;
// The failed step of a compression whose call was canceled.
extern const char kLzma2CallCanceledStep[];

// One compression in progress. failedStep stays null until a step fails.
struct TLzma2Compression {
    const kavren_TStreamOutput* out_code;
    const kavren_TStreamInput* in_data;
    const kavren_TCallControl* control;
    kavren_StreamPos_t readPos;
    kavren_StreamPos_t writtenCount;
    bool isCanceled;
    const char* failedStep;
};

// The encoder never needs a dictionary larger than its input, nor can it have one below 4096.
uint32_t lzma2_effectiveDictSize(uint32_t dictSize, kavren_StreamPos_t inSize);

// Sets strm up as a raw encoder with options for an input of inSize bytes (every input of strm
// has the same size, but for a shorter last block); the failed step names what could not be done.
const char* lzma2_encoderStart(lzma_stream* strm, const lzma_options_lzma& options, kavren_StreamPos_t inSize);

// Writes to the output at the next position, reads the input at the next position; false with the
// failed step set.
bool lzma2_write(TLzma2Compression* c, const kavren_byte* data, size_t length);
bool lzma2_read(TLzma2Compression* c, kavren_byte* data, size_t length);

// The whole input through one encoder on the calling thread.
void lzma2_encodeStream(TLzma2Compression* c, const lzma_options_lzma& options);

}  // namespace mordu_private

#endif
