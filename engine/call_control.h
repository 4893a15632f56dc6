// call_control.h: the record through which one long call is watched and stopped. The thread doing
// the work polls its cancel flag in its long loops and reports how far it got; any other thread may
// set the flag or read the progress at any time. Every function takes a null record as "nobody
// watches": nothing is reported and nothing is ever canceled.
//
// Progress is counted in bytes over the passes a call makes through its data (indexing the old
// data, matching, encoding and verifying the new data; rebuilding the new data when patching). The
// caller sets the total, the sum of the passes, before the work starts; each pass begins where the
// previous one ended and reports its position within itself.
#ifndef VORLIX_CALL_CONTROL_H
#define VORLIX_CALL_CONTROL_H

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "patch/patch_types.h"

struct kavren_TCallControl {
    std::atomic<bool> isCancelRequested{false};
    // A part of a call with progress of its own (one window of the window search): canceled with
    // the call it belongs to.
    const kavren_TCallControl* parent = nullptr;
    std::atomic<uint64_t> progressDone{0};                       // never decreases, never passes progressTotal
    std::atomic<uint64_t> progressTotal{kavren_kNullStreamPos};  // all ones until the call knows it
    // The pass in progress spans [passBegin, passBegin + passSize) of the total. Written by the
    // working thread only, before the pass's work starts (so threads it starts later see them).
    uint64_t passBegin = 0;
    uint64_t passSize = 0;
};

// Safe from any thread.
void kavren_TCallControl_cancel(kavren_TCallControl* control);
bool kavren_TCallControl_isCanceled(const kavren_TCallControl* control);

// The working thread's side.
void kavren_TCallControl_setTotal(kavren_TCallControl* control, uint64_t total);
// Ends the pass in progress (it counts as done) and begins the next one, of passSize bytes.
void kavren_TCallControl_beginPass(kavren_TCallControl* control, uint64_t passSize);
// The pass in progress has done pos of its length units of work (pos <= length; length 0 means
// done). Safe from threads the working thread started for the pass.
void kavren_TCallControl_reportPass(kavren_TCallControl* control, uint64_t pos, uint64_t length);

// The diff side's loops stop a canceled call by throwing this; the operations turn it, like any
// failure that follows a cancellation, into their cancellation error.
class mordu_TCallCanceled : public std::runtime_error {
public:
    mordu_TCallCanceled() : std::runtime_error("call canceled.") {}
};
inline void mordu_throwIfCanceled(const kavren_TCallControl* control) {
    if (kavren_TCallControl_isCanceled(control)) throw mordu_TCallCanceled();
}

// An input stream that reads through to source, refusing every read once the call is canceled.
// With a progress length it also reports (progressBase + end of each read) of progressLength as
// the progress of the pass in progress.
struct kavren_TWatchedStreamInput {
    kavren_TStreamInput base;
    const kavren_TStreamInput* source;
    kavren_TCallControl* control;
    kavren_StreamPos_t progressBase;
    kavren_StreamPos_t progressLength;  // 0: report nothing
};
// Returns the stream to read: source itself when control is null, else the watched stream.
const kavren_TStreamInput* kavren_TWatchedStreamInput_init(kavren_TWatchedStreamInput* self,
                                                           const kavren_TStreamInput* source,
                                                           kavren_TCallControl* control,
                                                           kavren_StreamPos_t progressBase,
                                                           kavren_StreamPos_t progressLength);

// An output stream that writes through to target, refusing every write once the call is canceled,
// and reports the end of each write, in bytes, as the progress of the pass in progress.
struct kavren_TWatchedStreamOutput {
    kavren_TStreamOutput base;
    const kavren_TStreamOutput* target;
    kavren_TCallControl* control;
};
// Returns the stream to write: target itself when control is null, else the watched stream.
const kavren_TStreamOutput* kavren_TWatchedStreamOutput_init(kavren_TWatchedStreamOutput* self,
                                                             const kavren_TStreamOutput* target,
                                                             kavren_TCallControl* control);

#endif
