// rle_decode.h: the streaming decoders of the two run-length codes: RLE0 over one step's area of
// the single compressed diff, and the byte run-length code over two section readers of the
// compressed diff. Both add what they decode to bytes the caller holds.
#ifndef VORLIX_RLE_DECODE_H
#define VORLIX_RLE_DECODE_H

#include "streams.h"

// Decoder of one step's RLE0 area: alternating zero-run and literal counts.
struct TRle0Decoder {
    const kavren_byte* code;
    const kavren_byte* code_end;
    kavren_StreamPos_t len0;        // zero bytes still to deliver
    kavren_StreamPos_t literalLen;  // literal bytes still to deliver, all inside [code, code_end)
    kavren_BOOL expectZeroRun;      // which count comes next
};
void _rle0_decoder_init(TRle0Decoder* decoder, const kavren_byte* code, const kavren_byte* code_end);
// Adds the next decodeSize decoded bytes to out_data modulo 256.
kavren_BOOL _rle0_decoder_add(TRle0Decoder* decoder, kavren_byte* out_data, kavren_size_t decodeSize);

// Streaming decoder of the byte run-length code: control entries from one reader, the bytes some
// entries need from another.
struct TRleByteDecoder {
    TStreamCacheClip* ctrlClip;
    TStreamCacheClip* codeClip;
    kavren_StreamPos_t fillLength;     // pending bytes of one value
    kavren_StreamPos_t literalLength;  // pending literal bytes in the code reader
    kavren_byte fillValue;
};
void _TRleByteDecoder_init(TRleByteDecoder* decoder, TStreamCacheClip* ctrlClip, TStreamCacheClip* codeClip);
kavren_BOOL _TRleByteDecoder_decodeAdd(TRleByteDecoder* decoder, kavren_byte* out_data, kavren_size_t decodeSize);
kavren_BOOL _TRleByteDecoder_decodeSkip(TRleByteDecoder* decoder, kavren_StreamPos_t skipSize);
// Nothing pending and both readers used up.
kavren_BOOL _TRleByteDecoder_isFinish(const TRleByteDecoder* decoder);

#endif
