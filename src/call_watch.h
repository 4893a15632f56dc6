// call_watch.h: how a JavaScript caller watches and stops one asynchronous call. Its options may
// carry `signal`, an AbortSignal whose abort cancels the call, and `onProgress`, a function called
// on the JavaScript thread with { done, total } at most four times a second while the call runs,
// and once more with done equal to total when it has succeeded, before its callback. The native
// side of both is the call's kavren_TCallControl, which the operation polls.
#ifndef VORLIX_NODE_CALL_WATCH_H
#define VORLIX_NODE_CALL_WATCH_H

#include <napi.h>

#include <memory>

#include "call_control.h"

namespace vorlixNode {

struct TCallOptions {
    Napi::Object signal;        // empty when not given
    Napi::Function onProgress;  // empty when not given
    bool isGiven() const { return !signal.IsEmpty() || !onProgress.IsEmpty(); }
};

// Reads signal and onProgress from an options object (a key holding undefined is absent); false
// with a pending TypeError when one is of the wrong kind.
bool parseCallOptions(Napi::Env env, const Napi::Object& options, TCallOptions& out);

// The TypeError of a synchronous call given signal or onProgress, which only the callback and
// Promise forms can honour; pending when this returns.
void refuseCallOptionsInSyncForm(Napi::Env env, const TCallOptions& options);

// Whether the signal had already been aborted when the call was made; the call then does no work
// and reports abortError at once (after the current JavaScript has run).
bool isAbortedAlready(const TCallOptions& options);
// The AbortError of a call: message, name and code as Node's own, the signal's reason as cause.
Napi::Error abortError(Napi::Env env, const TCallOptions& options);
// Calls callback(abortError) from the next tick, as Node's own functions do with an aborted signal.
void callBackAborted(Napi::Env env, const Napi::Function& callback, const TCallOptions& options);

// One watched call, from queuing to its callback; created, started and finished on the
// JavaScript thread; control() is read by the operation on its pool thread.
class TCallWatch {
public:
    TCallWatch(Napi::Env env, const TCallOptions& options);
    TCallWatch(const TCallWatch&) = delete;
    TCallWatch& operator=(const TCallWatch&) = delete;

    kavren_TCallControl* control();
    // Subscribes to the signal and starts reporting progress; once, when the call is queued.
    void start();
    // When the call is over: unsubscribes and stops reporting, then, after a success, reports the
    // final progress. An exception thrown by onProgress there passes out of finish.
    void finish(bool isSucceeded);
    Napi::Error abortError() const;

    struct TState;  // what the call shares with the abort listener of its signal and its progress timer

private:
    Napi::Env m_env;
    std::shared_ptr<TState> m_state;
    Napi::ObjectReference m_signal;
    Napi::Reference<Napi::Value> m_timer;
};

}  // namespace vorlixNode

#endif
