'use strict';
const test = require('node:test');
const assert = require('node:assert');

test('the native module loads', () => {
  const vorlix = require('../..');
  assert.strictEqual(typeof vorlix, 'object');
});
