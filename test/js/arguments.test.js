'use strict';
// The fixed arguments of the seven functions: which values each position takes, the exact
// TypeError for everything else, and how many bytes each kind of view hands to the operation.
const test = require('node:test');
const assert = require('node:assert');
const {
  native, kFunctions, byName, describeValue, assertTypeError, assertReachesOperation, assertOperationOutcome,
  countingCallback, callsSettled, isOperationMessage,
} = require('./helpers');

const kBadForBoth = [1, null, undefined, true, {}, [1, 2], new ArrayBuffer(8), () => {}, Symbol('s'), 5n];
const kBadBytes = [...kBadForBoth, 'abc', new String('abc')].map((value) => [value, 'ERR_INVALID_ARG_TYPE']);
// A path is a string, a Buffer or Uint8Array, or a file: URL, as fs takes them; Node's codes say
// what is wrong with anything else.
const kBadPaths = [
  ...[...kBadForBoth, new Uint16Array(3), new String('old')].map((value) => [value, 'ERR_INVALID_ARG_TYPE']),
  ['with\0nul', 'ERR_INVALID_ARG_VALUE'],
  [Buffer.from('with\0nul'), 'ERR_INVALID_ARG_VALUE'],
  [new URL('https://example.com/old'), 'ERR_INVALID_URL_SCHEME'],
  [new URL('file://host/old'), 'ERR_INVALID_FILE_URL_HOST'],
  [new URL('file:///tmp/a%2fb'), 'ERR_INVALID_FILE_URL_PATH'],
];

test('every wrong kind of fixed argument, at every position, throws the function\'s TypeError naming it', async () => {
  const { callback, calls } = countingCallback();
  for (const f of kFunctions) {
    const bad = f.fixed().length === 2 ? kBadBytes : kBadPaths;
    for (let position = 0; position < f.fixed().length; position++) {
      for (const [value, code] of bad) {
        const args = f.fixed();
        args[position] = value;
        const where = `${f.name} argument ${position} = ${describeValue(value)}`;
        const expected = { code, argument: f.argumentNames[position] };
        assert.doesNotThrow(() => assertTypeError(() => f.fn(...args), f.argumentsError, expected), where);
        // Refused before anything is queued, even with a callback and options after it.
        assert.doesNotThrow(() => assertTypeError(() => f.fn(...args, callback), f.argumentsError, expected), where);
        assert.doesNotThrow(() => assertTypeError(() => f.fn(...args, {}, callback), f.argumentsError, expected), where);
      }
    }
  }
  await callsSettled(calls, 0);
});

test('too few arguments throw the function\'s TypeError naming the first missing one', async () => {
  const { callback, calls } = countingCallback();
  for (const f of kFunctions) {
    const fixed = f.fixed();
    for (let count = 0; count < fixed.length; count++) {
      const expected = { argument: f.argumentNames[count] };
      assertTypeError(() => f.fn(...fixed.slice(0, count)), f.argumentsError, { ...expected, code: 'ERR_MISSING_ARGS' });
      // A callback in a path's place is a path of the wrong kind.
      assertTypeError(() => f.fn(...fixed.slice(0, count), callback), f.argumentsError, expected);
    }
  }
  await callsSettled(calls, 0);
});

test('valid fixed arguments reach the operation; a failure there is a plain Error with its message', () => {
  for (const f of kFunctions) assert.doesNotThrow(() => assertReachesOperation(() => f.fn(...f.fixed())), f.name);
});

test('paths: the empty string and non-ASCII text are paths like any other', () => {
  for (const f of kFunctions.filter((g) => g.fixed().length === 3)) {
    assertReachesOperation(() => f.fn('', '', ''));
    assertReachesOperation(() => f.fn('ältere Datei', 'новый', '差分.diff'));
  }
});

test('paths may be strings, Buffers, Uint8Arrays and file: URLs, as fs takes them; the result is the path as given', async (t) => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const { pathToFileURL } = require('node:url');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-paths-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = (name) => path.join(dir, name);
  const oldData = Buffer.from('old data, old data, old data; ü '.repeat(50));
  const newData = Buffer.from('new data, old data, old data; ü '.repeat(50));
  fs.writeFileSync(file('old ü'), oldData);
  fs.writeFileSync(file('new ü'), newData);
  const kinds = {
    string: (name) => file(name),
    Buffer: (name) => Buffer.from(file(name)),
    Uint8Array: (name) => new Uint8Array(Buffer.from(file(name))),
    'file: URL': (name) => pathToFileURL(file(name)),
  };
  for (const [kind, as] of Object.entries(kinds)) {
    const diffPath = as(`${kind}.diff`);
    assert.strictEqual(native.diffSingleStream(as('old ü'), as('new ü'), diffPath), diffPath, kind);
    const outPath = as(`${kind}.out`);
    const result = await new Promise((resolve, reject) =>
      native.patchSingleStream(as('old ü'), diffPath, outPath, (e, out) => (e ? reject(e) : resolve(out))));
    assert.strictEqual(result, outPath, kind);
    assert.ok(fs.readFileSync(file(`${kind}.out`)).equals(newData), kind);
  }
});

test('patch refuses a diff shorter than 4 bytes with an Error, before options and callback', async () => {
  const { callback, calls } = countingCallback();
  const tooShort = (call) =>
    assert.throws(call, (e) => e.constructor === Error && e.message === 'Invalid diff data: too short.');
  tooShort(() => native.patch(Buffer.from('old'), Buffer.alloc(3), callback));
  tooShort(() => native.patch(Buffer.from('old'), Buffer.alloc(0)));
  tooShort(() => native.patch(Buffer.from('old'), Buffer.alloc(3), 'not options', callback));
  // The argument kinds are checked first.
  assertTypeError(() => native.patch(1, Buffer.alloc(3)), byName('patch').argumentsError);
  assertReachesOperation(() => native.patch(Buffer.alloc(0), Buffer.alloc(4)));
  await callsSettled(calls, 0);
});

// patch's length check shows how many bytes a view hands over: fewer than 4 is "too short".
function handsOver4OrMore(view) {
  try {
    native.patch(Buffer.alloc(0), view);
  } catch (e) {
    if (e.message === 'Invalid diff data: too short.') return false;
    if (isOperationMessage(e.message)) return true;
    throw e;
  }
  throw new Error('patch returned');
}

test('a TypedArray hands over element count times element size bytes, for all eleven kinds', () => {
  const kinds = [
    [Int8Array, 1], [Uint8Array, 1], [Uint8ClampedArray, 1], [Int16Array, 2], [Uint16Array, 2],
    [Int32Array, 4], [Uint32Array, 4], [Float32Array, 4], [Float64Array, 8], [BigInt64Array, 8], [BigUint64Array, 8],
  ];
  for (const [Kind, size] of kinds) {
    assert.strictEqual(handsOver4OrMore(new Kind(1)), size >= 4, Kind.name);
    assert.strictEqual(handsOver4OrMore(new Kind(Math.ceil(4 / size))), true, Kind.name);
    // A view into the middle of a larger buffer counts only its own elements.
    assert.strictEqual(handsOver4OrMore(new Kind(new ArrayBuffer(64), 8, 1)), size >= 4, Kind.name);
  }
});

test('DataViews and Buffer slices hand over exactly their own bytes', () => {
  const buffer = new ArrayBuffer(16);
  assert.strictEqual(handsOver4OrMore(new DataView(buffer, 4, 3)), false);
  assert.strictEqual(handsOver4OrMore(new DataView(buffer, 4, 6)), true);
  assert.strictEqual(handsOver4OrMore(new DataView(buffer, 13)), false);
  assert.strictEqual(handsOver4OrMore(Buffer.alloc(64).subarray(61)), false);
  assert.strictEqual(handsOver4OrMore(Buffer.alloc(64).subarray(60)), true);
  assert.strictEqual(handsOver4OrMore(new Uint8Array(new SharedArrayBuffer(8))), true);
});

test('empty views of every kind are accepted as inputs', () => {
  const empties = [Buffer.alloc(0), new Uint8Array(0), new Float64Array(0), new DataView(new ArrayBuffer(0))];
  for (const empty of empties) {
    assertReachesOperation(() => native.diff(empty, empty));
    assertReachesOperation(() => native.patch(empty, Buffer.alloc(4)));
  }
});

test('inputs shrunk or detached by an options getter are read afresh, never at their old size', async () => {
  // 64 MiB, so that a copy of the old length would run into memory the runtime has given back.
  const kSize = 64 << 20;
  const changes = {
    shrunk: () => {
      const buffer = new ArrayBuffer(kSize, { maxByteLength: kSize });
      return { view: new Uint8Array(buffer), change: () => buffer.resize(0) };
    },
    detached: () => {
      const buffer = new ArrayBuffer(kSize);
      return { view: new Uint8Array(buffer), change: () => structuredClone(buffer, { transfer: [buffer] }) };
    },
  };
  for (const [how, make] of Object.entries(changes)) {
    for (const f of [byName('diff'), byName('patch')]) {
      for (const form of ['sync', 'async']) {
        const { view, change } = make();
        const options = f.name === 'diff'
          ? { get compressionThreads() { change(); return 1; } }
          : { get maxOutputBytes() { change(); return 1; } };
        const where = `${f.name} ${form}, ${how}`;
        if (form === 'sync') {
          assert.doesNotThrow(() => assertReachesOperation(() => f.fn(view, view, options)), where);
        } else {
          const args = await new Promise((resolve) => f.fn(view, view, options, (...received) => resolve(received)));
          assertOperationOutcome(args, where);
        }
        assert.strictEqual(view.length, 0, where);
      }
    }
  }
});
