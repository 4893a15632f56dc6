#!/usr/bin/env node
'use strict';
// Memory over many sequential stream patches: a long-lived process patching one small diff after
// another with patchFromStream must not grow with the number of calls. Each row runs in a process
// of its own: RSS after a warm-up of 200 calls and after --calls more (default 25,000), both right
// after a full collection, beside a control that pipes the same diff into a Writable that drops it
// (what Node's streams and promises cost any consumer over as many calls).
//
//   node bench/stream_calls.js [--calls N] [--base DIR]
//
// --base DIR adds the rows of another vorlix package folder (a clone with its build), such as main.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function parseArgs(argv) {
  const opts = { calls: 25000, base: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--calls') opts.calls = Number(argv[++i]);
    else if (argv[i] === '--base') opts.base = path.resolve(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return opts;
}

// The child: `calls` patches of the sample pair's diff (with a checksum trailer), or the control.
const child = (packageDir, calls, isControl) => `
  const fs = require('node:fs');
  const { Writable } = require('node:stream');
  const { pipeline } = require('node:stream/promises');
  const vorlix = require(${JSON.stringify(packageDir)});
  const sample = (name) => ${JSON.stringify(path.join(root, 'sample'))} + '/' + name;
  const diff = vorlix.diff(fs.readFileSync(sample('old.bin')), fs.readFileSync(sample('new.bin')), { checksum: true });
  const out = require('node:os').tmpdir() + '/vorlix-stream-calls-' + process.pid;
  const once = ${isControl}
    ? () => pipeline([diff], new Writable({ write: (chunk, encoding, callback) => setImmediate(callback) }))
    : () => vorlix.patchFromStream(sample('old.bin'), [diff], out);
  const rssMiB = () => { gc(); return process.memoryUsage().rss / 1048576; };
  (async () => {
    for (let i = 0; i < 200; i++) await once();
    const before = rssMiB();
    const start = process.hrtime.bigint();
    for (let i = 0; i < ${calls}; i++) await once();
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    console.log(JSON.stringify({ before, after: rssMiB(), msPerCall: ms / ${calls} }));
    fs.rmSync(out, { force: true });
  })();`;

function run(packageDir, calls, isControl) {
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', child(packageDir, calls, isControl)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return JSON.parse(r.stdout);
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const rows = [['control: pipeline into a Writable that drops the bytes', run(root, opts.calls, true)]];
  if (opts.base) rows.push([`patchFromStream, ${opts.base}`, run(opts.base, opts.calls, false)]);
  rows.push(['patchFromStream, this build', run(root, opts.calls, false)]);
  console.log(`| ${opts.calls} sequential calls | RSS before, MiB | RSS after, MiB | growth, MiB | ms per call |`);
  console.log('|---|---:|---:|---:|---:|');
  for (const [label, r] of rows) {
    const cells = [r.before, r.after, r.after - r.before].map((v) => v.toFixed(1));
    console.log(`| ${label} | ${cells.join(' | ')} | ${r.msPerCall.toFixed(3)} |`);
  }
}

main();
