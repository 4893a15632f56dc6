'use strict';
// Loading the module: the seven functions, in order, without names of their own; the CommonJS and
// ESM entry points of the package.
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

test('the ESM entry points export by name exactly what the CommonJS ones export, and it as default', async () => {
  for (const name of ['vorlix', 'vorlix/promises']) {
    const cjs = require(name);
    const esm = await import(name);
    assert.strictEqual(esm.default, cjs, name);
    const named = Object.keys(esm).filter((key) => key !== 'default').sort();
    assert.deepStrictEqual(named, Object.keys(cjs).sort(), name);
    for (const key of named) assert.strictEqual(esm[key], cjs[key], `${name}: ${key}`);
  }
});
