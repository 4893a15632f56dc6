// lzma2_block_encoder.h: LZMA2 encoding on several threads. The input is cut into blocks that are
// encoded side by side, each by its own raw encoder. A raw encoder begins its stream with a
// dictionary reset and ends it with the one-byte end marker; dropping the marker of every block but
// the last leaves one LZMA2 stream that any LZMA2 decoder reads. The calling thread reads the input
// block by block and writes the blocks' output in order, so at most one block per thread is held in
// memory.
#ifndef VORLIX_LZMA2_BLOCK_ENCODER_H
#define VORLIX_LZMA2_BLOCK_ENCODER_H

#include <lzma.h>

#include <cstddef>

#include "lzma2_encoder.h"

namespace mordu_private {

// Blocks of one thread's share of the input, within 4 to 16 MiB; the input length itself when it
// would make a single block.
kavren_StreamPos_t lzma2_blockSize(kavren_StreamPos_t inSize, int threadCount);

// Encodes the whole input of c in blocks of blockSize bytes, threadCount at a time, and writes the
// stream (what follows the property byte); c's failed step is set when it fails.
void lzma2_encodeBlocks(TLzma2Compression* c, const lzma_options_lzma& options, size_t blockSize, size_t threadCount);

}  // namespace mordu_private

#endif
