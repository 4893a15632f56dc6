// call_watch.cpp: the abort listener, the progress timer and the AbortError of a watched call.
#include "call_watch.h"

#include <algorithm>
#include <vector>

#include "errors.h"
#include "ops/operation_frame.h"

namespace vorlixNode {

// How often a running call's progress is looked at (and reported when it moved on).
static const double kProgressIntervalMs = 250;

static const char kSignalError[] = "Invalid signal: expected an AbortSignal.";
static const char kOnProgressError[] = "Invalid onProgress: expected a function.";
static const char kSyncSignalError[] = "signal is only supported with a callback or a Promise.";
static const char kSyncOnProgressError[] = "onProgress is only supported with a callback or a Promise.";

// The option's value, or an empty value when the key is absent or holds undefined.
static Napi::Value _optionValue(const Napi::Object& options, const char* key) {
    if (!options.Has(key)) return Napi::Value();
    Napi::Value value = options.Get(key);
    return value.IsUndefined() ? Napi::Value() : value;
}

static bool _isAbortSignal(Napi::Env env, const Napi::Value& value) {
    if (!value.IsObject()) return false;
    Napi::Value constructor = env.Global().Get("AbortSignal");
    return constructor.IsFunction() && value.As<Napi::Object>().InstanceOf(constructor.As<Napi::Function>());
}

bool parseCallOptions(Napi::Env env, const Napi::Object& options, TCallOptions& out) {
    const Napi::Value signal = _optionValue(options, "signal");
    if (!signal.IsEmpty()) {
        if (!_isAbortSignal(env, signal))
            return throwArgumentError(env, kSignalError, kInvalidArgType, "options.signal");
        out.signal = signal.As<Napi::Object>();
    }
    const Napi::Value onProgress = _optionValue(options, "onProgress");
    if (!onProgress.IsEmpty()) {
        if (!onProgress.IsFunction())
            return throwArgumentError(env, kOnProgressError, kInvalidArgType, "options.onProgress");
        out.onProgress = onProgress.As<Napi::Function>();
    }
    return true;
}

void refuseCallOptionsInSyncForm(Napi::Env env, const TCallOptions& options) {
    if (!options.signal.IsEmpty())
        throwArgumentError(env, kSyncSignalError, kInvalidArgValue, "options.signal");
    else
        throwArgumentError(env, kSyncOnProgressError, kInvalidArgValue, "options.onProgress");
}

bool isAbortedAlready(const TCallOptions& options) {
    return !options.signal.IsEmpty() && options.signal.Get("aborted").ToBoolean().Value();
}

static Napi::Error _abortError(Napi::Env env, const Napi::Object& signal) {
    Napi::Error error = Napi::Error::New(env, vorlix::kAbortedMessage);
    Napi::Object object = error.Value();
    object.Set("name", Napi::String::New(env, "AbortError"));
    object.Set("code", Napi::String::New(env, vorlix::errorCode::kAborted));
    if (!signal.IsEmpty()) {
        // As `new Error(message, { cause })` makes it: own, but not enumerable.
        object.DefineProperty(Napi::PropertyDescriptor::Value(
            "cause", signal.Get("reason"), static_cast<napi_property_attributes>(napi_writable | napi_configurable)));
    }
    return error;
}

Napi::Error abortError(Napi::Env env, const TCallOptions& options) { return _abortError(env, options.signal); }

void callBackAborted(Napi::Env env, const Napi::Function& callback, const TCallOptions& options) {
    Napi::Object process = env.Global().Get("process").As<Napi::Object>();
    process.Get("nextTick").As<Napi::Function>().Call(process, {callback, abortError(env, options).Value()});
}

// What the call, its abort listener and its progress timer share.
struct TCallWatch::TState {
    kavren_TCallControl control;
    Napi::FunctionReference onProgress;
    bool isReported = false;
    uint64_t reportedDone = 0;

    // Reports the progress when it is known and has moved on since the last report.
    void report(Napi::Env env) {
        if (onProgress.IsEmpty()) return;
        const uint64_t total = control.progressTotal.load(std::memory_order_relaxed);
        if (total == kavren_kNullStreamPos) return;
        const uint64_t done = control.progressDone.load(std::memory_order_relaxed);
        if (isReported && done <= reportedDone) return;
        isReported = true;
        reportedDone = done;
        Napi::Object progress = Napi::Object::New(env);
        progress.Set("done", Napi::Number::New(env, (double)done));
        progress.Set("total", Napi::Number::New(env, (double)total));
        onProgress.Call(env.Undefined(), {progress});
    }
};

// The calls in flight that watch one signal. One abort listener serves them all, so that a signal
// shared by any number of calls carries one listener of this module at most, and none once they
// are over.
struct TSignalWatchers {
    Napi::ObjectReference signal;
    Napi::FunctionReference listener;
    std::vector<std::shared_ptr<TCallWatch::TState>> calls;
};

// The signals watched by the calls in flight, per environment (a few at most: a linear search).
class TSignalRegistry {
public:
    static TSignalRegistry& of(Napi::Env env) {
        TSignalRegistry* registry = env.GetInstanceData<TSignalRegistry>();
        if (!registry) {
            registry = new TSignalRegistry();
            env.SetInstanceData(registry);  // deleted with the environment
        }
        return *registry;
    }

    void add(Napi::Env env, const Napi::Object& signal, const std::shared_ptr<TCallWatch::TState>& call) {
        auto found = _find(signal);
        if (found == m_watched.end()) {
            auto watchers = std::make_shared<TSignalWatchers>();
            Napi::Function listener = Napi::Function::New(
                env,
                [watchers](const Napi::CallbackInfo&) {
                    for (const auto& watched : watchers->calls) kavren_TCallControl_cancel(&watched->control);
                },
                "onAbort");
            signal.Get("addEventListener")
                .As<Napi::Function>()
                .Call(signal, {Napi::String::New(env, "abort"), listener});
            watchers->signal = Napi::Persistent(signal);
            watchers->listener = Napi::Persistent(listener);
            found = m_watched.insert(m_watched.end(), watchers);
        }
        (*found)->calls.push_back(call);
    }

    void remove(Napi::Env env, const Napi::Object& signal, const std::shared_ptr<TCallWatch::TState>& call) {
        auto found = _find(signal);
        if (found == m_watched.end()) return;
        std::vector<std::shared_ptr<TCallWatch::TState>>& calls = (*found)->calls;
        calls.erase(std::remove(calls.begin(), calls.end(), call), calls.end());
        if (!calls.empty()) return;
        signal.Get("removeEventListener")
            .As<Napi::Function>()
            .Call(signal, {Napi::String::New(env, "abort"), (*found)->listener.Value()});
        m_watched.erase(found);
    }

private:
    std::vector<std::shared_ptr<TSignalWatchers>>::iterator _find(const Napi::Object& signal) {
        return std::find_if(m_watched.begin(), m_watched.end(),
                            [&signal](const auto& watchers) { return watchers->signal.Value().StrictEquals(signal); });
    }

    std::vector<std::shared_ptr<TSignalWatchers>> m_watched;
};

TCallWatch::TCallWatch(Napi::Env env, const TCallOptions& options) : m_env(env), m_state(std::make_shared<TState>()) {
    if (!options.signal.IsEmpty()) m_signal = Napi::Persistent(options.signal);
    if (!options.onProgress.IsEmpty()) m_state->onProgress = Napi::Persistent(options.onProgress);
}

kavren_TCallControl* TCallWatch::control() { return &m_state->control; }

void TCallWatch::start() {
    std::shared_ptr<TState> state = m_state;
    if (!m_signal.IsEmpty()) TSignalRegistry::of(m_env).add(m_env, m_signal.Value(), state);
    if (!state->onProgress.IsEmpty()) {
        Napi::Function poll = Napi::Function::New(
            m_env, [state](const Napi::CallbackInfo& info) { state->report(info.Env()); }, "poll");
        Napi::Value timer = m_env.Global()
                                .Get("setInterval")
                                .As<Napi::Function>()
                                .Call({poll, Napi::Number::New(m_env, kProgressIntervalMs)});
        // The call itself keeps the process alive while it runs; its timer need not.
        if (timer.IsObject() && timer.As<Napi::Object>().Get("unref").IsFunction())
            timer.As<Napi::Object>().Get("unref").As<Napi::Function>().Call(timer, {});
        m_timer = Napi::Persistent(timer);
    }
}

void TCallWatch::finish(bool isSucceeded) {
    if (!m_signal.IsEmpty()) TSignalRegistry::of(m_env).remove(m_env, m_signal.Value(), m_state);
    if (!m_timer.IsEmpty()) {
        m_env.Global().Get("clearInterval").As<Napi::Function>().Call({m_timer.Value()});
        m_timer.Reset();
    }
    if (isSucceeded) {
        // A call that ends well ends at its total, whatever its last pass reported.
        const uint64_t total = m_state->control.progressTotal.load(std::memory_order_relaxed);
        if (total != kavren_kNullStreamPos) m_state->control.progressDone.store(total, std::memory_order_relaxed);
        m_state->report(m_env);
    }
    m_state->onProgress.Reset();
}

Napi::Error TCallWatch::abortError() const {
    return _abortError(m_env, m_signal.IsEmpty() ? Napi::Object() : m_signal.Value());
}

}  // namespace vorlixNode
