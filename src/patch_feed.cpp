// patch_feed.cpp: the PatchFeed class and the thread that runs its patch.
//
// Why a thread of its own and not one of the libuv pool: the patch waits for JavaScript to hand
// over bytes. Work on the pool keeps the event loop alive until it ends, so a stream left without
// its end would keep the process from exiting, and patches waiting on sources that need the pool
// themselves (file streams, DNS lookups) could take every pool thread and never be fed. The
// thread's events come back through a thread-safe function, which the stream keeps referenced
// only while JavaScript waits on the patch.
#include "patch_feed.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "arguments.h"
#include "call_watch.h"
#include "errors.h"
#include "fed_patch_operation.h"

namespace vorlixNode {

static const char kArgumentsError[] = "Invalid arguments: expected (oldPath, outNewPath).";
static const char* const kArgumentNames[] = {"oldPath", "outNewPath"};
static const char kChunkError[] = "Invalid chunk: expected a Buffer, TypedArray or DataView.";
static const char kStartError[] = "Invalid arguments: expected (onEvent), once.";
static const char kIdleTimeoutError[] = "Invalid idleTimeoutMs: expected an integer from 1 to 2147483647.";
// As setTimeout's: about 24.8 days.
static const uint64_t kMaxIdleTimeoutMs = 2147483647;

enum TFeedEvent { kSpaceEvent, kDoneEvent };
// What an event call carries; never written (a thread-safe call takes a pointer to mutable data).
static TFeedEvent kSpace = kSpaceEvent;
static TFeedEvent kDone = kDoneEvent;

struct TPatchFeedState;
static void _deliverEvent(Napi::Env env, Napi::Function onEvent, std::shared_ptr<TPatchFeedState>* context,
                          TFeedEvent* event);
using TFeedEvents = Napi::TypedThreadSafeFunction<std::shared_ptr<TPatchFeedState>, TFeedEvent, _deliverEvent>;

// What the PatchFeed object, its thread and its events share; it lives as long as any of them.
struct TPatchFeedState {
    TPatchFeedState() : feed(vorlix::kFedDiffBufferSize) {}
    TFedStream feed;
    std::string oldPath;
    std::string outNewPath;
    vorlix::KavrenLimits limits;
    uint64_t idleTimeoutMs = 0;  // none
    // Joined on the JavaScript thread when its end is delivered, or when the environment goes away:
    // a Worker's environment may unload the module once its cleanup is done, and no thread may run
    // the module's code after that.
    std::thread thread;
    // The new data written, of the size the diff declares: written by the patch thread, read by
    // JavaScript at any time.
    kavren_TCallControl progress;
    // Written by the patch thread before it reports the end, read by JavaScript after.
    bool isFailed = false;
    TFailure failure;
    // The patch thread calls events only while they are open: they close when it has sent its last
    // event, or when the environment goes away under it.
    std::mutex eventsMutex;
    bool isEventsOpen = false;
    TFeedEvents events;
    // JavaScript thread only. The events may be referenced and unreferenced until the end has been
    // delivered (they stay alive until then, even once the patch thread has released them).
    bool isDoneDelivered = false;
    std::shared_ptr<TPatchFeedState>* exitHookArg = nullptr;
};

// From the patch thread; the last event closes the events.
static void _sendEvent(TPatchFeedState& state, TFeedEvent* event) {
    std::lock_guard<std::mutex> lock(state.eventsMutex);
    if (!state.isEventsOpen) return;
    state.events.NonBlockingCall(event);
    if (*event == kDoneEvent) {
        state.events.Release();
        state.isEventsOpen = false;
    }
}

// Stops a patch for good: its thread sends no more events and has left the patch, its temporary
// file removed, when this returns.
static void _stopPatch(TPatchFeedState& state) {
    {
        std::lock_guard<std::mutex> lock(state.eventsMutex);
        state.isEventsOpen = false;
    }
    state.feed.abort(true);
}

// The patches running in this process. process.exit() tears no environment down, it only runs the
// C library's exit handlers: one of them stops these.
class TRunningPatches {
public:
    static TRunningPatches& get() {
        static TRunningPatches* const running = new TRunningPatches;  // never freed: the exit handler uses it
        static const bool isHandlerAdded = (std::atexit(_stopAllAtExit), true);
        (void)isHandlerAdded;
        return *running;
    }
    void add(TPatchFeedState* state) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.insert(state);
    }
    void remove(TPatchFeedState* state) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.erase(state);
    }

private:
    // A patch thread that ends meanwhile waits on the lock to remove itself, after its last use of
    // the state it was stopped through.
    static void _stopAllAtExit() {
        TRunningPatches& running = get();
        std::lock_guard<std::mutex> lock(running.m_mutex);
        for (TPatchFeedState* state : running.m_states) _stopPatch(*state);
    }

    std::mutex m_mutex;
    std::set<TPatchFeedState*> m_states;
};

// Waits for the patch thread to end; it has sent its last event, or was stopped, so that is soon.
static void _joinPatchThread(TPatchFeedState& state) {
    if (state.thread.joinable()) state.thread.join();
}

// The environment (the process, or a worker thread) is going away: the patch fails now, and has
// removed its temporary file and its thread has ended when this returns.
static void _onEnvironmentExit(void* arg) {
    auto* held = static_cast<std::shared_ptr<TPatchFeedState>*>(arg);
    _stopPatch(**held);
    _joinPatchThread(**held);
    delete held;
}

static void _removeExitHook(Napi::Env env, TPatchFeedState& state) {
    if (state.exitHookArg == nullptr) return;
    napi_remove_env_cleanup_hook(env, _onEnvironmentExit, state.exitHookArg);
    delete state.exitHookArg;
    state.exitHookArg = nullptr;
}

static void _callOnEvent(Napi::Env env, const Napi::Function& onEvent, TPatchFeedState& state, TFeedEvent event) {
    if (event == kSpaceEvent) {
        onEvent.Call({Napi::Boolean::New(env, false)});
        return;
    }
    state.isDoneDelivered = true;
    _removeExitHook(env, state);
    _joinPatchThread(state);
    const Napi::Value error = state.isFailed ? errorFromFailure(env, state.failure).Value() : env.Null();
    onEvent.Call({Napi::Boolean::New(env, true), error});
}

static void _deliverEvent(Napi::Env env, Napi::Function onEvent, std::shared_ptr<TPatchFeedState>* context,
                          TFeedEvent* event) {
    if (env == nullptr || onEvent.IsEmpty()) return;  // the environment is going away
    try {
        _callOnEvent(env, onEvent, **context, *event);
    } catch (const Napi::Error& error) {
        // What the JavaScript side threw goes back to it; an environment that is shutting down runs
        // no more JavaScript, and the event is dropped.
        try {
            error.ThrowAsJavaScriptException();
        } catch (const Napi::Error&) {
        }
    }
}

static void _runPatch(std::shared_ptr<TPatchFeedState> state) {
    TFedStream& feed = state->feed;
    TPatchFeedState* const s = state.get();
    try {
        if (!feed.beginReading([s] { _sendEvent(*s, &kSpace); })) throw std::runtime_error("patch aborted.");
        vorlix::kavren_single_stream_fed(s->oldPath.c_str(), feed, s->outNewPath.c_str(), s->limits, &s->progress);
    } catch (...) {
        s->failure = currentFailure();
        s->isFailed = true;
    }
    feed.endReading();
    _sendEvent(*s, &kDone);
    TRunningPatches::get().remove(s);
}

class TPatchFeed : public Napi::ObjectWrap<TPatchFeed> {
public:
    static Napi::Function define(Napi::Env env) {
        return DefineClass(env, "PatchFeed",
                           {InstanceMethod<&TPatchFeed::push>("push"), InstanceMethod<&TPatchFeed::start>("start"),
                            InstanceMethod<&TPatchFeed::end>("end"), InstanceMethod<&TPatchFeed::abort>("abort"),
                            InstanceMethod<&TPatchFeed::ref>("ref"), InstanceMethod<&TPatchFeed::unref>("unref"),
                            InstanceMethod<&TPatchFeed::progress>("progress")});
    }

    explicit TPatchFeed(const Napi::CallbackInfo& info)
        : Napi::ObjectWrap<TPatchFeed>(info), m_state(std::make_shared<TPatchFeedState>()) {
        Napi::Env env = info.Env();
        std::string* const paths[] = {&m_state->oldPath, &m_state->outNewPath};
        m_state->limits = kFilePatchDefaults;
        // The parsers leave their TypeError pending; rethrown, it leaves the constructor unfinished.
        if (!readPathArguments(info, kArgumentsError, kArgumentNames, paths, 2) ||
            (info.Length() > 2 && !_parseOptions(env, info[2], m_state->limits, m_state->idleTimeoutMs)))
            throw env.GetAndClearPendingException();
    }
    // Nobody can write to a collected feed any more: its patch must not wait on.
    ~TPatchFeed() override { m_state->feed.abort(false); }

private:
    // The limits and the idle timeout; signal and onProgress are checked here and honoured by the
    // stream.
    static bool _parseOptions(Napi::Env env, const Napi::Value& options, vorlix::KavrenLimits& limits,
                              uint64_t& idleTimeoutMs) {
        if (!parsePatchOptions(env, options, limits)) return false;
        if (!options.IsObject()) return true;
        const Napi::Object object = options.As<Napi::Object>();
        TCallOptions callOptions;
        return parseCallOptions(env, object, callOptions) && _parseIdleTimeout(env, object, idleTimeoutMs);
    }

    static bool _parseIdleTimeout(Napi::Env env, const Napi::Object& options, uint64_t& idleTimeoutMs) {
        const Napi::Value value = options.Has("idleTimeoutMs") ? options.Get("idleTimeoutMs") : env.Undefined();
        if (value.IsUndefined() || parseIntegerOption(value, 1, kMaxIdleTimeoutMs, idleTimeoutMs)) return true;
        return throwArgumentError(env, kIdleTimeoutError, value.IsNumber() ? kOutOfRange : kInvalidArgType,
                                  "options.idleTimeoutMs");
    }

    Napi::Value push(const Napi::CallbackInfo& info) {
        const unsigned char* data = nullptr;
        size_t size = 0;
        if (info.Length() < 1 || !getBufferData(info[0], data, size))
            throw Napi::TypeError::New(info.Env(), kChunkError);
        return Napi::Number::New(info.Env(), (double)m_state->feed.push(data, size));
    }

    Napi::Value start(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        if (m_isStarted || info.Length() < 1 || !info[0].IsFunction()) throw Napi::TypeError::New(env, kStartError);
        m_isStarted = true;
        TPatchFeedState& state = *m_state;
        state.events = TFeedEvents::New(
            env, info[0].As<Napi::Function>(), "vorlixPatchFeed", 0, 1, new std::shared_ptr<TPatchFeedState>(m_state),
            [](Napi::Env, void*, std::shared_ptr<TPatchFeedState>* context) { delete context; });
        state.isEventsOpen = true;
        // Added after the events were made, so it runs before the environment closes them.
        state.exitHookArg = new std::shared_ptr<TPatchFeedState>(m_state);
        napi_add_env_cleanup_hook(env, _onEnvironmentExit, state.exitHookArg);
        TRunningPatches::get().add(&state);
        state.feed.setIdleTimeout(std::chrono::milliseconds(state.idleTimeoutMs));
        try {
            state.thread = std::thread(_runPatch, m_state);
        } catch (const std::exception&) {
            TRunningPatches::get().remove(&state);
            _removeExitHook(env, state);
            state.events.Release();
            state.isEventsOpen = false;
            throw Napi::Error::New(env, "start patch thread failed.");
        }
        return env.Undefined();
    }

    Napi::Value end(const Napi::CallbackInfo& info) {
        m_state->feed.end();
        return info.Env().Undefined();
    }
    Napi::Value abort(const Napi::CallbackInfo& info) {
        m_state->feed.abort(false);
        return info.Env().Undefined();
    }
    // [done, total] in bytes of the new data, or undefined until the patch has read the header.
    Napi::Value progress(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        const uint64_t total = m_state->progress.progressTotal.load(std::memory_order_relaxed);
        if (total == kavren_kNullStreamPos) return env.Undefined();
        const uint64_t done = m_state->progress.progressDone.load(std::memory_order_relaxed);
        Napi::Array pair = Napi::Array::New(env, 2);
        pair.Set(0u, Napi::Number::New(env, (double)done));
        pair.Set(1u, Napi::Number::New(env, (double)total));
        return pair;
    }
    Napi::Value ref(const Napi::CallbackInfo& info) { return setReferenced(info, true); }
    Napi::Value unref(const Napi::CallbackInfo& info) { return setReferenced(info, false); }

    // Also after the patch thread has sent its end: JavaScript may start to wait for it only then.
    Napi::Value setReferenced(const Napi::CallbackInfo& info, bool isReferenced) {
        TPatchFeedState& state = *m_state;
        if (m_isStarted && !state.isDoneDelivered)
            isReferenced ? state.events.Ref(info.Env()) : state.events.Unref(info.Env());
        return info.Env().Undefined();
    }

    std::shared_ptr<TPatchFeedState> m_state;
    bool m_isStarted = false;
};

Napi::Function definePatchFeed(Napi::Env env) { return TPatchFeed::define(env); }

}  // namespace vorlixNode
