'use strict';
// The include structure of the C++ sources (scripts/check-includes.js): the module includes only
// the engine's public headers, no include runs back up, and each format's magic has one home.
const test = require('node:test');
const assert = require('node:assert');
const { check } = require('../../scripts/check-includes');

test('src/ includes only public engine headers, includes form no cycle, each magic is written once', () => {
  assert.deepStrictEqual(check(), []);
});
