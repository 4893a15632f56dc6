'use strict';
// Byte identity: with one thread every diff function makes exactly the diff of the reference build
// recorded in fixtures/identity_digests.json (scripts/identity-digests.js remakes it when diff bytes
// change on purpose). With several threads the matching runs in parallel but finds the same covers,
// so a payload of one compression block (all of these) gives the same bytes too.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vorlix = require('../..');
const { diffDigests, kDigestsFile } = require('./identity_pairs');

const expected = JSON.parse(fs.readFileSync(kDigestsFile, 'utf8'));

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-identity-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('one thread makes the reference diffs, byte for byte, in every diff function', (t) => {
  const dir = tempDir(t);
  assert.deepStrictEqual(diffDigests(vorlix, dir), expected);
  assert.deepStrictEqual(diffDigests(vorlix, dir, { threads: 1, compressionThreads: 1 }), expected);
});

test('several threads find the same covers: payloads of one block give the same bytes', (t) => {
  const dir = tempDir(t);
  const threads = Math.min(8, os.cpus().length);
  assert.deepStrictEqual(diffDigests(vorlix, dir, { threads, compressionThreads: 2 }), expected);
});
