// workers.cpp: the callback side the seven workers share.
#include "workers.h"

namespace vorlixNode {

// The callback runs with an undefined receiver, as a plain function call would.
void TOperationWorker::callBackWithResult(napi_value result) {
    Callback().Call(Env().Undefined(), {Env().Null(), result});
}

void TOperationWorker::OnError(const Napi::Error& error) {
    Napi::HandleScope scope(Env());
    addFailureDetails(Env(), error, m_failure.details);
    Callback().Call(Env().Undefined(), {error.Value()});
}

}  // namespace vorlixNode
