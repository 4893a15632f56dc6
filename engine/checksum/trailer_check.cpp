// trailer_check.cpp: finding the checksum trailer of a diff and comparing the data with it.
#include "trailer_check.h"

#include "patch/patch.h"

// Finds a diff's trailer and compares data with the digests in it. trailerCheck_find reads the
// bytes behind the payload and trailerCheck_fromTail classifies them, storing the digests for the
// old and new comparisons. An ok result also covers a diff with no trailer, and the comparisons do
// not look at isPresent, so callers must test it first.
TTrailerCheckResult trailerCheck_fromTail(TTrailerCheck* check, const kavren_byte* tail, kavren_size_t tailSize) {
    check->isPresent = isChecksumTrailerStart(tail, tailSize);
    if (!check->isPresent) return kTrailerCheck_ok;
    return decodeChecksumTrailer(tail, tailSize, &check->trailer) ? kTrailerCheck_ok : kTrailerCheck_damaged;
}

TTrailerCheckResult trailerCheck_find(TTrailerCheck* check, const kavren_TStreamInput* diff) {
    // Cleared first, so the early returns leave no earlier result behind.
    check->isPresent = kavren_FALSE;
    kavren_singleCompressedDiffInfo info;
    kavren_StreamPos_t payloadEnd;
    if (!getSingleCompressedDiffInfo(&info, diff, 0) || !singleDiffPayloadEnd(info, &payloadEnd) ||
        payloadEnd >= diff->streamSize)
        return kTrailerCheck_ok;
    // A trailer and one byte more are enough to tell a trailer, a damaged one and other bytes apart.
    const kavren_StreamPos_t tailSize = diff->streamSize - payloadEnd;
    kavren_byte tail[kChecksumTrailerSize + 1];
    // A tail of 45 bytes is read whole, while 46 or more give 46, a size the decoder refuses.
    const kavren_size_t readSize = tailSize < sizeof(tail) ? (kavren_size_t)tailSize : sizeof(tail);
    if (!diff->read(diff, payloadEnd, tail, tail + readSize)) return kTrailerCheck_readError;
    return trailerCheck_fromTail(check, tail, readSize);
}

TTrailerCheckResult trailerCheck_old(const TTrailerCheck* check, const kavren_TStreamInput* oldData, kavren_byte* buf,
                                     kavren_size_t bufSize) {
    TDigest128 digest;
    if (!digestStream(oldData, buf, bufSize, &digest)) return kTrailerCheck_readError;
    return digest == check->trailer.oldDigest ? kTrailerCheck_ok : kTrailerCheck_oldMismatch;
}

TTrailerCheckResult trailerCheck_new(const TTrailerCheck* check, const TDigestOutput* newData) {
    // The hasher covers what was written so far, so this belongs after the last write.
    return newData->hasher.digest() == check->trailer.newDigest ? kTrailerCheck_ok : kTrailerCheck_newMismatch;
}
