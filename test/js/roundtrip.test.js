'use strict';
// Diffs made by every diff function patch back to the new data, in memory and through files, with
// every patcher that reads their format; the header carries a type name only when the payload is
// compressed; the synchronous and the callback forms give the same bytes.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { promisify } = require('node:util');
const { spawnSync } = require('node:child_process');
const vorlix = require('../..');
const { randomBytes } = require('./identity_pairs');  // deterministic, so a failure can be replayed

const kTempName = /\.[0-9a-f]{16}\.vlxtmp$/;
const KiB = 1024;
const MiB = 1024 * KiB;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-roundtrip-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const leftoverTempFiles = (dir) => fs.readdirSync(dir).filter((f) => kTempName.test(f));

// Text-like bytes: compressible, and with few exact repeats of 64 bytes.
function textBytes(size, seed) {
  const words = ['vorlix', 'patch', 'window', 'cover', 'old', 'new', 'bytes', 'diff', 'stream', 'step'];
  const r = randomBytes(size, seed);
  const parts = [];
  let length = 0;
  for (let i = 0; length < size; i++) {
    const word = `${words[r[i % size] % words.length]}${r[(i + 1) % size] % 100} `;
    parts.push(word);
    length += word.length;
  }
  return Buffer.from(parts.join('').slice(0, size), 'latin1');
}

// A copy of data with `count` edits spread over it: changed bytes, short insertions, short deletions.
function scatteredEdits(data, count, seed) {
  const r = randomBytes(count * 8, seed + 1);
  const positions = Array.from({ length: count }, (_, i) => Math.floor(((i + r[i] / 256) * data.length) / count));
  const pieces = [];
  let from = 0;
  positions.forEach((pos, i) => {
    if (pos < from) return;
    pieces.push(data.subarray(from, pos));
    const kind = r[count + i] % 3;
    const n = 1 + (r[2 * count + i] % 16);
    if (kind === 0) {
      pieces.push(randomBytes(n, seed + i));  // changed bytes
      from = Math.min(data.length, pos + n);
    } else if (kind === 1) {
      pieces.push(randomBytes(n, seed + i));  // inserted bytes
      from = pos;
    } else {
      from = Math.min(data.length, pos + n);  // deleted bytes
    }
  });
  pieces.push(data.subarray(from));
  return Buffer.concat(pieces);
}

function withRuns(size, byte, seed) {
  const data = Buffer.alloc(size, byte);
  const r = randomBytes(64, seed);
  for (let i = 0; i < r.length; i++) data[Math.floor((i * size) / r.length) + (r[i] % 32)] = r[i];
  return data;
}

// ---- in memory ----

const kBufferCases = [
  { name: 'empty to empty', make: () => [Buffer.alloc(0), Buffer.alloc(0)] },
  { name: 'empty old', make: () => [Buffer.alloc(0), textBytes(5000, 1)] },
  { name: 'empty new', make: () => [textBytes(5000, 2), Buffer.alloc(0)] },
  { name: 'identical', make: () => { const d = randomBytes(100 * KiB, 3); return [d, Buffer.from(d)]; } },
  { name: 'a few bytes inserted, deleted and changed', make: () => {
    const old = textBytes(20 * KiB, 4);
    const edited = Buffer.concat([old.subarray(0, 100), Buffer.from('++'), old.subarray(100, 7000), old.subarray(7003)]);
    edited[15000] ^= 0xff;
    return [old, edited];
  } },
  { name: 'unrelated random data', make: () => [randomBytes(64 * KiB, 5), randomBytes(64 * KiB, 6)] },
  { name: 'long zero runs', make: () => [withRuns(MiB, 0, 7), withRuns(MiB + 333, 0, 8)] },
  { name: 'repeated blocks', make: () => {
    const block = randomBytes(1000, 9);
    const old = Buffer.concat(Array(100).fill(block));
    const other = randomBytes(1000, 10);
    return [old, Buffer.concat([old.subarray(500, 40500), other, old.subarray(0, 30000), block.subarray(0, 17)])];
  } },
  { name: '1 MiB with scattered edits', make: () => { const d = randomBytes(MiB, 11); return [d, scatteredEdits(d, 200, 11)]; } },
];

test('diff then patch rebuilds the new data; the callback forms give the same bytes', async () => {
  for (const c of kBufferCases) {
    const [oldData, newData] = c.make();
    const diff = vorlix.diff(oldData, newData);
    assert.ok(vorlix.patch(oldData, diff).equals(newData), c.name);
    assert.ok((await promisify(vorlix.diff)(oldData, newData)).equals(diff), `${c.name}: async diff`);
    assert.ok((await promisify(vorlix.patch)(oldData, diff)).equals(newData), `${c.name}: async patch`);
    // Two compression threads change nothing in what the diff reproduces.
    assert.ok(vorlix.patch(oldData, vorlix.diff(oldData, newData, { compressionThreads: 2 })).equals(newData), c.name);
  }
});

test('diff then patch rebuilds 16 MiB and 64 MiB with scattered edits', { skip: !!process.env.VORLIX_SKIP_LARGE_TESTS }, () => {
  for (const size of [16 * MiB, 64 * MiB]) {
    const oldData = randomBytes(size, size);
    const newData = scatteredEdits(oldData, 300, size);
    const diff = vorlix.diff(oldData, newData);
    assert.ok(diff.length < 64 * KiB, `${size}: ${diff.length} bytes of diff`);
    assert.ok(vorlix.patch(oldData, diff, { maxOutputBytes: newData.length }).equals(newData), `${size}`);
  }
});

// ---- through files ----

// Window sizes: the smallest, one below most cases' old size, one above it, and the default.
const kWindowSizes = [64, 4096, 65536, 0];

const kDiffers = [
  { name: 'diffSingleStream', format: 'single', run: (o, n, d, cb) => vorlix.diffSingleStream(o, n, d, ...(cb ? [cb] : [])) },
  { name: 'diffStream', format: 'compressed', run: (o, n, d, cb) => vorlix.diffStream(o, n, d, ...(cb ? [cb] : [])) },
  ...kWindowSizes.map((w) => ({
    name: `diffWindow ${w}`, format: 'single', windowSize: w,
    run: (o, n, d, cb) => vorlix.diffWindow(o, n, d, w, ...(cb ? [cb] : [])),
  })),
];

const kPatchers = { single: ['patchSingleStream', 'patch'], compressed: ['patchStream'] };

// The new data as the patcher rebuilds it, in its synchronous or its callback form.
async function patchedBy(patcher, f, diffPath, out, isAsync) {
  const fn = isAsync ? promisify(vorlix[patcher]) : vorlix[patcher];
  if (patcher === 'patch') return fn(fs.readFileSync(f.oldPath), fs.readFileSync(diffPath));
  assert.strictEqual(await fn(f.oldPath, diffPath, out), out);
  return fs.readFileSync(out);
}

// `similar`: most of the new file is in the old one, so every matcher must find it and the diff
// must stay far below the new file's size.
const kFileCases = [
  { name: 'both empty', make: () => [Buffer.alloc(0), Buffer.alloc(0)] },
  { name: 'empty old', make: () => [Buffer.alloc(0), textBytes(3000, 20)] },
  { name: 'empty new', make: () => [randomBytes(10 * KiB, 21), Buffer.alloc(0)] },
  { name: 'old shorter than 64 bytes', make: () => {
    const old = randomBytes(40, 22);
    return [old, Buffer.concat([randomBytes(2000, 23), old, randomBytes(100, 24)])];
  } },
  { name: 'new shorter than 64 bytes', make: () => { const old = randomBytes(5000, 25); return [old, old.subarray(1000, 1030)]; } },
  { name: 'equal files', similar: true, make: () => { const d = randomBytes(200 * KiB, 26); return [d, Buffer.from(d)]; } },
  { name: 'old size not a multiple of 64, matched at its tail', similar: true, make: () => {
    const old = randomBytes(10000 + 37, 27);
    return [old, Buffer.concat([randomBytes(300, 28), old.subarray(old.length - 5000)])];
  } },
  { name: 'long runs of one byte', similar: true, make: () => [withRuns(300 * KiB, 0xaa, 29), withRuns(280 * KiB + 5, 0xaa, 30)] },
  { name: 'no common 64-byte block', make: () => [randomBytes(100 * KiB, 31), randomBytes(100 * KiB, 32)] },
  { name: 'identical files smaller than the window', similar: true, make: () => { const d = randomBytes(3000, 33); return [d, Buffer.from(d)]; } },
  { name: 'the halves of an old file larger than the window, swapped', similar: true, make: () => {
    const old = randomBytes(96 * KiB + 40, 34);
    const half = old.length >> 1;
    return [old, Buffer.concat([old.subarray(half), old.subarray(0, half)])];
  } },
  // With a 64-byte window the base covers are cut into segments of a few bytes, each searched in a
  // window of its own; that costs seconds per MiB, so the smallest window is left to the smaller cases.
  { name: '3 MiB with scattered edits', similar: true, skipWindows: [64], make: () => {
    const old = randomBytes(3 * MiB + 11, 35);
    return [old, scatteredEdits(old, 150, 35)];
  } },
];

function writeCase(dir, c) {
  const [oldData, newData] = c.make();
  const f = { oldData, newData, oldPath: path.join(dir, 'old'), newPath: path.join(dir, 'new') };
  fs.writeFileSync(f.oldPath, oldData);
  fs.writeFileSync(f.newPath, newData);
  return f;
}

test('every file diff patches back with every patcher of its format; callback forms write the same bytes', async (t) => {
  const dir = tempDir(t);
  for (const c of kFileCases) {
    const f = writeCase(dir, c);
    for (const differ of kDiffers) {
      if (c.skipWindows && c.skipWindows.includes(differ.windowSize)) continue;
      const where = `${c.name}, ${differ.name}`;
      const diffPath = path.join(dir, 'diff');
      assert.strictEqual(differ.run(f.oldPath, f.newPath, diffPath), diffPath, where);
      const diff = fs.readFileSync(diffPath);
      const header = vorlix.info(diff);
      assert.strictEqual(header.format, differ.format, where);
      assert.strictEqual(header.oldDataSize, f.oldData.length, where);
      assert.strictEqual(header.newDataSize, f.newData.length, where);
      if (c.similar) assert.ok(diff.length < f.newData.length / 8 + 1024, `${where}: ${diff.length} bytes of diff`);
      for (const patcher of kPatchers[differ.format]) {
        for (const isAsync of [false, true]) {
          const patched = await patchedBy(patcher, f, diffPath, path.join(dir, 'patched'), isAsync);
          assert.ok(patched.equals(f.newData), `${where} -> ${patcher}${isAsync ? ', callback form' : ''}`);
        }
      }
      const asyncPath = path.join(dir, 'diff.async');
      await promisify(differ.run)(f.oldPath, f.newPath, asyncPath);
      assert.ok(fs.readFileSync(asyncPath).equals(diff), `${where}: callback form`);
      assert.deepStrictEqual(leftoverTempFiles(dir), [], where);
    }
  }
});

test('diffWindow: window size 0 is the 2 MiB default; 1 to 63 are refused before any file is made', (t) => {
  const dir = tempDir(t);
  const f = writeCase(dir, kFileCases.find((c) => c.name === '3 MiB with scattered edits'));
  const diffAt = (windowSize) => {
    const out = path.join(dir, `diff.${windowSize}`);
    vorlix.diffWindow(f.oldPath, f.newPath, out, windowSize);
    return fs.readFileSync(out);
  };
  assert.ok(diffAt(0).equals(diffAt(2097152)));
  // Window sizes that are no power of two, and the largest the module takes, work as well.
  for (const windowSize of [1000, 100000, Number.MAX_SAFE_INTEGER]) {
    assert.ok(vorlix.patch(f.oldData, diffAt(windowSize)).equals(f.newData), `${windowSize}`);
  }

  const target = path.join(dir, 'refused');
  const before = fs.readdirSync(dir).sort();
  for (const windowSize of [1, 2, 32, 63]) {
    const message = 'windowSize must be 0 (the default) or at least 64.';
    assert.throws(() => vorlix.diffWindow(f.oldPath, f.newPath, target, windowSize), { message }, `${windowSize}`);
    assert.throws(() => vorlix.diffWindow(f.oldPath, f.newPath, target, { windowSize }), { message }, `${windowSize}`);
  }
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), before);
});

// The header and the layout behind it: magic, "&", type name, a 0 byte, packed sizes, payload.
function assertStoredLayout(diff, where) {
  const header = vorlix.info(diff);
  assert.strictEqual(header.compressType, '', where);
  assert.strictEqual(header.compressedSize, 0, where);
  assert.strictEqual(diff.toString('latin1', 0, 10), 'MORDUSF20&', where);
  assert.strictEqual(diff[10], 0, where);
  assert.strictEqual(diff.length, header.headerSize + header.uncompressedSize, where);
}

test('a stored payload drops the type name from a single compressed diff; a compressed one keeps "lzma2"', (t) => {
  const dir = tempDir(t);
  const oldData = randomBytes(100 * KiB, 40);
  const kinds = {
    // Larger than one 64 KiB move of the file form, so the payload is moved down in several pieces.
    incompressible: randomBytes(200 * KiB + 3, 41),
    compressible: textBytes(200 * KiB, 42),
  };
  const oldPath = path.join(dir, 'old');
  fs.writeFileSync(oldPath, oldData);
  for (const [kind, newData] of Object.entries(kinds)) {
    const newPath = path.join(dir, `new.${kind}`);
    fs.writeFileSync(newPath, newData);
    const fromFiles = (fn, ...extra) => {
      const out = path.join(dir, `diff.${kind}`);
      fn(oldPath, newPath, out, ...extra);
      return fs.readFileSync(out);
    };
    const singleDiffs = {
      diff: vorlix.diff(oldData, newData),
      diffSingleStream: fromFiles(vorlix.diffSingleStream),
      diffWindow: fromFiles(vorlix.diffWindow, 4096),
    };
    for (const [name, diff] of Object.entries(singleDiffs)) {
      const where = `${kind}, ${name}`;
      if (kind === 'incompressible') {
        assertStoredLayout(diff, where);
        // With the name put back the diff is the one the writer made, and it patches the same.
        const named = Buffer.concat([diff.subarray(0, 10), Buffer.from('lzma2'), diff.subarray(10)]);
        assert.ok(vorlix.patch(oldData, named).equals(newData), where);
      } else {
        const header = vorlix.info(diff);
        assert.strictEqual(header.compressType, 'lzma2', where);
        assert.ok(header.compressedSize > 0, where);
        assert.ok(diff.length < newData.length / 2, where);
      }
      assert.ok(vorlix.patch(oldData, diff).equals(newData), where);
    }
    // The compressed diff keeps the name even when every section is stored.
    assert.strictEqual(vorlix.info(fromFiles(vorlix.diffStream)).compressType, 'lzma2', kind);
  }
});

test('two compression threads give diffs that patch back, in every diff function', async (t) => {
  const dir = tempDir(t);
  const f = writeCase(dir, kFileCases.find((c) => c.name === '3 MiB with scattered edits'));
  const options = { compressionThreads: 2 };
  const out = path.join(dir, 'diff');
  const patched = path.join(dir, 'patched');
  assert.ok(vorlix.patch(f.oldData, vorlix.diff(f.oldData, f.newData, options)).equals(f.newData));
  vorlix.diffSingleStream(f.oldPath, f.newPath, out, options);
  assert.ok(vorlix.patch(f.oldData, fs.readFileSync(out)).equals(f.newData));
  await vorlix.promises.diffWindow(f.oldPath, f.newPath, out, 65536, options);
  assert.ok(vorlix.patch(f.oldData, fs.readFileSync(out)).equals(f.newData));
  vorlix.diffStream(f.oldPath, f.newPath, out, options);
  vorlix.patchStream(f.oldPath, out, patched);
  assert.ok(fs.readFileSync(patched).equals(f.newData));
});

// Old data, and new data with about 9 MiB of novel, compressible bytes in the middle: a payload of
// two or three compression blocks for 2 to 8 threads.
function novelPayloadCase() {
  const oldData = randomBytes(1 * MiB, 60);
  const unit = randomBytes(64 * KiB, 61);
  const novel = Array.from({ length: 144 }, (_, i) => {
    const u = Buffer.from(unit);
    for (let k = 0; k < 16; k++) u[(k * 4096 + i * 7) % u.length] ^= (i + k) | 1;
    return u;
  });
  return [oldData, Buffer.concat([oldData.subarray(0, 500000), ...novel, oldData.subarray(500000)])];
}

// The LZMA2 payload of a single compressed diff, without its property byte, decoded by xz.
function xzDecodedPayloadLength(diff, dir) {
  const header = vorlix.info(diff);
  const file = path.join(dir, 'payload.lzma2');
  fs.writeFileSync(file, diff.subarray(header.headerSize + 1, header.headerSize + header.compressedSize));
  const r = spawnSync('xz', ['--format=raw', '--lzma2=dict=8MiB', '-dc', file], { maxBuffer: 64 * MiB });
  assert.strictEqual(r.status, 0, String(r.stderr));
  return { decoded: r.stdout.length, expected: header.uncompressedSize };
}

test('several threads compress in blocks: every patcher of the format rebuilds the new data, xz reads the payload',
  { skip: !!process.env.VORLIX_SKIP_LARGE_TESTS }, async (t) => {
    const dir = tempDir(t);
    const f = writeCase(dir, { make: novelPayloadCase });
    const out = path.join(dir, 'diff');
    const patched = path.join(dir, 'patched');
    const isXz = spawnSync('xz', ['--version']).status === 0;
    const oneThread = vorlix.diff(f.oldData, f.newData);
    for (const threads of [2, 3, 8].filter((n) => n <= os.cpus().length)) {
      const where = `${threads} threads`;
      const singleDiffs = {
        diff: await vorlix.promises.diff(f.oldData, f.newData, { threads }),
        diffSingleStream: (vorlix.diffSingleStream(f.oldPath, f.newPath, out, { threads }), fs.readFileSync(out)),
        diffWindow: (vorlix.diffWindow(f.oldPath, f.newPath, out, { threads }), fs.readFileSync(out)),
      };
      assert.ok(!singleDiffs.diff.equals(oneThread), `${where}: blocks`);
      for (const [name, diff] of Object.entries(singleDiffs)) {
        assert.ok(vorlix.patch(f.oldData, diff).equals(f.newData), `${where}, ${name}: patch`);
        fs.writeFileSync(out, diff);
        vorlix.patchSingleStream(f.oldPath, out, patched);
        assert.ok(fs.readFileSync(patched).equals(f.newData), `${where}, ${name}: patchSingleStream`);
        if (!isXz) continue;
        const { decoded, expected } = xzDecodedPayloadLength(diff, dir);
        assert.strictEqual(decoded, expected, `${where}, ${name}: xz`);
      }
      await vorlix.promises.diffStream(f.oldPath, f.newPath, out, { threads, compressionThreads: 2 });
      await vorlix.promises.patchStream(f.oldPath, out, patched);
      assert.ok(fs.readFileSync(patched).equals(f.newData), `${where}, diffStream: patchStream`);
    }
  });

// ---- real diffs the patchers must refuse ----

// An old file, its new version, and the diffs of both formats made from them.
function diffFixture(dir) {
  const oldData = textBytes(60 * KiB, 50);
  // Scattered edits and a long insertion of new text, so that the payloads are compressed.
  const edited = scatteredEdits(oldData, 40, 50);
  const newData = Buffer.concat([edited.subarray(0, 30000), textBytes(30 * KiB, 51), edited.subarray(30000)]);
  const f = { oldData, newData, oldPath: path.join(dir, 'old'), newPath: path.join(dir, 'new') };
  fs.writeFileSync(f.oldPath, oldData);
  fs.writeFileSync(f.newPath, newData);
  vorlix.diffSingleStream(f.oldPath, f.newPath, path.join(dir, 'single'));
  vorlix.diffStream(f.oldPath, f.newPath, path.join(dir, 'compressed'));
  f.single = fs.readFileSync(path.join(dir, 'single'));
  f.compressed = fs.readFileSync(path.join(dir, 'compressed'));
  return f;
}

// Runs a patcher on diff bytes and returns its output, or the Error it threw; a file patcher that
// fails must leave the existing target as it was and no temporary file.
function patchWith(dir, f, patcher, diff, options = {}) {
  if (patcher === 'patch') {
    try {
      return vorlix.patch(f.oldData, diff, options);
    } catch (error) {
      return error;
    }
  }
  const diffPath = path.join(dir, 'diff.under.test');
  const target = path.join(dir, 'target');
  fs.writeFileSync(diffPath, diff);
  fs.writeFileSync(target, 'previous target');
  try {
    vorlix[patcher](f.oldPath, diffPath, target, options);
    return fs.readFileSync(target);
  } catch (error) {
    assert.strictEqual(fs.readFileSync(target, 'utf8'), 'previous target', patcher);
    assert.deepStrictEqual(leftoverTempFiles(dir), [], patcher);
    return error;
  }
}

test('truncated diffs are refused by every patcher with its message', (t) => {
  const dir = tempDir(t);
  const f = diffFixture(dir);
  const singleHeader = vorlix.info(f.single);
  const compressedHeader = vorlix.info(f.compressed);
  assert.ok(singleHeader.compressedSize > 0 && compressedHeader.format === 'compressed');
  const cut = (diff, length) => diff.subarray(0, length);
  const single = {
    header: cut(f.single, singleHeader.headerSize - 1),
    payload: cut(f.single, (singleHeader.headerSize + f.single.length) >> 1),
    'last byte': cut(f.single, f.single.length - 1),
  };
  const compressed = {
    header: cut(f.compressed, compressedHeader.headerSize - 1),
    payload: cut(f.compressed, (compressedHeader.headerSize + f.compressed.length) >> 1),
    'last byte': cut(f.compressed, f.compressed.length - 1),
  };
  const kHeaderMem = 'getSingleCompressedDiffInfo_mem() failed, invalid diff data!';
  const cases = [
    ['patch', single.header, kHeaderMem],
    ['patch', single.payload, 'patch_single_stream_mem() failed!'],
    ['patch', single['last byte'], 'patch_single_stream_mem() failed!'],
    ...Object.values(single).map((diff) => ['patchSingleStream', diff, 'patch_single_stream() failed!']),
    ['patchStream', compressed.header, 'getCompressedDiffInfo() failed, invalid diff data!'],
    ['patchStream', compressed.payload, 'patch_decompress() failed!'],
    ['patchStream', compressed['last byte'], 'patch_decompress() failed!'],
  ];
  for (const [patcher, diff, message] of cases) {
    const result = patchWith(dir, f, patcher, diff);
    assert.ok(result instanceof Error, `${patcher}, ${diff.length} bytes: no error`);
    assert.strictEqual(result.message, message, `${patcher}, ${diff.length} bytes`);
  }
});

// patchWith, and the stream patch of the same diff bytes.
async function patchWithAny(dir, f, patcher, diff, options) {
  if (patcher !== 'createPatchStream') return patchWith(dir, f, patcher, diff, options);
  const target = path.join(dir, 'target');
  fs.writeFileSync(target, 'previous target');
  try {
    await pipeline([diff], vorlix.createPatchStream(f.oldPath, target, options));
    return fs.readFileSync(target);
  } catch (error) {
    assert.strictEqual(fs.readFileSync(target, 'utf8'), 'previous target', patcher);
    assert.deepStrictEqual(leftoverTempFiles(dir), [], patcher);
    return error;
  }
}

test('maxWorkingMemoryBytes bounds the declared step memory inclusively; patchStream does not consult it', async (t) => {
  const dir = tempDir(t);
  const f = diffFixture(dir);
  // Random new bytes do not compress: that diff's payload is stored.
  const storedNew = Buffer.concat([f.oldData.subarray(0, 20000), randomBytes(40 * KiB, 52)]);
  const stored = vorlix.diff(f.oldData, storedNew);
  const payloads = [['compressed', f.single, f.newData], ['stored', stored, storedNew]];
  const kOutput = ['declared new data size exceeds maxOutputBytes limit.', 'ERR_VORLIX_OUTPUT_LIMIT', 'output_limit'];
  const kStepMemory = ['declared stepMemSize exceeds maxWorkingMemoryBytes limit.', 'ERR_VORLIX_MEMORY_LIMIT',
    'step_memory_limit'];
  const cases = [];
  for (const [payload, diff, newData] of payloads) {
    const header = vorlix.info(diff);
    assert.strictEqual(header.compressedSize === 0, payload === 'stored', payload);
    const stepMemSize = header.stepMemSize;
    assert.ok(stepMemSize > 0 && stepMemSize <= 262144, payload);
    for (const patcher of ['patch', 'patchSingleStream', 'createPatchStream']) {
      cases.push(
        [patcher, payload, diff, newData, { maxWorkingMemoryBytes: stepMemSize }, null],
        [patcher, payload, diff, newData, { maxWorkingMemoryBytes: stepMemSize - 1 }, kStepMemory],
        [patcher, payload, diff, newData, { maxOutputBytes: newData.length, maxWorkingMemoryBytes: stepMemSize }, null],
        // The output limit is checked first.
        [patcher, payload, diff, newData, { maxOutputBytes: newData.length - 1, maxWorkingMemoryBytes: 1 }, kOutput],
      );
    }
  }
  cases.push(
    ['patchStream', 'compressed', f.compressed, f.newData, { maxWorkingMemoryBytes: 1 }, null],
    ['patchStream', 'compressed', f.compressed, f.newData, { maxOutputBytes: f.newData.length - 1 }, kOutput],
  );
  for (const [patcher, payload, diff, newData, options, refusal] of cases) {
    const where = `${patcher}, ${payload} payload, ${JSON.stringify(options)}`;
    const result = await patchWithAny(dir, f, patcher, diff, options);
    if (refusal === null) {
      assert.ok(Buffer.isBuffer(result) && result.equals(newData), `${where}: ${result.message}`);
    } else {
      assert.ok(result instanceof Error, `${where}: no error`);
      assert.deepStrictEqual([result.message, result.code, result.reason], refusal, where);
    }
  }
});
