// rle_decode.cpp: the streaming decoders of the two run-length codes. Both add what they decode to
// bytes the caller already holds (old bytes), in place, so the difference stream is never built.
#include "rle_decode.h"

#include <algorithm>

#include "uint_codec.h"

static inline void _addBytes(kavren_byte* out_data, const kavren_byte* src, kavren_size_t n) {
    for (kavren_size_t i = 0; i < n; ++i) out_data[i] += src[i];
}

static inline kavren_size_t _minSize(kavren_StreamPos_t a, kavren_size_t b) { return a < b ? (kavren_size_t)a : b; }

// Starts by expecting a zero-run count, so an area that opens with literal bytes has to begin with
// a zero run of 0.
void _rle0_decoder_init(TRle0Decoder* decoder, const kavren_byte* code, const kavren_byte* code_end) {
    decoder->code = code;
    decoder->code_end = code_end;
    decoder->len0 = 0;
    decoder->literalLen = 0;
    decoder->expectZeroRun = kavren_TRUE;
}

// Pending counts live in the decoder, so a run may be split across calls of any size. For example,
// counts 3 and 2 with literals 5 and 7 turn five old bytes of 10 into 10, 10, 10, 15, 17. On
// failure the bytes before the failing point have already been changed.
kavren_BOOL _rle0_decoder_add(TRle0Decoder* decoder, kavren_byte* out_data, kavren_size_t decodeSize) {
    while (decodeSize > 0) {
        if (decoder->len0 > 0) {  // zeros leave the output as it is
            const kavren_size_t n = _minSize(decoder->len0, decodeSize);
            decoder->len0 -= n;
            out_data += n;
            decodeSize -= n;
        } else if (decoder->literalLen > 0) {
            const kavren_size_t n = _minSize(decoder->literalLen, decodeSize);
            _addBytes(out_data, decoder->code, n);
            decoder->code += n;
            decoder->literalLen -= n;
            out_data += n;
            decodeSize -= n;
        } else if (decoder->expectZeroRun) {
            // A count of 0 is legal: nothing becomes pending and the next pass reads the count of
            // the other kind.
            if (!kavren_unpackUInt(&decoder->code, decoder->code_end, &decoder->len0)) return kavren_FALSE;
            decoder->expectZeroRun = kavren_FALSE;
        } else {
            kavren_StreamPos_t literalLen;
            if (!kavren_unpackUInt(&decoder->code, decoder->code_end, &literalLen)) return kavren_FALSE;
            // Checked once for the whole run, which lets the literal branch add bytes without
            // testing code_end again.
            if (literalLen > (kavren_size_t)(decoder->code_end - decoder->code)) return kavren_FALSE;
            decoder->literalLen = literalLen;
            decoder->expectZeroRun = kavren_TRUE;
        }
    }
    return kavren_TRUE;
}

// Keeps pointers to both readers and advances them while decoding, so they must outlive the
// decoder.
void _TRleByteDecoder_init(TRleByteDecoder* decoder, TStreamCacheClip* ctrlClip, TStreamCacheClip* codeClip) {
    decoder->ctrlClip = ctrlClip;
    decoder->codeClip = codeClip;
    decoder->fillLength = 0;
    decoder->literalLength = 0;
    decoder->fillValue = 0;
}

enum { kRleType_zero = 0, kRleType_ff = 1, kRleType_value = 2, kRleType_literal = 3 };

// Runs only when nothing is pending. The top two bits of the entry's first byte choose the type
// and the remaining bits hold the count minus one, so a stored 0 means one byte. On success
// exactly one of the two pending lengths becomes nonzero.
static kavren_BOOL _readCtrlEntry(TRleByteDecoder* decoder) {
    kavren_StreamPos_t countMinus1;
    kavren_byte first;
    if (!_TStreamCacheClip_unpackUIntWithTagByte(decoder->ctrlClip, &countMinus1, &first, 2)) return kavren_FALSE;
    if (countMinus1 == kavren_kNullStreamPos) return kavren_FALSE;  // the count itself would not fit
    const kavren_StreamPos_t count = countMinus1 + 1;
    switch (first >> 6) {
        case kRleType_zero:
        case kRleType_ff:
            decoder->fillValue = (first >> 6) == kRleType_zero ? 0x00 : 0xFF;
            decoder->fillLength = count;
            return kavren_TRUE;
        case kRleType_value: {
            // The value byte is copied out at once, because the pointer leads into the reader's
            // cache and a later access may move the data there.
            const kavren_byte* value = _TStreamCacheClip_accessData(decoder->codeClip, 1);
            if (!value) return kavren_FALSE;
            decoder->fillValue = *value;
            decoder->fillLength = count;
            return kavren_TRUE;
        }
        // Two bits leave only the literal type here. Its bytes stay in the code reader until
        // _decode fetches them piece by piece.
        default:
            decoder->literalLength = count;
            return kavren_TRUE;
    }
}

// decodeAdd with out_data, decodeSkip without.
static kavren_BOOL _decode(TRleByteDecoder* decoder, kavren_byte* out_data, kavren_StreamPos_t decodeSize) {
    // Each pass either uses up part of a pending run or reads one control entry, so a request may
    // span many entries and a run may outlast the request.
    while (decodeSize > 0) {
        if (decoder->fillLength > 0) {
            // n may exceed size_t only when skipping. With an output buffer decodeSize came from a
            // size_t, so the narrowing in the add loop loses nothing.
            const kavren_StreamPos_t n = std::min(decoder->fillLength, decodeSize);
            if (out_data) {
                if (decoder->fillValue != 0)
                    for (kavren_size_t i = 0; i < (kavren_size_t)n; ++i) out_data[i] += decoder->fillValue;
                out_data += n;
            }
            decoder->fillLength -= n;
            decodeSize -= n;
        } else if (decoder->literalLength > 0) {
            // A single access can return no more than the reader's cache holds, so long runs go in
            // pieces: 10000 literals through a 4096-byte cache take 4096, 4096 and 1808.
            const kavren_size_t n = _minSize(std::min(decoder->literalLength, decodeSize), decoder->codeClip->cacheEnd);
            if (n == 0) return kavren_FALSE;  // a code reader without a cache cannot serve literals
            const kavren_byte* literal = _TStreamCacheClip_accessData(decoder->codeClip, n);
            if (!literal) return kavren_FALSE;
            // A skip still takes the literals from the code reader, otherwise the next entry would
            // start at the wrong byte.
            if (out_data) {
                _addBytes(out_data, literal, n);
                out_data += n;
            }
            decoder->literalLength -= n;
            decodeSize -= n;
        } else if (!_readCtrlEntry(decoder)) {
            return kavren_FALSE;
        }
    }
    return kavren_TRUE;
}

kavren_BOOL _TRleByteDecoder_decodeAdd(TRleByteDecoder* decoder, kavren_byte* out_data, kavren_size_t decodeSize) {
    return _decode(decoder, out_data, decodeSize);
}

// Takes a 64-bit size, since no buffer limits how far a skip may go.
kavren_BOOL _TRleByteDecoder_decodeSkip(TRleByteDecoder* decoder, kavren_StreamPos_t skipSize) {
    return _decode(decoder, nullptr, skipSize);
}

kavren_BOOL _TRleByteDecoder_isFinish(const TRleByteDecoder* decoder) {
    return decoder->fillLength == 0 && decoder->literalLength == 0 && _TStreamCacheClip_isFinish(decoder->ctrlClip) &&
           _TStreamCacheClip_isFinish(decoder->codeClip);
}
