// checksum_trailer.h: the checksum trailer vorlix puts after the payload of a single compressed diff
// ("MORDUSF20"). A conforming patcher stops where the payload ends, so the trailer leaves the diff
// readable by any of them; vorlix's patchers check the new data they write, and the old data they
// read, against its two digests.
//
// Layout, 45 bytes:
//   0   8  magic "VLXCKSUM"
//   8   1  algorithm: 1 = XXH3-128, seed 0
//   9  16  digest of the new data (canonical form, most significant byte first)
//  25  16  digest of the old data
//  41   4  check: the low 32 bits of XXH3-64 of bytes 0 to 40, most significant byte first
// The check tells a damaged trailer from data that does not match it.
//
// Nothing after the payload is part of the diff, and a patcher ignores it, unless it begins with
// the trailer's magic: then it must be exactly one whole trailer that passes its check, else the
// diff is refused as damaged.
#ifndef VORLIX_CHECKSUM_TRAILER_H
#define VORLIX_CHECKSUM_TRAILER_H

#include "digest.h"

constexpr kavren_size_t kChecksumTrailerSize = 45;
constexpr kavren_size_t kChecksumTrailerMagicSize = 8;
constexpr kavren_byte kChecksumAlgorithmXxh3_128 = 1;

struct TChecksumTrailer {
    TDigest128 newDigest;
    TDigest128 oldDigest;
};

void encodeChecksumTrailer(const TChecksumTrailer& trailer, kavren_byte out[kChecksumTrailerSize]);
// False unless [bytes, bytes + size) is exactly one trailer with the magic, a known algorithm and a
// check that holds.
kavren_BOOL decodeChecksumTrailer(const kavren_byte* bytes, kavren_size_t size, TChecksumTrailer* out_trailer);
// Whether the bytes after a payload, of which [bytes, bytes + size) are the first, begin with the
// trailer's magic (kChecksumTrailerMagicSize bytes are enough to tell).
kavren_BOOL isChecksumTrailerStart(const kavren_byte* bytes, kavren_size_t size);

// Where the payload of the single compressed diff described by info ends, relative to its header's
// start; false when that position does not fit in 64 bits.
kavren_BOOL singleDiffPayloadEnd(const kavren_singleCompressedDiffInfo& info, kavren_StreamPos_t* out_end);

#endif
