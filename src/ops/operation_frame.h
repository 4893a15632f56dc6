// operation_frame.h: what every operation does around its work. A call canceled before it starts
// does no work; a failure leaves the operation as a TOperationError with a code: the cancellation
// when the call was canceled (whatever failed on the way out), ENOMEM for memory that could not be
// had, ERR_VORLIX_INTERNAL for any other failure that did not say what it was.
#ifndef VORLIX_OPERATION_FRAME_H
#define VORLIX_OPERATION_FRAME_H

#include "call_control.h"
#include "operation_error.h"

namespace vorlix {

// The message of a canceled call, as Node's own AbortError says it.
constexpr char kAbortedMessage[] = "The operation was aborted";

// Turns the exception being handled into the operation's error and throws it; call only inside a
// catch block.
[[noreturn]] void rethrowAsOperationError(const kavren_TCallControl* control);

template <class TBody>
void runOperation(const kavren_TCallControl* control, TBody&& body) {
    try {
        mordu_throwIfCanceled(control);
        body();
    } catch (...) {
        rethrowAsOperationError(control);
    }
}

}  // namespace vorlix

#endif
