// patch_checksum.cpp: the checksum trailer's outcomes as the patch operations' errors.
#include "patch_checksum.h"

#include <cassert>
#include <vector>

#include "operation_error.h"
#include "patch/patch.h"

namespace vorlix {

// Turns the results of the checksum trailer checks into thrown operation errors and runs those
// checks around a patch. A TPatchChecksum first learns from find or fromTail whether the diff has
// a trailer, and that state decides whether the later checks do anything. The digest of the new
// data is gathered while the patcher writes through the wrapped output, so checkNew makes sense
// only after the patch has finished.
static const char kDamagedMessage[] = "the diff's checksum trailer is damaged or truncated";
static const char kOldMismatchMessage[] = "the old file is not the one this diff was made from";
static const char kNewMismatchMessage[] = "patched output does not match the diff's checksum";
// The old data is read front to back once for its digest.
static const size_t kOldDigestReadSize = 1 << 20;

[[noreturn]] static void _throwCheckError(const char* message, const char* code) {
    TErrorDetails details;
    details.code = code;
    throw TOperationError(message, details);
}

// The failing cases need no break because _throwCheckError never returns. readErrorMessage is used
// only for a read error.
static void _throwFor(TTrailerCheckResult result, const char* readErrorMessage) {
    switch (result) {
        case kTrailerCheck_ok:
            return;
        case kTrailerCheck_damaged:
            _throwCheckError(kDamagedMessage, errorCode::kTrailerDamaged);
        case kTrailerCheck_oldMismatch:
            _throwCheckError(kOldMismatchMessage, errorCode::kOldMismatch);
        case kTrailerCheck_newMismatch:
            _throwCheckError(kNewMismatchMessage, errorCode::kChecksumMismatch);
        case kTrailerCheck_readError:
            _throwCheckError(readErrorMessage, errorCode::kIo);
    }
}

void TPatchChecksum::take(TTrailerCheckResult result) {
    _throwFor(result, "read checksum trailer failed.");
    // Reached only when nothing was thrown: a diff without a trailer also counts as ok, and
    // isPresent tells the two apart.
    m_state = m_check.isPresent ? kPresent : kAbsent;
}

void TPatchChecksum::find(const kavren_TStreamInput* diff) { take(trailerCheck_find(&m_check, diff)); }

void TPatchChecksum::fromTail(const kavren_byte* tail, size_t tailSize) {
    take(trailerCheck_fromTail(&m_check, tail, tailSize));
}

const kavren_TStreamOutput* TPatchChecksum::output(const kavren_TStreamOutput* target) {
    assert(!m_output);
    // A state still unknown gets the digest wrapper too, because fromTail may reveal a trailer
    // only after the output was written.
    if (m_state == kAbsent) return target;
    // The returned pointer leads into this object, which must outlive the patch and stay in place.
    return &m_output.emplace(target);
}

void TPatchChecksum::checkOld(const kavren_TStreamInput* oldData) const {
    if (m_state == kAbsent) return;
    assert(m_state == kPresent);
    const kavren_StreamPos_t oldSize = oldData->streamSize;
    // The extra byte keeps the buffer from being empty: old data of 0 bytes gets 1, 100 bytes get
    // 101, and 1 MiB or more gets 1 MiB.
    std::vector<kavren_byte> buf(oldSize < kOldDigestReadSize ? (size_t)oldSize + 1 : kOldDigestReadSize);
    _throwFor(trailerCheck_old(&m_check, oldData, buf.data(), buf.size()), "read old data for its checksum failed.");
}

void TPatchChecksum::checkNew() const {
    if (m_state == kAbsent) return;
    assert(m_state == kPresent && m_output);
    _throwFor(trailerCheck_new(&m_check, &*m_output), "");
}

// Whether the diff's header reads and declares the old data's size. When not, the patcher refuses
// the diff at once, and reading the whole old data for its digest first would only delay that.
static bool _isOldSizeDeclared(const kavren_TStreamInput* diff, const kavren_TStreamInput* oldData) {
    kavren_singleCompressedDiffInfo info;
    return getSingleCompressedDiffInfo(&info, diff, 0) && info.oldDataSize == oldData->streamSize;
}

void patchCheckingTrailer(const kavren_TStreamInput* diff, const kavren_TStreamInput* oldData,
                          const kavren_TStreamOutput* out_newData, kavren_TCallControl* control,
                          const std::function<void(const kavren_TStreamOutput* out)>& patch) {
    TPatchChecksum checksum;
    checksum.find(diff);
    kavren_TWatchedStreamInput watchedOld;  // the old data's digest is read whole: a cancellation stops it
    if (_isOldSizeDeclared(diff, oldData))
        checksum.checkOld(kavren_TWatchedStreamInput_init(&watchedOld, oldData, control, 0, 0));
    patch(checksum.output(out_newData));
    checksum.checkNew();
}

}  // namespace vorlix
