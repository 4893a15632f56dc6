// workers.h: the asynchronous workers of the module's functions. A worker owns copies of its inputs,
// runs its operation on a thread of the libuv pool and reports through an error-first callback on
// the JavaScript thread: callback(null, result) or callback(error). A watched call (signal,
// onProgress) is watched from queuing until just before its callback. A completion that arrives
// while the worker's environment shuts down (a worker_threads Worker terminated or exiting) reaches
// nobody: it is dropped, and a file function's output is not published.
#ifndef VORLIX_NODE_WORKERS_H
#define VORLIX_NODE_WORKERS_H

#include <napi.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "call_watch.h"
#include "diff_info_result.h"
#include "errors.h"
#include "operation_calls.h"
#include "ops/diff_description.h"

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

    bool isFailed() const { return !m_failure.message.empty(); }

    void OnWorkComplete(Napi::Env env, napi_status status) override;
    // Called on the JavaScript thread when the callback can run: reports the outcome. A file worker
    // hands its finished output to a worker that publishes it instead.
    virtual void complete();
    void OnError(const Napi::Error& error) override;
    void callBackWithResult(napi_value result);
    // Queues next in this worker's place: it takes over the watch, already started, and the call.
    void queueInstead(TOperationWorker* next);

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
    void OnOK() override { callBackWithResult(bufferFromVector(Env(), std::move(m_result))); }

private:
    std::vector<unsigned char> m_first;
    std::vector<unsigned char> m_second;
    TSettings m_settings;
    std::vector<unsigned char> m_result;
};

// The result of a file function: the output path as the caller gave it (the same Buffer or URL; a
// string equal to the one given).
class TPathResult {
public:
    TPathResult(std::string path, const Napi::Value& value) : m_path(std::move(path)) {
        if (value.IsObject()) m_object = Napi::Persistent(value.As<Napi::Object>());
    }
    Napi::Value value(Napi::Env env) const {
        if (m_object.IsEmpty()) return Napi::String::New(env, m_path);
        return m_object.Value();
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    Napi::ObjectReference m_object;  // empty when the path was a string
};

// Publishes a file function's finished output on the pool, then calls back with its path.
template <class TOutput>
class TPublishWorker final : public TOperationWorker {
public:
    TPublishWorker(const Napi::Function& callback, TOutput output, TPathResult result)
        : TOperationWorker(callback), m_output(std::move(output)), m_result(std::move(result)) {}
    ~TPublishWorker() override = default;

protected:
    void Execute() override {
        runRecordingFailure([this](kavren_TCallControl*) { m_output.publish(); });
    }
    void OnOK() override { callBackWithResult(m_result.value(Env())); }

private:
    TOutput m_output;
    TPathResult m_result;
};

// The file functions: the three paths are copied. The output is written and synced on the pool and
// published by a second worker, once the callback can still be called; otherwise the unpublished
// file is removed with the worker.
template <class TSettingsT, class TOutput, TPathOperation<TSettingsT, TOutput> kOperation>
class TPathWorker final : public TOperationWorker {
public:
    using TSettings = TSettingsT;
    static constexpr TPathOperation<TSettings, TOutput> operation = kOperation;

    TPathWorker(const Napi::Function& callback, TPaths paths, const Napi::Value& outValue, const TSettings& settings)
        : TOperationWorker(callback),
          m_paths(std::move(paths)),
          m_settings(settings),
          m_result(m_paths.out, outValue) {}
    ~TPathWorker() override = default;

protected:
    void Execute() override {
        runRecordingFailure(
            [this](kavren_TCallControl* control) { kOperation(m_paths, m_settings, control, &m_unpublished); });
    }
    void complete() override {
        if (isFailed() || !m_unpublished.isCreated()) return TOperationWorker::complete();
        queueInstead(new TPublishWorker<TOutput>(Callback().Value(), std::move(m_unpublished), std::move(m_result)));
    }
    void OnOK() override { callBackWithResult(m_result.value(Env())); }

private:
    TPaths m_paths;
    TSettings m_settings;
    TPathResult m_result;
    TOutput m_unpublished;
};

using DiffAsyncWorker = TBytesWorker<NativeDiffOptions, callDiff>;
using PatchAsyncWorker = TBytesWorker<vorlix::KavrenLimits, callPatch>;
using vorlix::TempOutputFile;
using DiffStreamAsyncWorker = TPathWorker<NativeDiffOptions, TempOutputFile, callDiffStream>;
using PatchStreamAsyncWorker = TPathWorker<vorlix::KavrenLimits, TempOutputFile, callPatchStream>;
using DiffSingleStreamAsyncWorker = TPathWorker<NativeDiffOptions, TempOutputFile, callDiffSingleStream>;
using DiffWindowAsyncWorker = TPathWorker<NativeDiffOptions, TempOutputFile, callDiffWindow>;
using PatchSingleStreamAsyncWorker = TPathWorker<vorlix::KavrenLimits, TempOutputFile, callPatchSingleStream>;
using PatchFileAsyncWorker = TPathWorker<vorlix::KavrenLimits, vorlix::TPatchedOutput, callPatchFile>;
using DiffFilesInMemoryAsyncWorker = TPathWorker<NativeDiffOptions, TempOutputFile, callDiffFilesInMemory>;
using DiffDirAsyncWorker = TPathWorker<TTreeDiffOptions, TempOutputFile, callDiffDir>;
using PatchDirAsyncWorker = TPathWorker<vorlix::TTreePatchLimits, vorlix::TTreeStaging, callPatchDir>;

// What info() is given: the path of a diff file, or else the diff's bytes.
struct TDiffSource {
    bool isPath;
    std::string path;
    TBytesView bytes;
};

// Describes the diff of a source; a failure throws the operation's error.
void describeDiffSource(const TDiffSource& source, vorlix::TDiffDescription& out);

// info() with a callback: the path or the bytes are copied, and the description comes back as
// info()'s object.
class TInfoWorker final : public TOperationWorker {
public:
    TInfoWorker(const Napi::Function& callback, const TDiffSource& source)
        : TOperationWorker(callback),
          m_source(source),
          m_bytes(source.bytes.data, source.bytes.data + source.bytes.size) {
        m_source.bytes = {m_bytes.data(), m_bytes.size()};
    }
    ~TInfoWorker() override = default;

protected:
    void Execute() override {
        runRecordingFailure([this](kavren_TCallControl*) { describeDiffSource(m_source, m_description); });
    }
    void OnOK() override { callBackWithResult(diffInfoObject(Env(), m_description)); }

private:
    TDiffSource m_source;
    std::vector<unsigned char> m_bytes;
    vorlix::TDiffDescription m_description;
};

}  // namespace vorlixNode

#endif
