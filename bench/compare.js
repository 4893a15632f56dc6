#!/usr/bin/env node
'use strict';
// Compares vorlix with the installed peers on real file pairs: per pair and tool the diff size, the
// diff time and peak memory, and the patch time and peak memory, with the ratio of each peer's
// diff size and diff time to vorlix's `diff`. Every patch output is checked against the new file.
//
//   node bench/compare.js [--only tool,tool] [--skip tool,tool] [--pairs name,name] [--base DIR ...]
//                         [--repeat N] [OLD NEW ...]
//
// --base DIR adds the rows "diff (DIR)" and "diffWindow (DIR)" made by another vorlix checkout with its
// own build (for example today's build of main, to compare a change against it in the same run); it
// may be given more than once, for a row of each checkout. A base row gives this checkout's size of the
// function against its own ("new/base").
// --repeat N makes every vorlix diff N times (alternating with the base rows) and gives the median
// time; the machine may be shared, so compare times side by side. Peers run once.
//
// Without files it takes the pairs bench/fetch-pairs.sh stores in bench/data/ (<name>.old, <name>.new).
// --write-doc runs the comparison with the other options given and writes docs/benchmarks.md from its
// tables, with the machine, date, commit and versions they were made with (bench/benchmark_doc.js).
// Tools: diff, diffSingleStream, diffStream, diffWindow (vorlix), bsdiff, xdelta3, zstd (-19), zstd22 (-22 --ultra),
// rdiff.
// Time and peak RSS are measured with GNU time (/usr/bin/time). Peak RSS of the vorlix rows is also
// given beyond the baseline of a Node process that has loaded the module.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const here = __dirname;
const kMiB = 1024 * 1024;
const kDefaultWindowSize = 2 * kMiB;
const opIn = (root) => (fn, ...extra) => ['node', path.join(root, 'bench', 'vorlix_op.js'), fn, ...extra];
const op = opIn(path.join(here, '..'));

function which(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
}

// Each tool: how to make a diff, how to apply it, and which commands must exist.
const kTools = {
  diff: { vorlix: true, diff: (o, n, d) => [op('diff', o, n, d)], patch: (o, d, n) => [op('patch', o, d, n)] },
  diffSingleStream: {
    vorlix: true,
    diff: (o, n, d) => [op('diffSingleStream', o, n, d)],
    patch: (o, d, n) => [op('patchSingleStream', o, d, n)],
  },
  diffStream: {
    vorlix: true,
    diff: (o, n, d) => [op('diffStream', o, n, d)],
    patch: (o, d, n) => [op('patchStream', o, d, n)],
  },
  diffWindow: {
    vorlix: true,
    diff: (o, n, d) => [op('diffWindow', o, n, d)],
    patch: (o, d, n) => [op('patchSingleStream', o, d, n)],
  },
  bsdiff: { needs: ['bsdiff', 'bspatch'], diff: (o, n, d) => [['bsdiff', o, n, d]], patch: (o, d, n) => [['bspatch', o, n, d]] },
  xdelta3: {
    needs: ['xdelta3'],
    label: 'xdelta3 -9',
    diff: (o, n, d) => [['xdelta3', '-9', '-f', '-e', '-s', o, n, d]],
    patch: (o, d, n) => [['xdelta3', '-f', '-d', '-s', o, d, n]],
  },
  zstd: {
    needs: ['zstd'],
    label: 'zstd -19 --long=31',
    diff: (o, n, d) => [['zstd', '-q', '-f', '-19', '--long=31', `--patch-from=${o}`, n, '-o', d]],
    patch: (o, d, n) => [['zstd', '-q', '-f', '-d', '--long=31', `--patch-from=${o}`, d, '-o', n]],
  },
  zstd22: {
    needs: ['zstd'],
    label: 'zstd -22 --ultra --long=31',
    diff: (o, n, d) => [['zstd', '-q', '-f', '-22', '--ultra', '--long=31', `--patch-from=${o}`, n, '-o', d]],
    patch: (o, d, n) => [['zstd', '-q', '-f', '-d', '--long=31', `--patch-from=${o}`, d, '-o', n]],
  },
  rdiff: {
    needs: ['rdiff', 'xz'],
    label: 'rdiff + xz -9',
    diff: (o, n, d) => [
      ['rdiff', '-f', 'signature', o, `${d}.sig`],
      ['rdiff', '-f', 'delta', `${d}.sig`, n, `${d}.delta`],
      ['xz', '-9', '-k', '-f', '-T1', `${d}.delta`],
      ['mv', `${d}.delta.xz`, d],
    ],
    patch: (o, d, n) => [
      ['sh', '-c', `xz -dc '${d}' > '${d}.delta'`],
      ['rdiff', 'patch', o, `${d}.delta`, n],
    ],
  },
};

// Runs the commands in order; returns total seconds and the largest peak RSS in bytes.
function measure(commands) {
  let seconds = 0;
  let peak = 0;
  for (const argv of commands) {
    const r = spawnSync('/usr/bin/time', ['-f', '%e %M', ...argv], { encoding: 'utf8', maxBuffer: 64 * kMiB });
    const last = r.stderr.trim().split('\n').pop();
    if (r.status !== 0) throw new Error(`${argv.join(' ')} failed: ${r.stderr.trim()}`);
    const [s, kb] = last.split(' ').map(Number);
    seconds += s;
    peak = Math.max(peak, kb * 1024);
  }
  return { seconds, peak };
}

function sameFile(a, b) {
  return spawnSync('cmp', ['-s', a, b]).status === 0;
}

// Rows of the vorlix checkout at root, labelled with it, to follow the rows of the same functions.
function baseTools(root) {
  const baseOp = opIn(root);
  const label = path.basename(root);
  return {
    diff: { vorlix: true, label: `diff (${label})`, diff: (o, n, d) => [baseOp('diff', o, n, d)], patch: (o, d, n) => [baseOp('patch', o, d, n)] },
    diffWindow: {
      vorlix: true,
      label: `diffWindow (${label})`,
      diff: (o, n, d) => [baseOp('diffWindow', o, n, d)],
      patch: (o, d, n) => [baseOp('patchSingleStream', o, d, n)],
    },
  };
}

// The base rows of each checkout, by tool: { diff: [row, ...], diffWindow: [row, ...] }.
function allBaseTools(roots) {
  const rows = {};
  for (const root of roots) {
    for (const [name, tool] of Object.entries(baseTools(root))) (rows[name] = rows[name] || []).push(tool);
  }
  return rows;
}

// The median time of repeat runs of the diff commands (and the largest peak), the runs of a tool and
// of its base row alternating.
function measureDiffs(toolCommands, repeat) {
  const runs = toolCommands.map(() => []);
  for (let r = 0; r < repeat; r++) toolCommands.forEach((commands, i) => runs[i].push(measure(commands())));
  return runs.map((list) => {
    const seconds = list.map((m) => m.seconds).sort((a, b) => a - b)[Math.floor((list.length - 1) / 2)];
    return { seconds, peak: Math.max(...list.map((m) => m.peak)) };
  });
}

function parseArgs(argv) {
  const opts = { only: null, skip: new Set(), pairs: null, files: [], bases: [], repeat: 1 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--only') opts.only = new Set(argv[++i].split(','));
    else if (argv[i] === '--base') opts.bases.push(path.resolve(argv[++i]));
    else if (argv[i] === '--repeat') opts.repeat = Math.max(1, Number(argv[++i]) || 1);
    else if (argv[i] === '--skip') argv[++i].split(',').forEach((t) => opts.skip.add(t));
    else if (argv[i] === '--pairs') opts.pairs = new Set(argv[++i].split(','));
    else opts.files.push(argv[i]);
  }
  return opts;
}

function listPairs(opts) {
  if (opts.files.length > 0) {
    if (opts.files.length % 2 !== 0) throw new Error('give OLD NEW files in pairs');
    const pairs = [];
    for (let i = 0; i < opts.files.length; i += 2) {
      pairs.push({ name: path.basename(opts.files[i + 1]), old: opts.files[i], new: opts.files[i + 1] });
    }
    return pairs;
  }
  const data = path.join(here, 'data');
  if (!fs.existsSync(data)) throw new Error('no pairs: run bench/fetch-pairs.sh or give OLD NEW files');
  return fs
    .readdirSync(data)
    .filter((f) => f.endsWith('.old'))
    .map((f) => f.slice(0, -4))
    .filter((name) => !opts.pairs || opts.pairs.has(name))
    .map((name) => ({ name, old: path.join(data, `${name}.old`), new: path.join(data, `${name}.new`) }));
}

const mib = (bytes) => (bytes / kMiB).toFixed(1);

function main() {
  if (!fs.existsSync('/usr/bin/time')) throw new Error('GNU time is needed (Debian package: time)');
  const opts = parseArgs(process.argv.slice(2));
  const tools = Object.entries(kTools).filter(
    ([name, t]) => (!opts.only || opts.only.has(name)) && !opts.skip.has(name) && (t.needs || []).every(which),
  );
  const bases = allBaseTools(opts.bases);
  const baseline = measure([op('baseline')]).peak;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-bench-'));
  console.log(`Node baseline with the module loaded: ${mib(baseline)} MiB peak RSS`);
  try {
    for (const pair of listPairs(opts)) {
      const oldSize = fs.statSync(pair.old).size;
      const newSize = fs.statSync(pair.new).size;
      console.log(`\n## ${pair.name}: old ${oldSize} bytes, new ${newSize} bytes\n`);
      console.log('| tool | diff bytes | size vs diff() | new/base | diff s | time vs diff() | diff peak MiB | patch s | patch peak MiB |');
      console.log('|---|---:|---:|---:|---:|---:|---:|---:|---:|');
      let reference = null;
      for (const [name, tool] of tools) {
        // A tool and, for each checkout --base names, the same function of that checkout.
        const variants = [tool, ...(bases[name] || [])];
        const files = variants.map((v, i) => ({
          diff: path.join(work, `${pair.name}.${name}.${i}.diff`),
          out: path.join(work, `${pair.name}.${name}.${i}.out`),
        }));
        let timings = null;
        try {
          const repeat = tool.vorlix ? opts.repeat : 1;
          timings = measureDiffs(variants.map((v, i) => () => v.diff(pair.old, pair.new, files[i].diff)), repeat);
        } catch (error) {
          console.log(`| ${[tool.label || name, `failed: ${error.message.split('\n')[0]}`, '', '', '', '', '', '', ''].join(' | ')} |`);
        }
        let ownSize = null;  // this checkout's size of the function, for its base rows
        variants.forEach((variant, i) => {
          if (!timings) return;
          let row;
          try {
            const d = timings[i];
            const size = fs.statSync(files[i].diff).size;
            const p = measure(variant.patch(pair.old, files[i].diff, files[i].out));
            if (!sameFile(files[i].out, pair.new)) throw new Error('patch output differs from the new file');
            if (name === 'diff' && i === 0) reference = { size, seconds: d.seconds };
            if (i === 0) ownSize = size;
            const beyond = (peak) => (variant.vorlix ? ` (+${mib(peak - baseline)})` : '');
            const ratio = (v, r) => (reference ? (v / r).toFixed(2) : '');
            row = [
              variant.label || name,
              size,
              reference ? ratio(size, reference.size) : '',
              i > 0 && ownSize ? (ownSize / size).toFixed(4) : '',
              d.seconds.toFixed(2),
              reference ? ratio(d.seconds, reference.seconds) : '',
              mib(d.peak) + beyond(d.peak),
              p.seconds.toFixed(2),
              mib(p.peak) + beyond(p.peak),
            ];
          } catch (error) {
            row = [variant.label || name, `failed: ${error.message.split('\n')[0]}`, '', '', '', '', '', '', ''];
          }
          console.log(`| ${row.join(' | ')} |`);
        });
        for (const f of fs.readdirSync(work)) fs.rmSync(path.join(work, f), { force: true });
      }
      const diffBudget = 6 * oldSize + 2 * newSize + 16 * kMiB;
      const windowBudget = 64 * kMiB + 10 * kDefaultWindowSize;
      console.log(`\nMemory budgets: diff() peak ${mib(diffBudget)} MiB (6 bytes per old byte + 2 per new byte + 16 MiB);` +
        ` diffWindow() ${mib(windowBudget)} MiB beyond the baseline (64 MiB + 10 bytes per byte of the default window).`);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function fail(error) {
  console.error(`bench: ${error.message}`);
  process.exit(1);
}

try {
  const { kWriteDocFlag, writeBenchmarkDoc } = require('./benchmark_doc');
  if (process.argv.includes(kWriteDocFlag)) writeBenchmarkDoc(process.argv.slice(2)).catch(fail);
  else main();
} catch (error) {
  fail(error);
}
