// check_while_writing.h: verification of a single compressed diff ("MORDUSF20") beside its writing.
// The writer writes through output(), which passes every write on to the real output and feeds the
// bytes appended at its end, through a bounded in-memory pipe, to a verifier thread that patches them
// into a comparing stream as they come, while the compression goes on.
//
// The verifier reads the header as first written, whose compressed-size field still holds the
// reserved value (the plain size); the writer fills in the real size at the end. So once the writer
// is done, finish() holds the verifier's patch for one of the final diff only when: the patch
// succeeded and wrote all the new data; the only bytes written again lie in the header; the final
// header says what the verifier read, with the compressed size of exactly the payload bytes written
// after it; nothing but a checksum trailer follows the payload, and a trailer holds the digests of
// the new data the verifier wrote and of the old data; and the decoder took in no byte past the
// payload's end (the verifier's last read of the payload may reach past what was written). A final
// diff read the same way patches into the same bytes. Any other outcome, a payload stored plain
// among them, leaves the diff to the ordinary verification after the writing.
#ifndef VORLIX_CHECK_WHILE_WRITING_H
#define VORLIX_CHECK_WHILE_WRITING_H

#include <memory>

#include "call_control.h"
#include "patch/patch_types.h"

class TCheckWhileWriting {
public:
    // newData and oldData must be readable from another thread while the writer runs (streams of
    // their own, or memory). isChecksum: a trailer will follow the payload (the verifier then takes
    // the new data's digest). A cancellation of control stops the verifier's reads of the old data.
    // Starts the verifier thread; throws std::system_error when it cannot.
    TCheckWhileWriting(const kavren_TStreamOutput* out_diff, const kavren_TStreamInput* newData,
                       const kavren_TStreamInput* oldData, kavren_TDecompress* decompressPlugin, bool isChecksum,
                       kavren_TCallControl* control);
    ~TCheckWhileWriting();  // stops the verifier (when finish was not reached) and joins it
    TCheckWhileWriting(const TCheckWhileWriting&) = delete;
    TCheckWhileWriting& operator=(const TCheckWhileWriting&) = delete;

    // The stream the writer writes the diff to.
    const kavren_TStreamOutput* output() const;
    // Once the writer is done: waits for the verifier and tells whether the final diff (read through
    // finalDiff, from position 0) is verified; then the verification pass of control is done. Call
    // at most once.
    bool finish(const kavren_TStreamInput* finalDiff);

    struct TImpl;

private:
    std::unique_ptr<TImpl> m_impl;
};

#endif
