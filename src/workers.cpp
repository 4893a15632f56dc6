// workers.cpp: queuing, watching and the callback side the workers share.
#include "workers.h"

#include <exception>

#include "patch/streams.h"

namespace vorlixNode {

void TOperationWorker::queueWatched(std::unique_ptr<TCallWatch> watch) {
    m_watch = std::move(watch);
    if (m_watch) m_watch->start();
    Queue();
}

void TOperationWorker::queueInstead(TOperationWorker* next) {
    next->m_watch = std::move(m_watch);
    next->Queue();  // it deletes itself once its callback has run
}

static napi_value _doNothing(napi_env, napi_callback_info) { return nullptr; }

// Whether JavaScript can still run in env. While the environment shuts down (a Worker terminated or
// calling process.exit()), its pending work still completes, but no call into JavaScript can run
// and nobody would hear of the outcome.
static bool _canRunJavaScript(napi_env env) {
    napi_value probe, global, result;
    if (napi_create_function(env, nullptr, 0, _doNothing, nullptr, &probe) != napi_ok ||
        napi_get_global(env, &global) != napi_ok)
        return false;
    if (napi_call_function(env, global, probe, 0, nullptr, &result) == napi_ok) return true;
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
    return false;
}

// Hands an exception from the completion to JavaScript as an uncaught one, unless the environment
// began to shut down meanwhile.
static void _throwToJavaScript(const Napi::Error& error) {
    try {
        error.ThrowAsJavaScriptException();
    } catch (const Napi::Error&) {
    }
}

void TOperationWorker::OnWorkComplete(Napi::Env env, napi_status status) {
    if (status != napi_cancelled && _canRunJavaScript(env)) {
        Napi::HandleScope scope(env);
        try {
            complete();
        } catch (const Napi::Error& error) {  // the callback threw
            _throwToJavaScript(error);
        } catch (const std::exception& e) {  // no memory for the result or the publishing worker
            _throwToJavaScript(Napi::Error::New(env, e.what()));
        }
    }
    Destroy();
}

void TOperationWorker::complete() {
    if (isFailed())
        OnError(Napi::Error::New(Env(), m_failure.message));
    else
        OnOK();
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
    if (m_watch) m_watch->finish(false);
    if (m_failure.details.code == vorlix::errorCode::kAborted && m_watch) {
        Callback().Call(Env().Undefined(), {m_watch->abortError().Value()});
        return;
    }
    addFailureDetails(Env(), error, m_failure.details);
    Callback().Call(Env().Undefined(), {error.Value()});
}

void describeDiffSource(const TDiffSource& source, vorlix::TDiffDescription& out) {
    if (source.isPath) return vorlix::describeDiffFile(source.path.c_str(), out);
    kavren_TStreamInput diff;
    mem_as_hStreamInput(&diff, source.bytes.data, source.bytes.data + source.bytes.size);
    vorlix::describeDiff(&diff, out);
}

}  // namespace vorlixNode
