// workers.h: the asynchronous workers of the seven functions. A worker owns copies of its inputs,
// runs its operation on a thread of the libuv pool and reports through an error-first callback on
// the JavaScript thread: callback(null, result) or callback(error). A completion that arrives while
// the worker's environment shuts down (a worker_threads Worker terminated or exiting) reaches
// nobody: it is dropped, and a file function's output is not published.
#ifndef VORLIX_NODE_WORKERS_H
#define VORLIX_NODE_WORKERS_H

#include <napi.h>

#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "errors.h"
#include "operation_calls.h"

namespace vorlixNode {

// What all workers share: recording a failed operation and calling the callback back, when someone
// can still hear it.
class TOperationWorker : public Napi::AsyncWorker {
 protected:
    explicit TOperationWorker(const Napi::Function& callback) : Napi::AsyncWorker(callback) {}

    // Runs the operation on the pool thread; a failure is recorded, never thrown past the pool.
    template <class TRun>
    void runRecordingFailure(TRun&& run) {
        try {
            run();
        } catch (...) {
            m_failure = currentFailure();
            SetError(m_failure.message);
        }
    }
    bool isFailed() const { return !m_failure.message.empty(); }

    void OnWorkComplete(Napi::Env env, napi_status status) override;
    // Called on the JavaScript thread when the callback can run: reports the outcome. A file worker
    // hands its finished output to a worker that publishes it instead.
    virtual void complete();
    void OnError(const Napi::Error& error) override;
    void callBackWithResult(napi_value result);

 private:
    TFailure m_failure;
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
    void Execute() override {
        runRecordingFailure([this] {
            kOperation({m_first.data(), m_first.size()}, {m_second.data(), m_second.size()}, m_settings, m_result);
        });
    }
    void OnOK() override { callBackWithResult(bufferFromVector(Env(), std::move(m_result))); }

 private:
    std::vector<unsigned char> m_first;
    std::vector<unsigned char> m_second;
    TSettings m_settings;
    std::vector<unsigned char> m_result;
};

// Publishes a file function's finished output on the pool, then calls back with its path.
class TPublishWorker final : public TOperationWorker {
 public:
    TPublishWorker(const Napi::Function& callback, vorlix::TempOutputFile output, std::string resultPath)
        : TOperationWorker(callback), m_output(std::move(output)), m_resultPath(std::move(resultPath)) {}
    ~TPublishWorker() override = default;

 protected:
    void Execute() override {
        runRecordingFailure([this] { m_output.publish(); });
    }
    void OnOK() override { callBackWithResult(Napi::String::New(Env(), m_resultPath)); }

 private:
    vorlix::TempOutputFile m_output;
    std::string m_resultPath;
};

// The file functions: the three paths are copied, and the result is the output path. The output is
// written and synced on the pool and published by a second worker, once the callback can still be
// called; otherwise the unpublished file is removed with the worker.
template <class TSettingsT, TPathOperation<TSettingsT> kOperation>
class TPathWorker final : public TOperationWorker {
 public:
    using TSettings = TSettingsT;
    static constexpr TPathOperation<TSettings> operation = kOperation;

    TPathWorker(const Napi::Function& callback, TPaths paths, const TSettings& settings)
        : TOperationWorker(callback), m_paths(std::move(paths)), m_settings(settings) {}
    ~TPathWorker() override = default;

 protected:
    void Execute() override {
        runRecordingFailure([this] { kOperation(m_paths, m_settings, &m_unpublished); });
    }
    void complete() override {
        if (isFailed() || !m_unpublished.isCreated()) return TOperationWorker::complete();
        queuePublish(Callback().Value(), std::move(m_unpublished), m_paths.out);
    }

 private:
    static void queuePublish(const Napi::Function& callback, vorlix::TempOutputFile output, std::string resultPath);

    TPaths m_paths;
    TSettings m_settings;
    vorlix::TempOutputFile m_unpublished;
};

template <class TSettingsT, TPathOperation<TSettingsT> kOperation>
void TPathWorker<TSettingsT, kOperation>::queuePublish(const Napi::Function& callback, vorlix::TempOutputFile output,
                                                       std::string resultPath) {
    auto* publish = new TPublishWorker(callback, std::move(output), std::move(resultPath));
    publish->Queue();  // it deletes itself once its callback has run
}

using DiffAsyncWorker = TBytesWorker<NativeDiffOptions, callDiff>;
using PatchAsyncWorker = TBytesWorker<vorlix::KavrenLimits, callPatch>;
using DiffStreamAsyncWorker = TPathWorker<NativeDiffOptions, callDiffStream>;
using PatchStreamAsyncWorker = TPathWorker<vorlix::KavrenLimits, callPatchStream>;
using DiffSingleStreamAsyncWorker = TPathWorker<NativeDiffOptions, callDiffSingleStream>;
using DiffWindowAsyncWorker = TPathWorker<NativeDiffOptions, callDiffWindow>;
using PatchSingleStreamAsyncWorker = TPathWorker<vorlix::KavrenLimits, callPatchSingleStream>;

}  // namespace vorlixNode

#endif
