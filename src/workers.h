// workers.h: the asynchronous workers of the seven functions. A worker owns copies of its inputs,
// runs its operation on a thread of the libuv pool and reports through an error-first callback on
// the JavaScript thread: callback(null, result) or callback(error). A watched call (signal,
// onProgress) is watched from queuing until just before its callback.
#ifndef VORLIX_NODE_WORKERS_H
#define VORLIX_NODE_WORKERS_H

#include <napi.h>

#include <memory>
#include <utility>
#include <vector>

#include "arguments.h"
#include "call_watch.h"
#include "errors.h"
#include "operation_calls.h"

namespace vorlixNode {

// What all workers share: recording a failed operation, watching the call, calling back.
class TOperationWorker : public Napi::AsyncWorker {
 public:
    // Queues the work; with a watch (may be null), the call is watched from now on.
    void queueWatched(std::unique_ptr<TCallWatch> watch);

 protected:
    explicit TOperationWorker(const Napi::Function& callback) : Napi::AsyncWorker(callback) {}

    // Runs the operation on the pool thread; a failure is recorded, never thrown past the pool.
    // True when the operation succeeded.
    template <class TRun>
    bool runRecordingFailure(TRun&& run) {
        try {
            run(m_watch ? m_watch->control() : nullptr);
            return true;
        } catch (...) {
            m_failure = currentFailure();
            SetError(m_failure.message);
            return false;
        }
    }

    void OnError(const Napi::Error& error) override;
    void callBackWithResult(napi_value result);

 private:
    TFailure m_failure;
    std::unique_ptr<TCallWatch> m_watch;
};

// The in-memory functions: both byte inputs are copied, and the result comes back as a Buffer that
// takes over the result vector.
template <class TSettingsT, TBytesOperation<TSettingsT> kOperation>
class TBytesWorker final : public TOperationWorker {
 public:
    using TSettings = TSettingsT;
    static constexpr TBytesOperation<TSettings> operation = kOperation;

    TBytesWorker(const Napi::Function& callback, std::vector<unsigned char> first, std::vector<unsigned char> second,
                 const TSettings& settings)
        : TOperationWorker(callback), m_first(std::move(first)), m_second(std::move(second)), m_settings(settings) {}
    ~TBytesWorker() override = default;

 protected:
    // The copies of the inputs, and the result of a failed call, are freed here on the pool thread:
    // returning gigabytes to the system takes a while, which the JavaScript thread does not wait for.
    void Execute() override {
        const bool isOk = runRecordingFailure([this](kavren_TCallControl* control) {
            kOperation({m_first.data(), m_first.size()}, {m_second.data(), m_second.size()}, m_settings, m_result,
                       control);
        });
        std::vector<unsigned char>().swap(m_first);
        std::vector<unsigned char>().swap(m_second);
        if (!isOk) std::vector<unsigned char>().swap(m_result);
    }
    void OnOK() override {
        Napi::HandleScope scope(Env());
        callBackWithResult(bufferFromVector(Env(), std::move(m_result)));
    }

 private:
    std::vector<unsigned char> m_first;
    std::vector<unsigned char> m_second;
    TSettings m_settings;
    std::vector<unsigned char> m_result;
};

// The file functions: the three paths are copied, and the result is the output path as the caller
// gave it (the same Buffer or URL; a string equal to the one given).
template <class TSettingsT, TPathOperation<TSettingsT> kOperation>
class TPathWorker final : public TOperationWorker {
 public:
    using TSettings = TSettingsT;
    static constexpr TPathOperation<TSettings> operation = kOperation;

    TPathWorker(const Napi::Function& callback, TPaths paths, const Napi::Value& outValue, const TSettings& settings)
        : TOperationWorker(callback), m_paths(std::move(paths)), m_settings(settings) {
        if (outValue.IsObject()) m_outObject = Napi::Persistent(outValue.As<Napi::Object>());
    }
    ~TPathWorker() override = default;

 protected:
    void Execute() override {
        runRecordingFailure([this](kavren_TCallControl* control) { kOperation(m_paths, m_settings, control); });
    }
    void OnOK() override {
        Napi::HandleScope scope(Env());
        callBackWithResult(m_outObject.IsEmpty() ? Napi::String::New(Env(), m_paths.out) : m_outObject.Value());
    }

 private:
    TPaths m_paths;
    TSettings m_settings;
    Napi::ObjectReference m_outObject;  // empty when the path was a string
};

using DiffAsyncWorker = TBytesWorker<NativeDiffOptions, callDiff>;
using PatchAsyncWorker = TBytesWorker<vorlix::KavrenLimits, callPatch>;
using DiffStreamAsyncWorker = TPathWorker<NativeDiffOptions, callDiffStream>;
using PatchStreamAsyncWorker = TPathWorker<vorlix::KavrenLimits, callPatchStream>;
using DiffSingleStreamAsyncWorker = TPathWorker<NativeDiffOptions, callDiffSingleStream>;
using DiffWindowAsyncWorker = TPathWorker<NativeDiffOptions, callDiffWindow>;
using PatchSingleStreamAsyncWorker = TPathWorker<vorlix::KavrenLimits, callPatchSingleStream>;

}  // namespace vorlixNode

#endif
