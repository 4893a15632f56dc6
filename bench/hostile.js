#!/usr/bin/env node
'use strict';
// Time and peak memory of the patch functions on hostile diffs (test/unit/hostile_diffs.h), for two
// builds of the module side by side: "before" (another build, such as main before the patchers were
// bounded) and "after" (this checkout's).
//
//   node bench/hostile.js --before PATH/vorlix.node [--timeout SECONDS] [--repeat N] [--only TEXT]
//
// Each attack class is built twice: for limits of 1 MiB (maxOutputBytes and maxWorkingMemoryBytes)
// and for the defaults. Every run is a process of its own, killed after --timeout seconds (default
// 180); a row gives the call's time and the process's peak RSS (a Node process with the module
// loaded starts at about 40 MB), the fastest of --repeat runs (default 1) for each build, the two
// builds alternating. The diffs are written by build/vorlix_hostile_diffs (npm run build) into a
// temporary directory that is removed afterwards.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const kMiB = 1024 * 1024;
const kLimited = { file: [kMiB, kMiB], memory: [kMiB, kMiB] };
const kDefaults = { file: [16 * 1024 * kMiB, 256 * kMiB], memory: [2 * 1024 * kMiB, 256 * kMiB] };

function parseArgs(argv) {
  const opts = { before: null, after: path.join(root, 'build', 'Release', 'vorlix.node'), timeout: 180, repeat: 1, only: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--before') opts.before = path.resolve(argv[++i]);
    else if (argv[i] === '--after') opts.after = path.resolve(argv[++i]);
    else if (argv[i] === '--timeout') opts.timeout = Number(argv[++i]);
    else if (argv[i] === '--repeat') opts.repeat = Math.max(1, Number(argv[++i]));
    else if (argv[i] === '--only') opts.only = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!opts.before) throw new Error('--before PATH/vorlix.node is required');
  return opts;
}

function runOnce(modulePath, fn, c, dir, limits, timeout) {
  const out = path.join(dir, `out.${process.pid}`);
  const [maxOutput, maxMemory] = fn === 'patch' ? limits.memory : limits.file;
  const r = spawnSync(process.execPath,
    [path.join(__dirname, 'hostile_op.js'), modulePath, fn, c.old, c.diff, out, String(maxOutput), String(maxMemory)],
    { encoding: 'utf8', timeout: timeout * 1000, killSignal: 'SIGKILL', maxBuffer: 1 << 20 });
  fs.rmSync(out, { force: true });
  if (r.error && r.error.code === 'ETIMEDOUT') return { callSeconds: timeout, peakRssBytes: NaN, outcome: `killed after ${timeout} s` };
  const line = r.stdout.trim().split('\n').pop();
  try {
    return JSON.parse(line);
  } catch {
    return { callSeconds: NaN, peakRssBytes: NaN, outcome: `crashed (${r.signal || r.status}): ${r.stderr.trim().split('\n').pop()}` };
  }
}

const best = (runs) => runs.reduce((a, b) => (b.callSeconds < a.callSeconds ? b : a));
const seconds = (r) => (Number.isNaN(r.callSeconds) ? '-' : r.callSeconds >= 100 ? r.callSeconds.toFixed(0) : r.callSeconds.toFixed(3));
const mib = (r) => (Number.isNaN(r.peakRssBytes) ? '-' : (r.peakRssBytes / kMiB).toFixed(0));

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-hostile-'));
  try {
    const gen = spawnSync(path.join(root, 'build', 'vorlix_hostile_diffs'), [dir], { stdio: 'inherit' });
    if (gen.status !== 0) throw new Error('build/vorlix_hostile_diffs failed (run npm run build first)');
    const cases = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
    console.log('| attack class | limits | function | diff bytes | before: s | before: MiB | after: s | after: MiB | before: outcome | after: outcome |');
    console.log('|---|---|---|---:|---:|---:|---:|---:|---|---|');
    for (const c of cases) {
      if (opts.only && !c.name.includes(opts.only)) continue;
      const fns = c.format === 'single' ? ['patch', 'patchSingleStream'] : ['patchStream'];
      const limits = c.limited ? kLimited : kDefaults;
      for (const fn of fns) {
        const runs = { before: [], after: [] };
        for (let i = 0; i < opts.repeat; i++)
          for (const build of ['before', 'after']) runs[build].push(runOnce(opts[build], fn, c, dir, limits, opts.timeout));
        const b = best(runs.before), a = best(runs.after);
        console.log(`| ${c.name} | ${c.limited ? '1 MiB' : 'defaults'} | ${fn} | ${c.diffBytes} | ${seconds(b)} | ${mib(b)} | ` +
          `${seconds(a)} | ${mib(a)} | ${b.outcome} | ${a.outcome} |`);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
