#!/usr/bin/env node
'use strict';
// Memory and throughput of the file functions on a generated pair of large files.
//
//   node bench/memory.js [--size MiB] [--keep] [--only fn,fn]
//
// Generates OLD (pseudo-random, deterministic) and NEW (OLD with a change in every MiB, an
// insertion every 8 MiB and a deletion every 16 MiB) of --size MiB (default 1024) in bench/data/,
// then runs each function in a process of its own under GNU time and prints its time, MB/s of new
// data and peak RSS beyond the baseline of a Node process that has loaded the module, beside the
// budget each function is held to. The patch rows also set the patcher's speed through the diff's
// LZMA2 payload beside the speed of decoding that payload alone with xz (the same decoder).
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseDiffHeader, kMaxHeaderSize } = require('../lib/diff_header');

const kMiB = 1024 * 1024;
const here = __dirname;

function parseArgs(argv) {
  const opts = { sizeMiB: 1024, keep: false, only: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--size') opts.sizeMiB = Number(argv[++i]);
    else if (argv[i] === '--keep') opts.keep = true;
    else if (argv[i] === '--only') opts.only = new Set(argv[++i].split(','));
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return opts;
}

// A deterministic stream of pseudo-random bytes: AES-128-CTR over zeros.
function randomSource(seed) {
  const key = crypto.createHash('sha256').update(seed).digest().subarray(0, 16);
  const cipher = crypto.createCipheriv('aes-128-ctr', key, Buffer.alloc(16));
  return (n) => cipher.update(Buffer.alloc(n));
}

function generatePair(oldPath, newPath, sizeMiB) {
  const oldOut = fs.openSync(oldPath, 'w');
  const newOut = fs.openSync(newPath, 'w');
  const bytes = randomSource('vorlix-bench-old');
  const edits = randomSource('vorlix-bench-edits');
  try {
    for (let i = 0; i < sizeMiB; i++) {
      const chunk = bytes(kMiB);
      fs.writeSync(oldOut, chunk);
      const changed = Buffer.from(chunk);
      const e = edits(64);
      for (let k = 0; k < 16; k++) changed[e.readUInt32LE(k * 4) % kMiB] ^= 0x5a;
      if (i % 16 === 15) {
        fs.writeSync(newOut, changed.subarray(0, kMiB / 2));
        fs.writeSync(newOut, changed.subarray(kMiB / 2 + 200));
      } else {
        fs.writeSync(newOut, changed);
      }
      if (i % 8 === 7) fs.writeSync(newOut, edits(100));
    }
  } finally {
    fs.closeSync(oldOut);
    fs.closeSync(newOut);
  }
}

function measure(argv) {
  const r = spawnSync('/usr/bin/time', ['-f', '%e %M', ...argv], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${argv.join(' ')} failed: ${r.stderr.trim()}`);
  const [seconds, kb] = r.stderr.trim().split('\n').pop().split(' ').map(Number);
  return { seconds, peak: kb * 1024 };
}

const op = (...args) => ['node', path.join(here, 'vorlix_op.js'), ...args];

// Decodes the LZMA2 payload of a single compressed diff, or the largest compressed section of a
// compressed diff, with xz; returns { seconds, plainBytes } or null when nothing is compressed.
function decodePayloadAlone(diffPath, work) {
  const diff = fs.readFileSync(diffPath);
  const h = parseDiffHeader(diff.subarray(0, kMaxHeaderSize));
  let begin = h.headerSize;
  let stored = 0n;
  let plain = 0n;
  if (h.format === 'single') {
    stored = h.compressedSize;
    plain = h.uncompressedSize;
  } else {
    const sections = [
      [h.coversSize, h.coversStoredSize], [h.rleCtrlSize, h.rleCtrlStoredSize],
      [h.rleCodeSize, h.rleCodeStoredSize], [h.newDataDiffSize, h.newDataDiffStoredSize],
    ];
    let pos = BigInt(h.headerSize);
    for (const [p, s] of sections) {
      if (s > stored) { stored = s; plain = p; begin = Number(pos); }
      pos += s === 0n ? p : s;
    }
  }
  if (stored === 0n) return null;
  const payload = path.join(work, 'payload.lzma2');
  // The stored stream is one dictionary property byte followed by the raw LZMA2 chunks.
  fs.writeFileSync(payload, diff.subarray(begin + 1, begin + Number(stored)));
  const m = measure(['sh', '-c', `xz --format=raw --lzma2=dict=8MiB -dc '${payload}' > /dev/null`]);
  return { seconds: m.seconds, plainBytes: Number(plain) };
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const data = path.join(here, 'data');
  fs.mkdirSync(data, { recursive: true });
  const oldPath = path.join(data, `gen${opts.sizeMiB}.old`);
  const newPath = path.join(data, `gen${opts.sizeMiB}.new`);
  if (!fs.existsSync(newPath)) {
    console.log(`generating ${opts.sizeMiB} MiB pair in ${data}`);
    generatePair(oldPath, newPath, opts.sizeMiB);
  }
  const oldSize = fs.statSync(oldPath).size;
  const newSize = fs.statSync(newPath).size;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-mem-'));
  const baseline = measure(op('baseline')).peak;
  const mib = (b) => (b / kMiB).toFixed(1);
  console.log(`old ${oldSize} bytes, new ${newSize} bytes; Node baseline ${mib(baseline)} MiB peak RSS\n`);
  console.log('| function | s | MB/s of new data | peak RSS beyond baseline, MiB | budget, MiB | payload MB/s: patcher / LZMA2 decode alone |');
  console.log('|---|---:|---:|---:|---:|---|');

  const diffBudget = (16 * oldSize) / 64 + 32 * kMiB;
  const rows = [
    { fn: 'diffSingleStream', patch: 'patchSingleStream', budget: diffBudget, patchBudget: 64 * kMiB },
    { fn: 'diffStream', patch: 'patchStream', budget: diffBudget, patchBudget: 16 * kMiB },
    { fn: 'diffWindow', patch: 'patchSingleStream', budget: null, patchBudget: 64 * kMiB },
  ];
  try {
    for (const row of rows) {
      if (opts.only && !opts.only.has(row.fn)) continue;
      const diffPath = path.join(work, `${row.fn}.diff`);
      const outPath = path.join(work, `${row.fn}.out`);
      const d = measure(op(row.fn, oldPath, newPath, diffPath));
      const p = measure(op(row.patch, oldPath, diffPath, outPath));
      if (spawnSync('cmp', ['-s', outPath, newPath]).status !== 0) throw new Error(`${row.patch} output differs`);
      const alone = decodePayloadAlone(diffPath, work);
      const rate = (bytes, s) => (s > 0 ? (bytes / 1e6 / s).toFixed(1) : 'inf');
      const budget = (b) => (b === null ? '' : mib(b));
      console.log(`| ${row.fn} (diff ${fs.statSync(diffPath).size} bytes) | ${d.seconds.toFixed(1)} | ${rate(newSize, d.seconds)} | ${mib(d.peak - baseline)} | ${budget(row.budget)} | |`);
      console.log(`| ${row.patch} | ${p.seconds.toFixed(1)} | ${rate(newSize, p.seconds)} | ${mib(p.peak - baseline)} | ${budget(row.patchBudget)} | ${alone ? `${rate(alone.plainBytes, p.seconds)} / ${rate(alone.plainBytes, alone.seconds)} (payload ${alone.plainBytes} bytes)` : 'stored'} |`);
      fs.rmSync(diffPath, { force: true });
      fs.rmSync(outPath, { force: true });
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
    if (!opts.keep) {
      fs.rmSync(oldPath, { force: true });
      fs.rmSync(newPath, { force: true });
    }
  }
}

try {
  main();
} catch (error) {
  console.error(`bench: ${error.message}`);
  process.exit(1);
}
