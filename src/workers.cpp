// workers.cpp: queuing, watching and the callback side the seven workers share.
#include "workers.h"

#include <exception>

namespace vorlixNode {

void TOperationWorker::queueWatched(std::unique_ptr<TCallWatch> watch) {
    m_watch = std::move(watch);
    if (m_watch) m_watch->start();
    Queue();
}

// The callback runs with an undefined receiver, as a plain function call would. The final progress
// report comes first; should onProgress throw there, the callback is still called, and the
// exception then leaves as an uncaught one.
void TOperationWorker::callBackWithResult(napi_value result) {
    std::exception_ptr progressError;
    if (m_watch) {
        try {
            m_watch->finish(true);
        } catch (const Napi::Error&) {
            progressError = std::current_exception();
        }
    }
    Callback().Call(Env().Undefined(), {Env().Null(), result});
    if (progressError) std::rethrow_exception(progressError);
}

void TOperationWorker::OnError(const Napi::Error& error) {
    Napi::HandleScope scope(Env());
    if (m_watch) m_watch->finish(false);
    if (m_failure.details.code == vorlix::errorCode::kAborted && m_watch) {
        Callback().Call(Env().Undefined(), {m_watch->abortError().Value()});
        return;
    }
    addFailureDetails(Env(), error, m_failure.details);
    Callback().Call(Env().Undefined(), {error.Value()});
}

}  // namespace vorlixNode
