// trailer_writer.cpp: digests of the new and the old data, encoded as a checksum trailer.
#include "trailer_writer.h"

#include <stdexcept>
#include <vector>

// Large sequential reads: the digest runs faster than a file is read.
static const kavren_size_t kDigestReadSize = 1 << 20;

static TDigest128 _digestOf(const kavren_TStreamInput* stream, std::vector<kavren_byte>& buf) {
    TDigest128 digest;
    if (!digestStream(stream, buf.data(), buf.size(), &digest))
        throw std::runtime_error("make_checksum_trailer() read data error!");
    return digest;
}

void make_checksum_trailer(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                           kavren_byte out_trailer[kChecksumTrailerSize]) {
    std::vector<kavren_byte> buf(kDigestReadSize);
    TChecksumTrailer trailer;
    trailer.newDigest = _digestOf(newData, buf);
    trailer.oldDigest = _digestOf(oldData, buf);
    encodeChecksumTrailer(trailer, out_trailer);
}
