#!/usr/bin/env node
'use strict';
// Threads: time, peak memory and diff size of each diff function at several thread counts, beside
// another build (today's, before a change) in the same run, on the real pairs of bench/compare.js and
// on a generated pair whose new file is mostly novel (so that the LZMA2 payload is large).
//
//   node bench/threads.js [--base path/to/other/vorlix.node] [--build path/to/vorlix.node]
//                         [--pairs name,name] [--functions fn,fn]
//                         [--threads 1,2,4,8] [--repeat N] [--novel MiB]
//
// --build is the build measured at each thread count (default: this checkout's). Each call runs in a process of its own (bench/vorlix_op.js) under GNU time; the variants of one
// function run one after the other, alternating, --repeat times (default 1), and a row gives the
// median call time (without Node's start), its ratio to the base build, the largest peak RSS and the
// diff size with its ratio to the base build's. Every diff is patched and checked against the new file.
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const here = __dirname;
const kMiB = 1024 * 1024;
const kPatcher = { diff: 'patch', diffSingleStream: 'patchSingleStream', diffStream: 'patchStream', diffWindow: 'patchSingleStream' };

function parseArgs(argv) {
  const opts = { base: null, build: null, pairs: null, functions: Object.keys(kPatcher), threads: [1, 2, 4, 8], repeat: 1, novelMiB: 24 };
  for (let i = 0; i < argv.length; i++) {
    const next = () => argv[++i];
    if (argv[i] === '--base') opts.base = path.resolve(next());
    else if (argv[i] === '--build') opts.build = path.resolve(next());
    else if (argv[i] === '--pairs') opts.pairs = new Set(next().split(','));
    else if (argv[i] === '--functions') opts.functions = next().split(',');
    else if (argv[i] === '--threads') opts.threads = next().split(',').map(Number);
    else if (argv[i] === '--repeat') opts.repeat = Math.max(1, Number(next()));
    else if (argv[i] === '--novel') opts.novelMiB = Number(next());
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  opts.threads = opts.threads.filter((t) => t >= 1 && t <= os.cpus().length);
  return opts;
}

// Runs node bench/vorlix_op.js with args under GNU time: call seconds and peak RSS in bytes.
function run(args) {
  const r = spawnSync('/usr/bin/time', ['-f', '%M', 'node', path.join(here, 'vorlix_op.js'), ...args],
    { encoding: 'utf8', maxBuffer: 64 * kMiB });
  if (r.status !== 0) throw new Error(`${args.join(' ')} failed: ${r.stderr.trim()}`);
  const peak = Number(r.stderr.trim().split('\n').pop()) * 1024;
  return { seconds: JSON.parse(r.stdout.trim().split('\n').pop()).callSeconds, peak };
}

// A deterministic stream of log-like text records (as bench/memory.js makes them).
function recordText(size, seed) {
  const key = crypto.createHash('sha256').update(String(seed)).digest().subarray(0, 16);
  const random = crypto.createCipheriv('aes-128-ctr', key, Buffer.alloc(16)).update(Buffer.alloc(size));
  const words = 'alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa'.split(' ');
  const parts = [];
  let length = 0;
  for (let o = 0, serial = 0; length < size; o = (o + 13) % (size - 16)) {
    serial += 1 + (random[o] & 7);
    const line = `{"seq":${serial},"op":"${words[random[o + 1] & 15]}","id":"${random.toString('hex', o + 2, o + 8)}",` +
      `"bytes":${random.readUInt16LE(o + 8)}}\n`;
    parts.push(line);
    length += line.length;
  }
  return Buffer.from(parts.join('').slice(0, size), 'latin1');
}

// novel<MiB>: old = text records; new = old with every second MiB replaced by records not seen before.
function makeNovelPair(dir, sizeMiB) {
  const name = `novel${sizeMiB}`;
  const oldData = recordText(sizeMiB * kMiB, 1);
  const fresh = recordText(sizeMiB * kMiB, 2);
  const newData = Buffer.from(oldData);
  for (let m = 1; m < sizeMiB; m += 2) fresh.copy(newData, m * kMiB, m * kMiB, (m + 1) * kMiB);
  const pair = { name, old: path.join(dir, `${name}.old`), new: path.join(dir, `${name}.new`) };
  fs.writeFileSync(pair.old, oldData);
  fs.writeFileSync(pair.new, newData);
  return pair;
}

function listPairs(opts, work) {
  const data = path.join(here, 'data');
  const real = fs.existsSync(data)
    ? fs.readdirSync(data).filter((f) => f.endsWith('.old')).map((f) => f.slice(0, -4))
      .map((name) => ({ name, old: path.join(data, `${name}.old`), new: path.join(data, `${name}.new`) }))
    : [];
  const pairs = opts.novelMiB > 0 ? [...real, makeNovelPair(work, opts.novelMiB)] : real;
  return pairs.filter((p) => !opts.pairs || opts.pairs.has(p.name));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const mib = (bytes) => (bytes / kMiB).toFixed(1);

function main() {
  if (!fs.existsSync('/usr/bin/time')) throw new Error('GNU time is needed (Debian package: time)');
  const opts = parseArgs(process.argv.slice(2));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-threads-'));
  const variants = [
    ...(opts.base ? [{ label: 'base', args: ['--module', opts.base] }] : []),
    ...opts.threads.map((t) => ({
      label: `threads ${t}`,
      args: ['--threads', String(t), ...(opts.build ? ['--module', opts.build] : [])],
    })),
  ];
  console.log(`Base build: ${opts.base ?? '(none)'}; ${opts.repeat} run(s) per row, median call time; ${os.cpus().length} cores`);
  try {
    for (const pair of listPairs(opts, work)) {
      console.log(`\n## ${pair.name}: old ${fs.statSync(pair.old).size} bytes, new ${fs.statSync(pair.new).size} bytes\n`);
      console.log('| function | variant | call s | time vs base | peak MiB | diff bytes | size vs base |');
      console.log('|---|---|---:|---:|---:|---:|---:|');
      for (const fn of opts.functions) {
        const results = variants.map(() => ({ seconds: [], peak: 0, size: 0 }));
        for (let r = 0; r < opts.repeat; r++) {
          variants.forEach((v, i) => {
            const diffFile = path.join(work, `${pair.name}.${i}.diff`);
            const m = run([fn, pair.old, pair.new, diffFile, ...v.args]);
            results[i].seconds.push(m.seconds);
            results[i].peak = Math.max(results[i].peak, m.peak);
            results[i].size = fs.statSync(diffFile).size;
            if (r === 0) {
              const outFile = path.join(work, `${pair.name}.out`);
              run([kPatcher[fn], pair.old, diffFile, outFile]);
              if (spawnSync('cmp', ['-s', outFile, pair.new]).status !== 0) throw new Error(`${fn} ${v.label}: patch differs`);
              fs.rmSync(outFile);
            }
            fs.rmSync(diffFile);
          });
        }
        const base = opts.base ? results[0] : null;
        variants.forEach((v, i) => {
          const s = median(results[i].seconds);
          const row = [fn, v.label, s.toFixed(2), base ? (s / median(base.seconds)).toFixed(2) : '',
            mib(results[i].peak), results[i].size, base ? (results[i].size / base.size).toFixed(4) : ''];
          console.log(`| ${row.join(' | ')} |`);
        });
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
