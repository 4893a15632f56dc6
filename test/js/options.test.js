'use strict';
// The optional arguments: the options object of each function (the safe-integer rule, inherited
// keys, keys present with undefined), diffWindow's positional window size, and how the callback is
// told apart from options. Every refusal is a TypeError with Node's code and the argument's name.
// undefined is refused where a value is given for the four original keys, the options argument
// and the window size; vorlix's own keys (threads, checksum, signal, onProgress) take it as absent.
const test = require('node:test');
const assert = require('node:assert');
const os = require('node:os');
const {
  kFunctions, byName, kMaxSafe, describeValue, assertTypeError, assertReachesOperation, countingCallback, callsSettled,
} = require('./helpers');

const kDiffFunctions = kFunctions.filter((f) => f.options === 'diff');
const kPatchFunctions = kFunctions.filter((f) => f.options === 'patch');
const diffWindow = byName('diffWindow');

const kThreadsError = 'Invalid compressionThreads: expected 1 or 2.';
const kWindowOnlyError = 'windowSize is only supported by diffWindow().';
const kWindowOptionError = 'Invalid windowSize: expected a non-negative integer.';
const kPositionalWindowError = 'Invalid windowSize: expected a non-negative safe integer.';
const optionsError = (f) =>
  f.options === 'diff' ? 'Invalid diff options: expected an object.' : 'Invalid patch options: expected an object.';

// Values no integer option takes, whatever its bounds.
const kNeverIntegers = [1.5, NaN, Infinity, -Infinity, '1', null, true, new Number(1), 1n, {}, [1]];

function check(f, options, error, properties) {
  const call = () => f.fn(...f.fixed(), options);
  const where = `${f.name}(..., ${describeValue(options)})`;
  assert.doesNotThrow(() => (error ? assertTypeError(call, error, properties) : assertReachesOperation(call)), where);
}

// An integer option refused: a value that is no number has the wrong type, a number is out of range.
function checkRefusedKey(f, key, value, error) {
  const code = typeof value === 'number' ? 'ERR_OUT_OF_RANGE' : 'ERR_INVALID_ARG_TYPE';
  check(f, { [key]: value }, error, { code, argument: `options.${key}` });
}

test('compressionThreads takes the numbers 1 and 2 only, in every diff function', () => {
  for (const f of kDiffFunctions) {
    for (const threads of [1, 2, 2.0]) check(f, { compressionThreads: threads });
    for (const threads of [0, -0, 3, -1, 2.5, 2 ** 53, ...kNeverIntegers]) {
      checkRefusedKey(f, 'compressionThreads', threads, kThreadsError);
    }
  }
});

// threads: 1 to the core count (the native module's std::thread::hardware_concurrency()).
const kCores = os.cpus().length;
const kWorkThreadsError = `Invalid threads: expected an integer from 1 to ${kCores}.`;

test('threads takes 1 to the core count, in every diff function, after compressionThreads', () => {
  for (const f of kDiffFunctions) {
    for (const threads of [1, 2.0, kCores]) check(f, { threads });
    for (const threads of [0, -0, -1, kCores + 1, 2.5, 2 ** 53, ...kNeverIntegers]) {
      checkRefusedKey(f, 'threads', threads, kWorkThreadsError);
    }
    check(f, Object.create({ threads: 0 }), kWorkThreadsError);
    check(f, { compressionThreads: 3, threads: 0 }, kThreadsError);
    check(f, { compressionThreads: 2, threads: kCores });
  }
  check(diffWindow, { threads: 0, windowSize: -1 }, kWorkThreadsError);
  for (const f of kPatchFunctions) check(f, { threads: 0 });  // not a patch option
});

test('keys count when inherited', () => {
  for (const f of kDiffFunctions) {
    check(f, Object.create({ compressionThreads: 2 }));
    check(f, Object.create({ compressionThreads: 3 }), kThreadsError);
  }
  for (const f of kPatchFunctions) {
    check(f, Object.create({ maxOutputBytes: 0 }), 'Invalid maxOutputBytes: expected a positive safe integer.');
  }
});

test('a key holding undefined is present for the four original keys, and absent for vorlix\'s own', () => {
  const cases = [
    // [functions, options, error, argument]
    [kDiffFunctions, { compressionThreads: undefined }, kThreadsError, 'options.compressionThreads'],
    [[diffWindow], { windowSize: undefined }, kWindowOptionError, 'options.windowSize'],
    [kDiffFunctions.filter((f) => f !== diffWindow), { windowSize: undefined }, kWindowOnlyError, 'options.windowSize'],
    [kPatchFunctions, { maxOutputBytes: undefined }, 'Invalid maxOutputBytes: expected a positive safe integer.',
      'options.maxOutputBytes'],
    [kPatchFunctions, { maxWorkingMemoryBytes: undefined },
      'Invalid maxWorkingMemoryBytes: expected a positive safe integer.', 'options.maxWorkingMemoryBytes'],
    [kPatchFunctions, Object.create({ maxWorkingMemoryBytes: undefined }),
      'Invalid maxWorkingMemoryBytes: expected a positive safe integer.', 'options.maxWorkingMemoryBytes'],
    [kDiffFunctions, { threads: undefined }, null],
    [kFunctions.filter((f) => ['diff', 'diffSingleStream', 'diffWindow'].includes(f.name)), { checksum: undefined }, null],
    [kDiffFunctions, { threads: undefined, checksum: undefined, signal: undefined, onProgress: undefined }, null],
    [kPatchFunctions, { signal: undefined, onProgress: undefined }, null],
  ];
  for (const [functions, options, error, argument] of cases) {
    for (const f of functions) {
      // windowSize outside diffWindow is a key that is not taken, not a value of the wrong kind.
      const code = error === kWindowOnlyError ? 'ERR_INVALID_ARG_VALUE' : 'ERR_INVALID_ARG_TYPE';
      check(f, options, error, error === null ? undefined : { code, argument });
    }
  }
  // The thread count is still looked at first.
  check(diffWindow, { compressionThreads: undefined, windowSize: undefined }, kThreadsError);
});

test('windowSize: diffWindow takes 0 to 2^53-1; the other diff functions refuse the key itself', () => {
  for (const windowSize of [0, -0, 1, 4096, kMaxSafe]) check(diffWindow, { windowSize });
  for (const windowSize of [-1, 2 ** 53, ...kNeverIntegers]) checkRefusedKey(diffWindow, 'windowSize', windowSize, kWindowOptionError);
  for (const f of kDiffFunctions.filter((g) => g !== diffWindow)) {
    for (const options of [{ windowSize: 0 }, { windowSize: 4096 }, Object.create({ windowSize: 1 })]) {
      check(f, options, kWindowOnlyError, { code: 'ERR_INVALID_ARG_VALUE', argument: 'options.windowSize' });
    }
    // The thread count is looked at first.
    check(f, { compressionThreads: 3, windowSize: 1 }, kThreadsError);
  }
  check(diffWindow, { compressionThreads: 0, windowSize: -1 }, kThreadsError);
  check(diffWindow, { compressionThreads: 2, windowSize: 4096 });
});

test('maxOutputBytes and maxWorkingMemoryBytes take 1 to 2^53-1, in every patch function', () => {
  const keys = {
    maxOutputBytes: 'Invalid maxOutputBytes: expected a positive safe integer.',
    maxWorkingMemoryBytes: 'Invalid maxWorkingMemoryBytes: expected a positive safe integer.',
  };
  for (const f of kPatchFunctions) {
    for (const [key, error] of Object.entries(keys)) {
      for (const value of [1, 4096, kMaxSafe]) check(f, { [key]: value });
      for (const value of [0, -0, -1, 2 ** 53, ...kNeverIntegers]) checkRefusedKey(f, key, value, error);
    }
    // Checked in this order; the diff functions' keys mean nothing here.
    check(f, { maxOutputBytes: 0, maxWorkingMemoryBytes: 0 }, keys.maxOutputBytes);
    check(f, { compressionThreads: 99, windowSize: -1 });
  }
});

test('anything but an object in the options position is refused, null and undefined included', async () => {
  const { callback, calls } = countingCallback();
  const properties = { code: 'ERR_INVALID_ARG_TYPE', argument: 'options' };
  for (const f of kFunctions) {
    const notObjects = [undefined, null, 'options', '1024', true, Symbol('o'), 1n];
    // diffWindow takes a number there as its window size.
    if (f !== diffWindow) notObjects.push(5, NaN);
    for (const value of notObjects) {
      check(f, value, optionsError(f), properties);
      assertTypeError(() => f.fn(...f.fixed(), value, callback), optionsError(f), properties);
    }
    // Leaving the options out, or passing the callback in their place, is the way to give none.
    assertReachesOperation(() => f.fn(...f.fixed()));
    assert.strictEqual(f.fn(...f.fixed(), callback), undefined);
  }
  await callsSettled(calls, kFunctions.length);
});

test('an empty object, an array, a Buffer or a boxed number as options leave the defaults and run', () => {
  for (const f of kFunctions) {
    for (const options of [{}, [], Buffer.alloc(2), new Number(3), { unrelated: 'ignored' }]) check(f, options);
  }
});

test('a trailing non-function after the options is ignored and the call runs synchronously', () => {
  for (const f of kFunctions) {
    for (const trailing of [5, undefined, null, 'cb', {}]) {
      assert.doesNotThrow(() => assertReachesOperation(() => f.fn(...f.fixed(), {}, trailing)), f.name);
    }
  }
});

test('diffWindow: a number after the paths is the window size, checked as a safe integer', async () => {
  const { callback, calls } = countingCallback();
  const args = diffWindow.fixed();
  for (const windowSize of [0, 1024, kMaxSafe]) {
    assertReachesOperation(() => diffWindow.fn(...args, windowSize));
    assertReachesOperation(() => diffWindow.fn(...args, windowSize, { windowSize: 4096 }));
  }
  for (const windowSize of [-1, 1.5, NaN, Infinity, -Infinity, 2 ** 53]) {
    const properties = { code: 'ERR_OUT_OF_RANGE', argument: 'windowSize' };
    assertTypeError(() => diffWindow.fn(...args, windowSize), kPositionalWindowError, properties);
    assertTypeError(() => diffWindow.fn(...args, windowSize, callback), kPositionalWindowError, properties);
  }
  // The options after a window size are parsed like any options.
  assertTypeError(() => diffWindow.fn(...args, 1024, { windowSize: -1 }), kWindowOptionError);
  assertTypeError(() => diffWindow.fn(...args, 1024, 'options'), optionsError(diffWindow));
  // Only the position right after the paths takes a number: one after the window size is options.
  assertTypeError(() => diffWindow.fn(...args, 1024, 4096), optionsError(diffWindow));
  // undefined where the window size may stand is the options value, and refused as such.
  for (const extra of [[undefined], [undefined, {}], [1024, undefined], [undefined, undefined]]) {
    const properties = { code: 'ERR_INVALID_ARG_TYPE', argument: 'options' };
    assertTypeError(() => diffWindow.fn(...args, ...extra), optionsError(diffWindow), properties);
    assertTypeError(() => diffWindow.fn(...args, ...extra, callback), optionsError(diffWindow), properties);
  }
  await callsSettled(calls, 0);
});

test('an exception thrown while the options are read reaches the caller unchanged', async () => {
  const { callback, calls } = countingCallback();
  const thrown = new RangeError('from a getter');
  const throwing = { get compressionThreads() { throw thrown; } };
  const trap = new Proxy({}, { has() { throw thrown; } });
  for (const f of kFunctions) {
    const options = f.options === 'diff' ? throwing : { get maxOutputBytes() { throw thrown; } };
    for (const value of [options, trap]) {
      assert.throws(() => f.fn(...f.fixed(), value), (e) => e === thrown);
      assert.throws(() => f.fn(...f.fixed(), value, callback), (e) => e === thrown);
    }
  }
  await callsSettled(calls, 0);
});

test('options are read through getters and proxies like plain keys', () => {
  const proxy = (value) => new Proxy({}, { has: (_, key) => key === 'compressionThreads', get: () => value });
  for (const f of kDiffFunctions) {
    check(f, proxy(2));
    check(f, proxy(3), kThreadsError);
    check(f, { get compressionThreads() { return 2; } });
  }
});
