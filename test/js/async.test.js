'use strict';
// The callback forms: the call returns undefined at once, and the callback runs exactly once, later,
// with an undefined receiver and either (null, result) or a single Error argument.
const test = require('node:test');
const assert = require('node:assert');
const { kFunctions, assertOperationOutcome, countingCallback, callsSettled } = require('./helpers');

const kForms = {
  'callback after the fixed arguments': (f, cb) => [...f.fixed(), cb],
  'callback after options': (f, cb) => [...f.fixed(), {}, cb],
  'callback followed by ignored extras': (f, cb) => [...f.fixed(), {}, cb, 'extra', 5],
};

test('every function with a callback returns undefined and calls back once with the operation\'s outcome', async () => {
  const started = [];
  for (const [form, args] of Object.entries(kForms)) {
    for (const f of kFunctions) {
      const where = `${f.name}, ${form}`;
      const { callback, calls } = countingCallback();
      assert.strictEqual(f.fn(...args(f, callback)), undefined, where);
      assert.strictEqual(calls.length, 0, `${where}: called before returning`);
      started.push({ where, calls });
    }
  }
  for (const { where, calls } of started) {
    await callsSettled(calls, 1);
    const [{ receiver, args: received }] = calls;
    assert.strictEqual(receiver, undefined, where);
    assertOperationOutcome(received, where);
  }
});

test('diffWindow with a window size and a callback runs asynchronously', async () => {
  const f = kFunctions.find((g) => g.name === 'diffWindow');
  const { callback, calls } = countingCallback();
  assert.strictEqual(f.fn(...f.fixed(), 1024, callback), undefined);
  assert.strictEqual(f.fn(...f.fixed(), 0, { windowSize: 4096 }, callback), undefined);
  await callsSettled(calls, 2);
  for (const call of calls) assertOperationOutcome(call.args, 'diffWindow');
});

test('many calls in flight at once each call back exactly once', async () => {
  const kRounds = 40;
  const pending = [];
  const counts = new Map();
  for (let round = 0; round < kRounds; round++) {
    for (const f of kFunctions) {
      const key = `${f.name} ${round}`;
      counts.set(key, 0);
      pending.push(new Promise((resolve) => {
        f.fn(...f.fixed(), (...args) => {
          counts.set(key, counts.get(key) + 1);
          resolve(args);
        });
      }));
    }
  }
  const outcomes = await Promise.all(pending);
  await new Promise((resolve) => setTimeout(resolve, 100));  // for any second callback
  for (const args of outcomes) assertOperationOutcome(args, 'in flight');
  for (const [key, count] of counts) assert.strictEqual(count, 1, key);
});
