#!/usr/bin/env node
'use strict';
// Memory and throughput of the file functions on generated pairs of large files.
//
//   node bench/memory.js [--size MiB] [--novel MiB] [--repeat N] [--keep] [--only fn,fn]
//
// Two generated pairs, kept in bench/data/generated/ with --keep (apart from the real pairs that
// bench/compare.js takes from bench/data/):
//   gen<size>    OLD pseudo-random (deterministic), NEW = OLD with a change in every MiB, an insertion
//                every 8 MiB and a deletion every 16 MiB (--size, default 1024). Nearly everything is
//                matched: this pair holds the functions to their memory budgets.
//   novel<size>  OLD = log-like text records, NEW = OLD with every second MiB replaced by records
//                never seen before (--novel, default 256; 0 leaves the pair out). Half of NEW travels
//                as compressible literal bytes, so the diff carries a large LZMA2 payload and the
//                patcher's speed through it can be set beside decoding that payload alone.
// Each function runs in a process of its own under GNU time. A row gives the process's wall time,
// MB/s of new data over the call alone (without Node's start and the module load), peak RSS beyond
// the baseline of a Node process that has loaded the module, and the budget it is held to. Patch rows
// also give the payload MB/s of the patch call beside that of decoding the same LZMA2 payload with xz
// (liblzma, the decoder vorlix uses), and the ratio of the two. Patches and decodes, and the diffs
// of the first pair, run --repeat times (default 3); a row keeps the fastest run and the largest
// peak. Both files of a pair are read once before its rows, so that no row pays for a cold cache.
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kMiB = 1024 * 1024;
const here = __dirname;

function parseArgs(argv) {
  const opts = { sizeMiB: 1024, novelMiB: 256, repeat: 3, keep: false, only: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--size') opts.sizeMiB = Number(argv[++i]);
    else if (argv[i] === '--novel') opts.novelMiB = Number(argv[++i]);
    else if (argv[i] === '--repeat') opts.repeat = Math.max(1, Number(argv[++i]));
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

// A deterministic stream of log-like text: fixed field names and words from a small vocabulary
// around random ids and numbers. xz -9 keeps about a sixth of it.
function recordSource(seed) {
  const bytes = randomSource(seed);
  const words = ('alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa ' +
    'quebec romeo sierra tango uniform victor whiskey xray yankee zulu open close read write sync flush').split(' ');
  const levels = ['INFO', 'WARN', 'DEBUG', 'ERROR'];
  let serial = 0;
  let pending = Buffer.alloc(0);
  const record = (r, o) => {
    serial += 1 + (r[o] & 7);
    return `{"seq":${serial},"level":"${levels[r[o + 1] & 3]}","op":"${words[r[o + 2] & 31]}",` +
      `"path":"/${words[r[o + 3] & 31]}/${words[r[o + 4] & 31]}","id":"${r.toString('hex', o + 5, o + 9)}",` +
      `"bytes":${r.readUInt16LE(o + 9)},"ms":${r[o + 11]}.${r[o + 12] % 10}}\n`;
  };
  return (n) => {
    const parts = [pending];
    let have = pending.length;
    while (have < n) {
      const r = bytes(16 * 256);
      let text = '';
      for (let k = 0; k < 256; k++) text += record(r, k * 16);
      parts.push(Buffer.from(text, 'latin1'));
      have += parts[parts.length - 1].length;
    }
    const all = Buffer.concat(parts);
    pending = all.subarray(n);
    return all.subarray(0, n);
  };
}

// Writes OLD and NEW MiB by MiB: makeChunks(i) returns MiB i of OLD and the bytes NEW has in its place.
function writePair(oldPath, newPath, sizeMiB, makeChunks) {
  const oldOut = fs.openSync(oldPath, 'w');
  const newOut = fs.openSync(newPath, 'w');
  try {
    for (let i = 0; i < sizeMiB; i++) {
      const { oldChunk, newChunks } = makeChunks(i);
      fs.writeSync(oldOut, oldChunk);
      for (const chunk of newChunks) fs.writeSync(newOut, chunk);
    }
  } finally {
    fs.closeSync(oldOut);
    fs.closeSync(newOut);
  }
}

function generateEditedPair(oldPath, newPath, sizeMiB) {
  const bytes = randomSource('vorlix-bench-old');
  const edits = randomSource('vorlix-bench-edits');
  writePair(oldPath, newPath, sizeMiB, (i) => {
    const oldChunk = bytes(kMiB);
    const changed = Buffer.from(oldChunk);
    const e = edits(64);
    for (let k = 0; k < 16; k++) changed[e.readUInt32LE(k * 4) % kMiB] ^= 0x5a;
    const newChunks = i % 16 === 15 ? [changed.subarray(0, kMiB / 2), changed.subarray(kMiB / 2 + 200)] : [changed];
    if (i % 8 === 7) newChunks.push(edits(100));
    return { oldChunk, newChunks };
  });
}

function generateNovelPair(oldPath, newPath, sizeMiB) {
  const oldRecords = recordSource('vorlix-bench-novel-old');
  const newRecords = recordSource('vorlix-bench-novel-new');
  writePair(oldPath, newPath, sizeMiB, (i) => {
    const oldChunk = oldRecords(kMiB);
    return { oldChunk, newChunks: [i % 2 === 0 ? oldChunk : newRecords(kMiB)] };
  });
}

function measure(argv) {
  const r = spawnSync('/usr/bin/time', ['-f', '%e %M', ...argv], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${argv.join(' ')} failed: ${r.stderr.trim()}`);
  const [seconds, kb] = r.stderr.trim().split('\n').pop().split(' ').map(Number);
  const reported = r.stdout.trim().split('\n').pop();
  const callSeconds = reported.startsWith('{') ? JSON.parse(reported).callSeconds : seconds;
  return { seconds, callSeconds, peak: kb * 1024 };
}

// Of two measurements of the same work: the faster wall and call times, the larger peak.
function keepBest(best, m) {
  if (!best) return m;
  return { seconds: Math.min(best.seconds, m.seconds), callSeconds: Math.min(best.callSeconds, m.callSeconds), peak: Math.max(best.peak, m.peak) };
}

function measureBest(argv, count) {
  let best = null;
  for (let i = 0; i < count; i++) best = keepBest(best, measure(argv));
  return best;
}

const op = (...args) => ['node', path.join(here, 'vorlix_op.js'), ...args];

// The LZMA2-compressed ranges of a diff as [begin, storedSize, plainSize]: the payload of a single
// compressed diff, or every compressed section of a compressed diff. (The module is loaded here, in
// the measuring process, only for its header reader.)
function compressedRanges(diffPath) {
  const h = require('..').info(diffPath);
  if (h.format === 'single') return h.compressedSize > 0 ? [[h.headerSize, h.compressedSize, h.uncompressedSize]] : [];
  const sections = [
    [h.coversSize, h.coversStoredSize], [h.rleCtrlSize, h.rleCtrlStoredSize],
    [h.rleCodeSize, h.rleCodeStoredSize], [h.newDataDiffSize, h.newDataDiffStoredSize],
  ];
  const ranges = [];
  let pos = h.headerSize;
  for (const [plain, stored] of sections) {
    if (stored > 0) ranges.push([pos, stored, plain]);
    pos += stored === 0 ? plain : stored;
  }
  return ranges;
}

// Decodes every LZMA2 range of the diff with xz; returns { seconds, plainBytes } or null when the
// diff holds nothing compressed.
function decodePayloadAlone(diffPath, work, repeat) {
  const diff = fs.readFileSync(diffPath);
  const ranges = compressedRanges(diffPath);
  if (ranges.length === 0) return null;
  const payload = path.join(work, 'payload.lzma2');
  let seconds = 0;
  let plainBytes = 0;
  for (const [begin, stored, plain] of ranges) {
    // The stored stream is one dictionary property byte followed by the raw LZMA2 chunks.
    fs.writeFileSync(payload, diff.subarray(begin + 1, begin + stored));
    seconds += measureBest(['sh', '-c', `xz --format=raw --lzma2=dict=8MiB -dc '${payload}' > /dev/null`], repeat).seconds;
    plainBytes += plain;
  }
  fs.rmSync(payload, { force: true });
  return { seconds, plainBytes };
}

const mib = (b) => (b / kMiB).toFixed(1);
const rate = (bytes, s) => (s > 0 ? (bytes / 1e6 / s).toFixed(1) : 'inf');

function payloadCell(alone, patchSeconds) {
  if (!alone) return 'stored';
  const ratio = alone.seconds > 0 ? `, ${((100 * alone.seconds) / patchSeconds).toFixed(0)}%` : '';
  return `${rate(alone.plainBytes, patchSeconds)} / ${rate(alone.plainBytes, alone.seconds)}${ratio} (payload ${alone.plainBytes} bytes)`;
}

function runPair(pair, opts, work, baseline) {
  const oldSize = fs.statSync(pair.old).size;
  const newSize = fs.statSync(pair.new).size;
  console.log(`\n## ${pair.name}: old ${oldSize} bytes, new ${newSize} bytes\n`);
  spawnSync('cat', [pair.old, pair.new], { stdio: 'ignore' });
  console.log('| function | s | MB/s of new data | peak RSS beyond baseline, MiB | budget, MiB | payload MB/s: patcher / LZMA2 decode alone |');
  console.log('|---|---:|---:|---:|---:|---|');
  const diffBudget = (16 * oldSize) / 64 + 32 * kMiB;
  const budget = (b) => (b === undefined ? '' : mib(b));
  for (const row of pair.rows) {
    if (opts.only && !opts.only.has(row.fn)) continue;
    const diffPath = path.join(work, `${row.fn}.diff`);
    const outPath = path.join(work, `${row.fn}.out`);
    try {
      const d = measureBest(op(row.fn, pair.old, pair.new, diffPath), pair.diffRepeat);
      let p = null;
      for (let i = 0; i < opts.repeat; i++) {
        const m = measure(op(row.patch, pair.old, diffPath, outPath));
        if (spawnSync('cmp', ['-s', outPath, pair.new]).status !== 0) throw new Error(`${row.patch} output differs`);
        fs.rmSync(outPath, { force: true });  // each run writes a new file, as a user's patch does
        p = keepBest(p, m);
      }
      const alone = decodePayloadAlone(diffPath, work, opts.repeat);
      const diffSize = fs.statSync(diffPath).size;
      console.log(`| ${row.fn} (diff ${diffSize} bytes) | ${d.seconds.toFixed(1)} | ${rate(newSize, d.callSeconds)} | ${mib(d.peak - baseline)} | ${row.isBudgeted ? budget(diffBudget) : ''} | |`);
      console.log(`| ${row.patch} | ${p.seconds.toFixed(1)} | ${rate(newSize, p.callSeconds)} | ${mib(p.peak - baseline)} | ${budget(row.patchBudget)} | ${payloadCell(alone, p.callSeconds)} |`);
    } finally {
      fs.rmSync(diffPath, { force: true });
      fs.rmSync(outPath, { force: true });
    }
  }
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const data = path.join(here, 'data', 'generated');
  fs.mkdirSync(data, { recursive: true });
  const rows = [
    { fn: 'diffSingleStream', patch: 'patchSingleStream', isBudgeted: true, patchBudget: 64 * kMiB },
    { fn: 'diffStream', patch: 'patchStream', isBudgeted: true, patchBudget: 16 * kMiB },
    { fn: 'diffWindow', patch: 'patchSingleStream', isBudgeted: false, patchBudget: 64 * kMiB },
  ];
  const pairs = [
    { name: `gen${opts.sizeMiB}`, sizeMiB: opts.sizeMiB, generate: generateEditedPair, rows, diffRepeat: opts.repeat },
  ];
  // Compressing the novel pair's payload takes minutes: its diffs run once, and it leaves out the
  // window matcher, whose patcher is patchSingleStream again.
  if (opts.novelMiB > 0) {
    pairs.push({
      name: `novel${opts.novelMiB}`, sizeMiB: opts.novelMiB, generate: generateNovelPair, rows: rows.slice(0, 2), diffRepeat: 1,
    });
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-mem-'));
  const baseline = measure(op('baseline')).peak;
  console.log(`Node baseline with the module loaded: ${mib(baseline)} MiB peak RSS`);
  try {
    for (const pair of pairs) {
      pair.old = path.join(data, `${pair.name}.old`);
      pair.new = path.join(data, `${pair.name}.new`);
      if (!fs.existsSync(pair.new)) {
        console.log(`generating ${pair.sizeMiB} MiB pair ${pair.name} in ${data}`);
        pair.generate(pair.old, pair.new, pair.sizeMiB);
      }
      try {
        runPair(pair, opts, work, baseline);
      } finally {
        if (!opts.keep) {
          fs.rmSync(pair.old, { force: true });
          fs.rmSync(pair.new, { force: true });
        }
      }
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

try {
  main();
} catch (error) {
  console.error(`bench: ${error.message}`);
  process.exit(1);
}
