// trailer_writer.h: the diff side of the checksum trailer: the trailer of a diff from new to old
// data, made from the digests of both, read front to back. Like the rest of the diff side it
// throws std::runtime_error on failure.
#ifndef VORLIX_TRAILER_WRITER_H
#define VORLIX_TRAILER_WRITER_H

#include "checksum_trailer.h"

void make_checksum_trailer(const kavren_TStreamInput* newData, const kavren_TStreamInput* oldData,
                           kavren_byte out_trailer[kChecksumTrailerSize]);

#endif
