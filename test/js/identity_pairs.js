'use strict';
// The pairs of the byte-identity test and the diffs it compares: deterministic inputs, built here
// so that the expected digests in fixtures/identity_digests.json can be remade by
// scripts/identity-digests.js with any build of the module. The pairs reach the paths whose speed
// work must not change a byte: the in-memory search (pair table above 2 MiB of old data, novel
// regions, long links on one diagonal), the digest matcher and the windows.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const KiB = 1024;
const MiB = 1024 * KiB;

// Deterministic pseudo-random bytes (xorshift32).
function randomBytes(size, seed) {
  const words = new Uint32Array(Math.ceil(size / 4));
  let x = (seed * 2654435761) >>> 0 || 1;
  for (let i = 0; i < words.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    words[i] = x >>> 0;
  }
  return Buffer.from(words.buffer, 0, size);
}

// Compressible text of a small vocabulary.
function textBytes(size, seed) {
  const words = ['cover', 'window', 'stream', 'delta', 'block', 'old', 'new', 'step', 'bytes', '\n'];
  const r = randomBytes(size, seed);
  const parts = [];
  let length = 0;
  for (let i = 0; length < size; i++) {
    const word = `${words[r[i % size] % words.length]}${r[(i + 7) % size] % 50} `;
    parts.push(word);
    length += word.length;
  }
  return Buffer.from(parts.join('').slice(0, size), 'latin1');
}

// data with an edit every `every` bytes: a changed byte, a short insertion or a short deletion.
function editEvery(data, every, seed) {
  const r = randomBytes(data.length / every + 16, seed);
  const pieces = [];
  let from = 0;
  for (let i = 0, pos = every; pos < data.length; i++, pos += every + (r[i] % 64)) {
    pieces.push(data.subarray(from, pos));
    const kind = r[i] % 3;
    if (kind === 0) pieces.push(Buffer.from([data[pos] ^ 0x5a]));
    if (kind === 1) pieces.push(data.subarray(pos, pos + 1), randomBytes(1 + (r[i] % 12), seed + i));
    from = kind === 2 ? pos + 1 + (r[i] % 9) : pos + 1;
  }
  pieces.push(data.subarray(Math.min(from, data.length)));
  return Buffer.concat(pieces);
}

// Blocks of data in another order, some of them changed: matches that jump around the old data.
function movedBlocks(data, blockSize, seed) {
  const count = Math.floor(data.length / blockSize);
  const r = randomBytes(count * 4, seed);
  const order = Array.from({ length: count }, (_, i) => i).sort((a, b) => r.readUInt32LE(a * 4) - r.readUInt32LE(b * 4));
  return Buffer.concat(order.map((k) => {
    const block = Buffer.from(data.subarray(k * blockSize, (k + 1) * blockSize));
    if (k % 3 === 0) block[k % blockSize] ^= 1;
    return block;
  }));
}

// Runs on one diagonal whose bytes differ from the old ones by a constant: linking reaches over
// them without growing the cover.
function shiftedRuns(data, seed) {
  const out = Buffer.from(data);
  const r = randomBytes(4096, seed);
  for (let i = 0, pos = 4000; pos + 2000 < out.length; i++, pos += 3000 + r[i % 4096] * 8) {
    for (let k = 0; k < 300 + r[(i + 1) % 4096]; k++) out[pos + k] = (out[pos + k] + 1) & 255;
  }
  return out;
}

const kIdentityPairs = [
  { name: 'empty old', make: () => [Buffer.alloc(0), textBytes(5000, 1)] },
  { name: 'identical text', make: () => { const t = textBytes(100 * KiB, 2); return [t, Buffer.from(t)]; } },
  { name: 'text with edits', make: () => { const t = textBytes(400 * KiB, 3); return [t, editEvery(t, 2000, 4)]; } },
  {
    name: '3 MiB binary, edits and moved blocks',
    make: () => { const b = randomBytes(3 * MiB, 5); return [b, editEvery(movedBlocks(b, 40 * KiB, 6), 50 * KiB, 7)]; },
  },
  {
    name: 'mostly novel',
    make: () => {
      const old = Buffer.concat([randomBytes(1 * MiB, 8), textBytes(256 * KiB, 9)]);
      const novel = Buffer.concat([textBytes(300 * KiB, 10), randomBytes(200 * KiB, 11)]);
      return [old, Buffer.concat([novel.subarray(0, 250 * KiB), old.subarray(MiB, MiB + 64 * KiB), novel.subarray(250 * KiB)])];
    },
  },
  { name: 'runs shifted on the diagonal', make: () => { const b = randomBytes(2560 * KiB, 12); return [b, shiftedRuns(b, 13)]; } },
  {
    name: 'zero runs and repeats',
    make: () => {
      const unit = Buffer.concat([randomBytes(3000, 14), Buffer.alloc(5000), textBytes(2000, 15)]);
      const old = Buffer.concat(Array.from({ length: 60 }, (_, i) => (i % 7 === 0 ? randomBytes(1000, i) : unit)));
      return [old, editEvery(Buffer.concat([old.subarray(100000), old.subarray(0, 100000)]), 7000, 16)];
    },
  },
];

const kDiffFunctions = ['diff', 'diffSingleStream', 'diffStream', 'diffWindow'];

// The diff of one function with options; file functions work in dir.
function makeDiff(vorlix, fn, oldData, newData, dir, options) {
  if (fn === 'diff') return vorlix.diff(oldData, newData, options);
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  const out = path.join(dir, 'out.diff');
  fs.writeFileSync(oldPath, oldData);
  fs.writeFileSync(newPath, newData);
  // Windows of 64 KiB: many of them, with big covers in some.
  if (fn === 'diffWindow') vorlix.diffWindow(oldPath, newPath, out, 64 * KiB, options);
  else vorlix[fn](oldPath, newPath, out, options);
  return fs.readFileSync(out);
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// { "pair / function": sha256 of the diff } for every pair and diff function.
function diffDigests(vorlix, dir, options = {}) {
  const digests = {};
  for (const pair of kIdentityPairs) {
    const [oldData, newData] = pair.make();
    for (const fn of kDiffFunctions) digests[`${pair.name} / ${fn}`] = sha256(makeDiff(vorlix, fn, oldData, newData, dir, options));
  }
  return digests;
}

const kDigestsFile = path.join(__dirname, 'fixtures', 'identity_digests.json');

module.exports = { kIdentityPairs, kDiffFunctions, makeDiff, diffDigests, kDigestsFile, randomBytes };
