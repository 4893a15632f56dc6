'use strict';
// The glibc the prebuilt modules are made for, as the install script and the loader compare this
// machine's with it: numerically, part by part, so that 2.4 is older than 2.31.
const test = require('node:test');
const assert = require('node:assert');
const { kGlibcFloor, compareGlibc, glibcShortfall } = require('../../lib/prebuilt');

test('a glibc older than the prebuilt modules are made for is named; the same, a newer one or none is not', () => {
  assert.strictEqual(kGlibcFloor, '2.31');
  const kOrders = [['2.4', '2.31', -1], ['2.31', '2.31', 0], ['2.31.1', '2.31', 1], ['3.0', '2.41', 1], ['2.28', '2.3', 1]];
  for (const [a, b, order] of kOrders) {
    assert.strictEqual(compareGlibc(a, b), order, `${a} vs ${b}`);
    assert.strictEqual(compareGlibc(b, a), 0 - order, `${b} vs ${a}`);
  }
  assert.strictEqual(glibcShortfall('2.28'), 'it is made for glibc 2.31 or newer, and this machine has glibc 2.28');
  assert.strictEqual(glibcShortfall('2.9'), 'it is made for glibc 2.31 or newer, and this machine has glibc 2.9');
  for (const version of ['2.31', '2.36', '2.41', null]) assert.strictEqual(glibcShortfall(version), null, String(version));
});
