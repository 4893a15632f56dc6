// checksum_trailer.cpp: encoding and decoding of the checksum trailer (layout in the header).
#include "checksum_trailer.h"

#include <cstring>

// Converts a pair of digests to a fixed byte record and back, and computes where such a record may
// begin in a diff. Each field's offset is built on the one before, and the assertions tie the sums
// to the header's sizes. Encoding writes the check last because it covers all bytes before it;
// decoding fills its output only after every test has passed.
static const char kMagic[] = "VLXCKSUM";
static const kavren_size_t kMagicSize = sizeof(kMagic) - 1;
static_assert(kMagicSize == kChecksumTrailerMagicSize, "the header names the magic's size");
static const kavren_size_t kAlgorithmPos = kMagicSize;
static const kavren_size_t kNewDigestPos = kAlgorithmPos + 1;
static const kavren_size_t kOldDigestPos = kNewDigestPos + kDigest128Size;
static const kavren_size_t kCheckPos = kOldDigestPos + kDigest128Size;
static_assert(kCheckPos + 4 == kChecksumTrailerSize, "the trailer's fields fill it");

void encodeChecksumTrailer(const TChecksumTrailer& trailer, kavren_byte out[kChecksumTrailerSize]) {
    memcpy(out, kMagic, kMagicSize);
    out[kAlgorithmPos] = kChecksumAlgorithmXxh3_128;
    memcpy(out + kNewDigestPos, trailer.newDigest.bytes, kDigest128Size);
    memcpy(out + kOldDigestPos, trailer.oldDigest.bytes, kDigest128Size);
    const kavren_uint check = digestCheck32(out, kCheckPos);
    // The shifts are 24, 16, 8 and 0, so 0x01020304 is stored as 01 02 03 04.
    for (kavren_size_t i = 0; i < 4; ++i) out[kCheckPos + i] = (kavren_byte)(check >> (8 * (3 - i)));
}

kavren_BOOL decodeChecksumTrailer(const kavren_byte* bytes, kavren_size_t size, TChecksumTrailer* out_trailer) {
    // Size is tested first, so the comparison cannot read past a short buffer.
    if (size != kChecksumTrailerSize || memcmp(bytes, kMagic, kMagicSize) != 0) return kavren_FALSE;
    if (bytes[kAlgorithmPos] != kChecksumAlgorithmXxh3_128) return kavren_FALSE;
    kavren_uint check = 0;
    for (kavren_size_t i = 0; i < 4; ++i) check = (check << 8) | bytes[kCheckPos + i];
    if (check != digestCheck32(bytes, kCheckPos)) return kavren_FALSE;
    memcpy(out_trailer->newDigest.bytes, bytes + kNewDigestPos, kDigest128Size);
    memcpy(out_trailer->oldDigest.bytes, bytes + kOldDigestPos, kDigest128Size);
    return kavren_TRUE;
}

kavren_BOOL isChecksumTrailerStart(const kavren_byte* bytes, kavren_size_t size) {
    return size >= kMagicSize && memcmp(bytes, kMagic, kMagicSize) == 0;
}

kavren_BOOL singleDiffPayloadEnd(const kavren_singleCompressedDiffInfo& info, kavren_StreamPos_t* out_end) {
    // A compressed size of 0 marks a payload stored as it is, which then takes up its uncompressed
    // size.
    const kavren_StreamPos_t storedSize = info.compressedSize != 0 ? info.compressedSize : info.uncompressedSize;
    // Subtracting from the limit avoids a sum that could wrap around to a small position.
    if (info.diffDataPos > kavren_kNullStreamPos - storedSize) return kavren_FALSE;
    *out_end = info.diffDataPos + storedSize;
    return kavren_TRUE;
}
