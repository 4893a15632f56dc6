'use strict';
// createPatchStream and patchFromStream: patching a file while its single compressed diff arrives
// (from an HTTP response, a pipe, any stream), with no temporary diff file and without holding the
// diff in memory. The bytes go to the native PatchFeed, whose patch runs on a thread of its own
// and reads them as they come through a ring of fixed size; a write is done once the ring has
// taken its bytes, so a fast source is held back by the usual stream backpressure.

const { Writable, addAbortSignal } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { PatchFeed } = require('./native');

// Streams that something waits on (a write the ring has not taken, the end, a destroy), held until
// that wait is over: the native side refers to a stream only weakly, so that one dropped while it
// merely waits for its next bytes can be collected and its patch stopped. A caller awaiting
// 'finish' after end() may hold the stream only through its own listeners, while a large write is
// still being taken.
const waited = new Set();

class AbortError extends Error {
  constructor() {
    super('patch aborted: the stream was destroyed before the patch finished.');
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
  }
}

// The native events refer to the stream weakly (see `waited`).
function weakEvents(stream) {
  const ref = new WeakRef(stream);
  return (isDone, error) => {
    const target = ref.deref();
    if (target === undefined) return;
    if (isDone) target._patchDone(error);
    else target._pushPending();
  };
}

// A stream's progress timer refers to it weakly too, and a collected stream's timer is stopped.
const progressTimers = new FinalizationRegistry((timer) => clearInterval(timer));
const kProgressIntervalMs = 250;

class PatchStream extends Writable {
  #feed;
  #progress = null; // { onProgress, timer, reportedDone } while progress is watched
  #isStarted = false;
  #isDone = false;
  #isReferenced = true;
  #pending = null; // the write whose bytes the ring could not take yet
  #finalCallback = null;
  #destroy = null; // { error, callback } of a destroy waiting for the patch to stop

  constructor(feed, { signal, onProgress } = {}) {
    super();
    this.#feed = feed;
    // As Writable's own signal option: an abort destroys the stream with Node's AbortError, at once
    // when the signal is aborted already; then no patch starts.
    if (signal !== undefined) addAbortSignal(signal, this);
    if (this.destroyed) return;
    this.#isStarted = true;
    feed.start(weakEvents(this));
    this.#keepAliveWhileWaited();
    if (onProgress !== undefined) this.#watchProgress(onProgress);
  }

  // onProgress({ done, total }) in bytes of new data, of the size the diff declares: every 250 ms
  // while done moves on, and with done === total just before 'finish'.
  #watchProgress(onProgress) {
    const ref = new WeakRef(this);
    const timer = setInterval(() => ref.deref()?._reportProgress(), kProgressIntervalMs);
    timer.unref();
    progressTimers.register(this, timer, this);
    this.#progress = { onProgress, timer, reportedDone: -1 };
  }

  _reportProgress() {
    const pair = this.#progress === null ? undefined : this.#feed.progress();
    if (pair === undefined || pair[0] <= this.#progress.reportedDone) return;
    this.#progress.reportedDone = pair[0];
    this.#progress.onProgress({ done: pair[0], total: pair[1] });
  }

  // Stops the reports; after a success, reports the end first. Returns what onProgress threw there,
  // or null.
  #endProgress(isSucceeded) {
    if (this.#progress === null) return null;
    clearInterval(this.#progress.timer);
    progressTimers.unregister(this);
    let thrown = null;
    try {
      if (isSucceeded) this._reportProgress();
    } catch (error) {
      thrown = error;
    }
    this.#progress = null;
    return thrown;
  }

  // The patch keeps the process alive, and the stream from being collected, only while something
  // here waits for it: a write the ring has not taken, the end, a destroy. A stream merely waiting
  // for its next bytes does not; if the process ends then, or the stream is dropped, the patch is
  // stopped and leaves no temporary file.
  #keepAliveWhileWaited() {
    const isWaited = this.#pending !== null || this.#finalCallback !== null || this.#destroy !== null;
    if (isWaited === this.#isReferenced || this.#isDone) return;
    this.#isReferenced = isWaited;
    if (isWaited) {
      waited.add(this);
      this.#feed.ref();
    } else {
      waited.delete(this);
      this.#feed.unref();
    }
  }

  _write(chunk, encoding, callback) {
    this.#push(chunk, 0, callback);
    this.#keepAliveWhileWaited();
  }

  #push(chunk, offset, callback) {
    while (offset < chunk.length) {
      const taken = this.#feed.push(offset === 0 ? chunk : chunk.subarray(offset));
      offset += taken;
      if (offset < chunk.length) {
        this.#pending = { chunk, offset, callback };
        return;
      }
    }
    callback();
  }

  _pushPending() {
    const pending = this.#pending;
    this.#pending = null;
    if (pending !== null) this.#push(pending.chunk, pending.offset, pending.callback);
    this.#keepAliveWhileWaited();
  }

  _final(callback) {
    this.#finalCallback = callback;
    this.#feed.end();
    this.#keepAliveWhileWaited();
  }

  // 'finish' comes only once the output is verified and committed; a failure goes to the write or
  // the end that waits, or else destroys the stream. The output is committed when this runs, so an
  // onProgress that throws on the final report cannot fail the stream any more: its exception is an
  // uncaught one, as a throwing listener's is.
  _patchDone(error) {
    this.#isDone = true;
    waited.delete(this);
    const thrown = this.#endProgress(!error);
    if (thrown !== null) {
      process.nextTick(() => {
        throw thrown;
      });
    }
    const waitingCallback = this.#pending?.callback ?? this.#finalCallback;
    this.#pending = null;
    this.#finalCallback = null;
    if (this.#destroy !== null) {
      // The patch ended while a destroy waited for it: it is over, whatever it did.
      const { error: destroyError, callback } = this.#destroy;
      this.#destroy = null;
      callback(destroyError ?? (error ? new AbortError() : null));
    } else if (waitingCallback !== null) {
      waitingCallback(error);
    } else if (error) {
      this.destroy(error);
    }
  }

  // A destroy before the patch is done stops it and waits for it to end, so that its temporary file
  // is gone when 'close' comes; the stream then errors with the destroy's error, or an AbortError.
  _destroy(error, callback) {
    if (!this.#isStarted || this.#isDone) {
      this.#feed.abort();  // gives back the memory of a feed that never started
      callback(error);
      return;
    }
    this.#feed.abort();
    this.#endProgress(false);
    this.#pending = null;
    this.#finalCallback = null;
    this.#destroy = { error, callback };
    this.#keepAliveWhileWaited();
  }
}

/**
 * A Writable that patches the file at oldPath into outNewPath with the single compressed diff
 * written into it. 'finish' means the new file is verified (against the diff's checksum trailer,
 * when it has one) and committed; any failure emits 'error' and leaves outNewPath untouched.
 */
function createPatchStream(...args) {
  // The feed checks the arguments as given, a missing one too, onProgress and signal included,
  // before anything starts.
  const feed = new PatchFeed(...args.slice(0, 3));
  return new PatchStream(feed, args[2] ?? {});
}

function isChunkSource(source) {
  if (source === null || typeof source !== 'object' || ArrayBuffer.isView(source)) return false;
  return typeof source[Symbol.asyncIterator] === 'function' || typeof source[Symbol.iterator] === 'function';
}

/**
 * Patches oldPath into outNewPath with the single compressed diff that source yields (a Readable,
 * or any async or sync iterable of Buffers, TypedArrays or strings); resolves to outNewPath. An
 * abort of options.signal stops it with Node's AbortError and leaves outNewPath untouched.
 */
async function patchFromStream(oldPath, source, outNewPath, ...options) {
  if (!isChunkSource(source)) {
    // Named as the module's argument errors are.
    const error = new TypeError('Invalid arguments: expected (oldPath, source, outNewPath[, options]) with an iterable source.');
    throw Object.assign(error, { code: 'ERR_INVALID_ARG_TYPE', argument: 'source' });
  }
  const signal = options[0] !== null && typeof options[0] === 'object' ? options[0].signal : undefined;
  const sink = createPatchStream(oldPath, outNewPath, ...options.slice(0, 1));
  try {
    // pipeline checks the signal's kind, and on an abort destroys the streams with an AbortError.
    await pipeline(source, sink, signal === undefined ? {} : { signal });
  } finally {
    // pipeline settles on the first error; the patch has stopped, its temporary file gone, only
    // once the stream has closed.
    if (!sink.closed) await new Promise((resolve) => sink.once('close', resolve));
  }
  return outNewPath;
}

module.exports = { createPatchStream, patchFromStream };
