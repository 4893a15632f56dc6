// bytes_rle.h: the run-length encoders of the diff side. bytesRLE_save writes the byte run-length
// code (a control stream of typed counts and a code stream of values) of the compressed diff;
// TSingleStreamRLE0 writes the zero-run code RLE0 of one step of the single compressed diff.
#ifndef VORLIX_BYTES_RLE_H
#define VORLIX_BYTES_RLE_H

#include <vector>

#include "patch/patch_types.h"

namespace mordu_private {

// rle_parameter: how long a run must be to get its own entry (1 gives the smallest code).
enum { kRle_bestSize = 1, kRle_bestUnRleSpeed = 32 };

// Appends the byte run-length code of [src, src_end) to out_ctrl and out_code.
void bytesRLE_save(std::vector<kavren_byte>& out_ctrl, std::vector<kavren_byte>& out_code, const kavren_byte* src,
                   const kavren_byte* src_end, int rle_parameter);
// The same for the whole of src, read in pieces; throws when a read fails.
void bytesRLE_save(std::vector<kavren_byte>& out_ctrl, std::vector<kavren_byte>& out_code,
                   const kavren_TStreamInput* src, int rle_parameter);

// RLE0 encoder: alternating zero-run counts and counted literal runs. The size queries follow the
// encoder's own decisions, so a query answers exactly what append plus finishAppend would produce.
class TSingleStreamRLE0 {
public:
    void append(const kavren_byte* data, const kavren_byte* data_end);
    void append(const kavren_TStreamInput* appendData);
    // Adds n zero bytes without materialising them.
    void appendByZeroLen(kavren_StreamPos_t n);
    // Writes everything pending; the code is then complete (never empty) and readable by code().
    void finishAppend();

    // The code length after appending the given bytes and finishing, without changing the state.
    // 0 for an untouched encoder and nothing to add. A query over a stream may stop reading once
    // the length passes stopAboveSize, and then answers some length above it.
    kavren_StreamPos_t maxCodeSize(const kavren_byte* data, const kavren_byte* data_end) const;
    kavren_StreamPos_t maxCodeSize(const kavren_TStreamInput* appendData,
                                   kavren_StreamPos_t stopAboveSize = kavren_kNullStreamPos) const;
    kavren_StreamPos_t maxCodeSizeByZeroLen(kavren_StreamPos_t n) const;
    kavren_StreamPos_t maxCodeSize() const { return maxCodeSizeByZeroLen(0); }

    const std::vector<kavren_byte>& code() const { return m_code; }
    void clear();

private:
    std::vector<kavren_byte> m_code;     // fields written so far
    std::vector<kavren_byte> m_literal;  // pending literal run, all of it nonzero-started
    kavren_StreamPos_t m_len0 = 0;       // zero bytes counted but not yet written
};

}  // namespace mordu_private

#endif
