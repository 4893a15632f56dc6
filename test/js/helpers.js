'use strict';
// Shared fixtures of the JavaScript tests: the native module, the functions of the shared argument
// frame (the seven and patchFile) with valid fixed arguments and their TypeErrors, and assertions
// on how a call ended.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The module as the package loads it: in a clone the source build, or with PREBUILDS_ONLY=1 the
// prebuilt module (npm run test:install runs these tests both ways).
const native = require('../../lib/native');

// What the native operations report for the fixtures' inputs: `patch` finds no diff header in a
// few zero bytes, the file functions find no old file at a missing path, `diffWindow` refuses
// window sizes 1 to 63 before it opens anything (`diff` succeeds).
const kOperationMessages = new Set([
  'windowSize must be 0 (the default) or at least 64.',
  'getSingleCompressedDiffInfo_mem() failed, invalid diff data!',
  'open old file failed.',
]);
const isOperationMessage = (message) => kOperationMessages.has(message);

const kMaxSafe = Number.MAX_SAFE_INTEGER;
const missing = (name) => path.join(os.tmpdir(), 'vorlix-js-test-missing', name);

const kDiffFilesError = 'Invalid arguments: expected (oldPath, newPath, outDiffPath).';
const kPatchFilesError = 'Invalid arguments: expected (oldPath, diffPath, outNewPath).';

const kDiffPathNames = ['oldPath', 'newPath', 'outDiffPath'];
const kPatchPathNames = ['oldPath', 'diffPath', 'outNewPath'];

// `fixed()` makes fresh valid fixed arguments, `argumentNames` names them as the errors do;
// `options` tells which parser reads the options.
const kFunctions = [
  { name: 'diff', fixed: () => [Buffer.from('old'), Buffer.from('new')], options: 'diff',
    argumentsError: 'Invalid arguments: expected Buffer or TypedArray.', argumentNames: ['oldData', 'newData'] },
  { name: 'patch', fixed: () => [Buffer.from('old'), Buffer.alloc(4)], options: 'patch',
    argumentsError: 'Invalid arguments: expected Buffer or TypedArray (old, diff).',
    argumentNames: ['oldData', 'diffData'] },
  { name: 'diffStream', fixed: () => [missing('old'), missing('new'), missing('out.diff')], options: 'diff',
    argumentsError: kDiffFilesError, argumentNames: kDiffPathNames },
  { name: 'patchStream', fixed: () => [missing('old'), missing('diff'), missing('out.new')], options: 'patch',
    argumentsError: kPatchFilesError, argumentNames: kPatchPathNames },
  { name: 'diffSingleStream', fixed: () => [missing('old'), missing('new'), missing('out.diff')], options: 'diff',
    argumentsError: kDiffFilesError, argumentNames: kDiffPathNames },
  { name: 'diffWindow', fixed: () => [missing('old'), missing('new'), missing('out.diff')], options: 'diff',
    argumentsError: 'Invalid arguments: expected (oldPath, newPath, outDiffPath[, windowSize][, cb]).',
    argumentNames: kDiffPathNames },
  { name: 'patchSingleStream', fixed: () => [missing('old'), missing('diff'), missing('out.new')], options: 'patch',
    argumentsError: kPatchFilesError, argumentNames: kPatchPathNames },
  { name: 'patchFile', fixed: () => [missing('old'), missing('diff'), missing('out.new')], options: 'patch',
    argumentsError: kPatchFilesError, argumentNames: kPatchPathNames },
];
for (const f of kFunctions) f.fn = native[f.name];
const byName = (name) => kFunctions.find((f) => f.name === name);

function describeValue(value) {
  if (typeof value === 'function') return 'a function';
  if (typeof value === 'bigint') return `${value}n`;
  if (typeof value === 'symbol' || value === undefined) return String(value);
  if (value instanceof ArrayBuffer) return 'an ArrayBuffer';
  if (Buffer.isBuffer(value)) return 'a Buffer';
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

// A TypeError with its message and, when given, its properties (code, argument).
function assertTypeError(call, message, properties = {}) {
  assert.throws(call, (e) => {
    assert.strictEqual(e.constructor, TypeError);
    assert.strictEqual(e.message, message);
    for (const [key, value] of Object.entries(properties)) assert.strictEqual(e[key], value, key);
    return true;
  });
}

const isResult = (value) => Buffer.isBuffer(value) || typeof value === 'string';

// What an operation's Error may carry besides its message: always a code, and the details of a
// failed system call where there is one.
const kFailureProperties = new Set(['message', 'stack', 'code', 'errno', 'syscall', 'path', 'dest', 'systemMessage',
  'reason', 'patchWith']);

// A failure of the native operation: a plain Error with the operation's message and its code.
function assertOperationError(error, where) {
  assert.strictEqual(error.constructor, Error, where);
  assert.ok(isOperationMessage(error.message), `${where}: ${error.message}`);
  assert.match(error.code, /^(E[A-Z]+|ERR_VORLIX_[A-Z_]+)$/, where);
  for (const key of Object.getOwnPropertyNames(error)) assert.ok(kFailureProperties.has(key), `${where}: ${key}`);
}

// The call got past argument handling and ran its native operation on the JavaScript thread: it
// returned the operation's result or threw the operation's Error.
function assertReachesOperation(call) {
  let result;
  try {
    result = call();
  } catch (error) {
    assertOperationError(error, 'thrown');
    return;
  }
  assert.ok(isResult(result), `returned ${describeValue(result)}`);
}

// The arguments a callback received from an operation: (null, result) or one Error.
function assertOperationOutcome(args, where) {
  if (args[0] === null) {
    assert.strictEqual(args.length, 2, where);
    assert.ok(isResult(args[1]), where);
    return;
  }
  assert.strictEqual(args.length, 1, where);
  assertOperationError(args[0], where);
}

// A callback that counts its calls.
function countingCallback() {
  const calls = [];
  function callback(...args) {
    calls.push({ receiver: this, args });
  }
  return { callback, calls };
}

// Waits until `calls` holds `expected` calls, however long the queued work takes on a busy machine,
// then a little longer, and asserts that no more came.
async function callsSettled(calls, expected) {
  while (calls.length < expected) await new Promise((resolve) => setTimeout(resolve, 10));
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.strictEqual(calls.length, expected);
}

// The files a process holds open in dir, as /proc shows them (none without /proc): a file
// function's temporary output shows up there, also an unnamed one ("dir/#123 (deleted)").
function openFilesIn(pid, dir) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      } catch {
        return '';
      }
    }).filter((link) => link.startsWith(`${dir}/`));
  } catch {
    return [];
  }
}

module.exports = {
  native, kFunctions, byName, isOperationMessage, kMaxSafe, missing, describeValue,
  assertTypeError, assertReachesOperation, assertOperationOutcome, countingCallback, callsSettled, openFilesIn,
};
