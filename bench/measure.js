'use strict';
// measure.js: what the benchmarks share: one vorlix call in a process of its own (bench/vorlix_op.js)
// under GNU time, deterministic random bytes, the median, and the frame of a main function.
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const kMiB = 1024 * 1024;

function requireGnuTime() {
  if (!fs.existsSync('/usr/bin/time')) throw new Error('GNU time is needed (Debian package: time)');
}

// Runs node bench/vorlix_op.js with args: the call's seconds (without Node's start) and peak RSS in bytes.
function runOp(args) {
  const r = spawnSync('/usr/bin/time', ['-f', '%M', 'node', path.join(__dirname, 'vorlix_op.js'), ...args],
    { encoding: 'utf8', maxBuffer: 64 * kMiB });
  if (r.status !== 0) throw new Error(`${args.join(' ')} failed: ${r.stderr.trim()}`);
  const peak = Number(r.stderr.trim().split('\n').pop()) * 1024;
  return { seconds: JSON.parse(r.stdout.trim().split('\n').pop()).callSeconds, peak };
}

// Fails unless node bench/vorlix_op.js can load the module args name (this checkout's without --module).
function checkModuleLoads(args) {
  const r = spawnSync('node', [path.join(__dirname, 'vorlix_op.js'), 'baseline', ...args], { encoding: 'utf8' });
  const name = args.join(' ') || 'this checkout';
  if (r.status !== 0) throw new Error(`the module of "${name}" does not load: ${r.stderr.trim()}`);
}

// size bytes of a deterministic pseudo-random stream named by seed.
function randomBytes(size, seed) {
  const key = crypto.createHash('sha256').update(String(seed)).digest().subarray(0, 16);
  return crypto.createCipheriv('aes-128-ctr', key, Buffer.alloc(16)).update(Buffer.alloc(size));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

// Runs a benchmark's main function; a failure ends the process with its message.
function runMain(main) {
  try {
    main();
  } catch (error) {
    console.error(`bench: ${error.message}`);
    process.exit(1);
  }
}

module.exports = { kMiB, requireGnuTime, checkModuleLoads, runOp, randomBytes, median, runMain };
