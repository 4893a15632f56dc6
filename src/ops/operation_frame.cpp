// operation_frame.cpp: the last word on how an operation failed.
#include "operation_frame.h"

#include <exception>
#include <new>

#include "mem_buf.h"

namespace vorlix {

void rethrowAsOperationError(const kavren_TCallControl* control) {
    // Once the call is canceled, whatever failed next failed because of it.
    if (kavren_TCallControl_isCanceled(control)) throw codedError(kAbortedMessage, errorCode::kAborted);
    try {
        throw;
    } catch (const TOperationError&) {
        throw;
    } catch (const std::bad_alloc& e) {
        throw codedError(e.what(), errorCode::kOutOfMemory);
    } catch (const mordu_private::TAllocError& e) {
        throw codedError(e.what(), errorCode::kOutOfMemory);
    } catch (const std::exception& e) {
        throw codedError(e.what(), errorCode::kInternal);
    }
}

}  // namespace vorlix
