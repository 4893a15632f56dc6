'use strict';
// Loading the module: the seven functions, in order, without names of their own.
const test = require('node:test');
const assert = require('node:assert');
const { native } = require('./helpers');

test('the native module registers the seven functions in order, each with an empty name', () => {
  assert.deepStrictEqual(Object.keys(native), [
    'diff', 'patch', 'diffStream', 'patchStream', 'diffSingleStream', 'diffWindow', 'patchSingleStream',
  ]);
  for (const [key, fn] of Object.entries(native)) {
    assert.strictEqual(typeof fn, 'function', key);
    assert.strictEqual(fn.name, '', key);
  }
});

test('the package exports the native functions', () => {
  const vorlix = require('../..');
  for (const key of Object.keys(native)) assert.strictEqual(vorlix[key], native[key], key);
});
