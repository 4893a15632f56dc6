#!/usr/bin/env node
'use strict';
// How soon an aborted call ends: the time from AbortController.abort() to the call's AbortError,
// for every kind of call, aborted in each of its passes.
//
//   node bench/abort_latency.js [--size MiB] [--repeat N]
//
// Generated inputs (in a temporary directory, removed afterwards): OLD of --size MiB (default 64)
// of pseudo-random bytes, NEW = OLD with an edit in every MiB and its last eighth replaced by new
// random bytes, so that every pass has work: indexing, matching, LZMA2 encoding of the novel
// eighth, verification. `diff` gets an eighth of the size (its suffix sort is the one step that
// cannot be interrupted; its time per MiB is printed too). The patches rebuild 4 GiB of zeros from a
// sparse file (test/js/zero_diffs.js), `patch` 512 MiB in memory. A call is aborted from its first
// progress report whose `done` lies in the pass named (reports come every 250 ms, so a pass shorter
// than that may be missed and is then reported as such). Each cell is the median of --repeat runs
// (default 3), in milliseconds.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vorlix = require('..');
const { zeroDiffs } = require('../test/js/zero_diffs');

const kMiB = 1024 * 1024;

function parseArgs(argv) {
  const opts = { sizeMiB: 64, repeat: 3 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--size') opts.sizeMiB = Number(argv[++i]);
    else if (argv[i] === '--repeat') opts.repeat = Math.max(1, Number(argv[++i]));
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return opts;
}

function pseudoRandom(size, seed) {
  const out = Buffer.alloc(size);
  let block = crypto.createHash('sha256').update(String(seed)).digest();
  for (let pos = 0; pos < size; pos += block.length) {
    block.copy(out, pos);
    block = crypto.createHash('sha256').update(block).digest();
  }
  return out;
}

function makePair(size) {
  const oldData = pseudoRandom(size, 1);
  const newData = Buffer.from(oldData);
  for (let pos = 4096; pos < size; pos += kMiB) newData[pos] ^= 0x5a;
  pseudoRandom(size / 8, 2).copy(newData, size - size / 8);
  return { oldData, newData };
}

// The passes of each call in units of the old size O and the new size N (see Progress in
// index.d.ts); a pass is [from, to) of the total.
function diffPasses(O, N, matchingPasses) {
  const passes = [['indexing', 0, O]];
  let at = O;
  for (let i = 0; i < matchingPasses; i++, at += N) passes.push([matchingPasses > 1 ? `matching ${i + 1}` : 'matching', at, at + N]);
  passes.push(['encoding', at, at + N], ['verifying', at + N, at + 2 * N]);
  return passes;
}

// Aborts call at its first report inside [from, to) and returns the latency in ms, or null when no
// report fell in the pass.
async function abortIn(call, from, to) {
  const controller = new AbortController();
  let abortedAt = null;
  const onProgress = ({ done }) => {
    if (abortedAt === null && done >= from && done < to) {
      abortedAt = process.hrtime.bigint();
      controller.abort();
    }
  };
  try {
    await call({ signal: controller.signal, onProgress });
  } catch (error) {
    if (error.name !== 'AbortError') throw error;
    return Number(process.hrtime.bigint() - abortedAt) / 1e6;
  }
  return null;
}

// Aborts call `delayMs` after its start (for the first moments, before any report).
async function abortAfter(call, delayMs) {
  const controller = new AbortController();
  let abortedAt = null;
  const timer = setTimeout(() => {
    abortedAt = process.hrtime.bigint();
    controller.abort();
  }, delayMs);
  try {
    await call({ signal: controller.signal });
  } catch (error) {
    if (error.name !== 'AbortError') throw error;
    return Number(process.hrtime.bigint() - abortedAt) / 1e6;
  } finally {
    clearTimeout(timer);
  }
  return null;
}

const median = (values) => {
  const sorted = values.filter((v) => v !== null).sort((a, b) => a - b);
  return sorted.length === 0 ? null : sorted[Math.floor(sorted.length / 2)];
};

async function measure(repeat, run) {
  const values = [];
  for (let i = 0; i < repeat; i++) values.push(await run());
  return median(values);
}

const show = (ms) => (ms === null ? 'not reached' : `${ms.toFixed(1)} ms`);

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-abort-'));
  try {
    const size = opts.sizeMiB * kMiB;
    const { oldData, newData } = makePair(size);
    const file = (name) => path.join(dir, name);
    fs.writeFileSync(file('old'), oldData);
    fs.writeFileSync(file('new'), newData);
    const memory = makePair(size / 8);
    const rows = [];

    // diff in memory: the suffix sort first, timed alone.
    const sortStart = process.hrtime.bigint();
    await abortIn((o) => vorlix.promises.diff(memory.oldData, memory.newData, o), memory.oldData.length, Infinity);
    const firstReportMs = Number(process.hrtime.bigint() - sortStart) / 1e6;
    console.log(`diff: indexing ${memory.oldData.length / kMiB} MiB (the suffix sort) took about ${firstReportMs.toFixed(0)} ms`);
    const diffCall = (o) => vorlix.promises.diff(memory.oldData, memory.newData, o);
    rows.push(['diff', 'indexing (suffix sort), 100 ms in', await measure(opts.repeat, () => abortAfter(diffCall, 100))]);
    for (const [pass, from, to] of diffPasses(memory.oldData.length, memory.newData.length, 1).slice(1)) {
      rows.push(['diff', pass, await measure(opts.repeat, () => abortIn(diffCall, from, to))]);
    }

    const fileDiffs = [['diffSingleStream', 1], ['diffStream', 1], ['diffWindow', 2]];
    for (const [name, matchingPasses] of fileDiffs) {
      const call = (o) => vorlix.promises[name](file('old'), file('new'), file('out'), o);
      rows.push([name, 'indexing, 20 ms in', await measure(opts.repeat, () => abortAfter(call, 20))]);
      for (const [pass, from, to] of diffPasses(size, size, matchingPasses).slice(1)) {
        rows.push([name, pass, await measure(opts.repeat, () => abortIn(call, from, to))]);
      }
    }

    const zeros = 4 * 1024 * kMiB;
    fs.writeFileSync(file('zeros'), '');
    fs.truncateSync(file('zeros'), zeros);
    const { single, compressed } = zeroDiffs(zeros);
    fs.writeFileSync(file('single.diff'), single);
    fs.writeFileSync(file('compressed.diff'), compressed);
    for (const [name, diffPath] of [['patchSingleStream', file('single.diff')], ['patchStream', file('compressed.diff')]]) {
      const call = (o) => vorlix.promises[name](file('zeros'), diffPath, file('out'), o);
      rows.push([name, 'rebuilding, 20 ms in', await measure(opts.repeat, () => abortAfter(call, 20))]);
      rows.push([name, 'rebuilding, at the first report', await measure(opts.repeat, () => abortIn(call, 0, zeros))]);
    }
    const memoryZeros = 512 * kMiB;
    const zeroOld = Buffer.alloc(memoryZeros);
    const zeroDiff = zeroDiffs(memoryZeros).single;
    const patchCall = (o) => vorlix.promises.patch(zeroOld, zeroDiff, o);
    rows.push(['patch', 'rebuilding, 20 ms in', await measure(opts.repeat, () => abortAfter(patchCall, 20))]);

    console.log(`\nOLD ${opts.sizeMiB} MiB (diff: ${opts.sizeMiB / 8} MiB), median of ${opts.repeat}; time from abort() to the AbortError\n`);
    console.log('| call | aborted while | latency |\n|---|---|---:|');
    for (const [name, pass, ms] of rows) console.log(`| ${name} | ${pass} | ${show(ms)} |`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
