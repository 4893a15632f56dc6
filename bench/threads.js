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
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { kMiB, requireGnuTime, checkModuleLoads, runOp: run, randomBytes, median, runMain } = require('./measure');

const here = __dirname;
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

// A deterministic stream of log-like text records (as bench/memory.js makes them).
function recordText(size, seed) {
  const random = randomBytes(size, seed);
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

const mib = (bytes) => (bytes / kMiB).toFixed(1);

function main() {
  requireGnuTime();
  const opts = parseArgs(process.argv.slice(2));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-threads-'));
  const variants = [
    ...(opts.base ? [{ label: 'base', args: ['--module', opts.base] }] : []),
    ...opts.threads.map((t) => ({
      label: `threads ${t}`,
      args: ['--threads', String(t), ...(opts.build ? ['--module', opts.build] : [])],
    })),
  ];
  checkModuleLoads([]);  // the patcher that checks every diff
  for (const v of variants) checkModuleLoads(v.args.filter((a, i) => a === '--module' || v.args[i - 1] === '--module'));
  console.log(`Base build: ${opts.base ?? '(none)'}; measured build: ${opts.build ?? 'this checkout'}; ` +
    `${opts.repeat} run(s) per row, median call time; ${os.cpus().length} cores`);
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

runMain(main);
