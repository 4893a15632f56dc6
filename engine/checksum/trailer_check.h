// trailer_check.h: the patch side of the checksum trailer. A patcher finds the trailer (after the
// payload of a diff of known size, or in the bytes that followed the payload of a diff read once),
// checks the old data against it, takes the digest of the new data as it writes it, and compares.
// Like the rest of the patch side it never throws and allocates nothing.
#ifndef VORLIX_TRAILER_CHECK_H
#define VORLIX_TRAILER_CHECK_H

#include "checksum_trailer.h"

enum TTrailerCheckResult {
    kTrailerCheck_ok = 0,
    kTrailerCheck_damaged,      // what follows the payload begins with the magic but is not one whole, valid trailer
    kTrailerCheck_oldMismatch,  // the old data is not the data the diff was made from
    kTrailerCheck_newMismatch,  // the new data written is not the data the diff was made for
    kTrailerCheck_readError,    // reading the diff or the old data failed
};

struct TTrailerCheck {
    TTrailerCheck() : isPresent(kavren_FALSE), trailer() {}
    kavren_BOOL isPresent;
    TChecksumTrailer trailer;
};

// Looks for a trailer after the payload of the single compressed diff at position 0 of diff, whose
// streamSize is its true length. A diff whose header does not parse, or whose payload is cut short,
// has no trailer here: the patcher refuses such a diff itself.
TTrailerCheckResult trailerCheck_find(TTrailerCheck* check, const kavren_TStreamInput* diff);
// The same for a diff read once front to back: tail holds what followed its payload, all of it or
// at least a trailer and one byte more.
TTrailerCheckResult trailerCheck_fromTail(TTrailerCheck* check, const kavren_byte* tail, kavren_size_t tailSize);

// Compares the digest of all of oldData (read through [buf, buf + bufSize)) with the trailer's.
TTrailerCheckResult trailerCheck_old(const TTrailerCheck* check, const kavren_TStreamInput* oldData, kavren_byte* buf,
                                     kavren_size_t bufSize);
// Compares the digest of what was written through newData with the trailer's.
TTrailerCheckResult trailerCheck_new(const TTrailerCheck* check, const TDigestOutput* newData);

#endif
