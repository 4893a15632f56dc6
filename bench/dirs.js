#!/usr/bin/env node
'use strict';
// The directory diffs against what users do today, on successive releases of npm packages fetched
// with `npm pack` (into bench/tree-data/, not committed): per pair, the size and time of
//   - diffDir on the two package trees (and patchDir back: its time, peak memory, and a check that
//     the result equals the new tree entry by entry);
//   - the two package tarballs, uncompressed, diffed with vorlix `diff` (the command-line tool,
//     checksum trailer on, as a tree diff carries its digests), `zstd --ultra -22 --long=31
//     --patch-from` and `xdelta3 -9`;
//   - per file by path: vorlix `diff` of each file that changed, `xz -9e` of each file added, plus an
//     xz-compressed manifest of the paths (unchanged, changed with its size, added, removed).
// diffDir and the tar `diff` run through the command-line tool, alternately, --repeat times each
// (median time); both use the tool's default thread count. Peak memory is GNU time's maximum RSS.
//
//   node bench/dirs.js [--pairs name,name] [--repeat N] [--skip zstd22,xdelta3]
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const here = __dirname;
const root = path.join(here, '..');
const data = path.join(here, 'tree-data');
const cliPath = path.join(root, 'bin', 'vorlix.js');
const kMiB = 1024 * 1024;

// name, package, old version, new version, what the pair is
const kPairs = [
  ['typescript-minor', 'typescript', '5.4.5', '5.5.2', 'a compiler, minor release (116 -> 120 files)'],
  ['next-patch', 'next', '14.2.2', '14.2.3', 'a web framework, patch release (6,303 files)'],
  ['angular-patch', '@angular/core', '17.3.0', '17.3.1', 'a web framework, patch release (389 files)'],
  ['webpack-patch', 'webpack', '5.90.0', '5.90.1', 'a bundler, patch release (673 files)'],
  ['eslint-minor', 'eslint', '8.56.0', '8.57.0', 'a linter, minor release (408 files)'],
  ['date-fns-major', 'date-fns', '2.30.0', '3.0.0', 'a utility library, major release that moved its files (5,722 -> 4,317)'],
  ['lodash-major', 'lodash', '3.10.1', '4.0.0', 'a utility library, major release that moved its files (421 -> 520)'],
];

function run(argv, options = {}) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', maxBuffer: 64 * kMiB, ...options });
  if (r.status !== 0) throw new Error(`${argv.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

// Seconds and peak MiB of a command, from GNU time.
function measure(argv) {
  const r = spawnSync('/usr/bin/time', ['-f', '%e %M', ...argv], { encoding: 'utf8', maxBuffer: 64 * kMiB });
  if (r.status !== 0) throw new Error(`${argv.join(' ')} failed: ${r.stderr}`);
  const [seconds, kib] = r.stderr.trim().split('\n').pop().split(' ').map(Number);
  return { seconds, peakMiB: kib / 1024 };
}

function which(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
}

// The package's tarball, uncompressed, and its tree (the tarball's "package/" folder).
function fetchRelease(pkg, version, dir) {
  const tar = `${dir}.tar`;
  if (fs.existsSync(tar) && fs.existsSync(dir)) return { tar, tree: path.join(dir, 'package') };
  const work = fs.mkdtempSync(path.join(data, 'fetch-'));
  try {
    const name = run(['npm', 'pack', '--silent', `${pkg}@${version}`], { cwd: work }).trim().split('\n').pop();
    const out = fs.openSync(tar, 'w');
    try {
      run(['gzip', '-dc', path.join(work, name)], { stdio: ['ignore', out, 'pipe'] });
    } finally {
      fs.closeSync(out);
    }
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    run(['tar', '-xf', tar, '-C', dir]);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  return { tar, tree: path.join(dir, 'package') };
}

function listFiles(dir) {
  const files = new Map();
  (function walk(rel) {
    for (const entry of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const r = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(r);
      else if (entry.isFile()) files.set(r, path.join(dir, r));
    }
  })('');
  return files;
}

function xzSize(bytes, work) {
  const file = path.join(work, 'xz-input');
  fs.writeFileSync(file, bytes);
  return run(['xz', '-9e', '-T1', '-c', file], { encoding: 'buffer' }).length;
}

// What updating by path costs: the diffs of the changed files, the added files compressed, and a
// compressed manifest.
function byPathSize(oldTree, newTree, work) {
  const vorlix = require(root);
  const oldFiles = listFiles(oldTree);
  const newFiles = listFiles(newTree);
  const lines = [];
  let total = 0;
  for (const [rel, p] of newFiles) {
    const bytes = fs.readFileSync(p);
    const old = oldFiles.get(rel);
    if (old && fs.readFileSync(old).equals(bytes)) {
      lines.push(`U ${rel}`);
    } else if (old) {
      lines.push(`C ${rel} ${bytes.length}`);
      total += vorlix.diff(fs.readFileSync(old), bytes, { checksum: true }).length;
    } else {
      lines.push(`A ${rel} ${bytes.length}`);
      total += xzSize(bytes, work);
    }
  }
  for (const rel of oldFiles.keys()) if (!newFiles.has(rel)) lines.push(`D ${rel}`);
  return total + xzSize(Buffer.from(lines.join('\n')), work);
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function parseArgs(argv) {
  const opts = { pairs: null, repeat: 3, skip: new Set() };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--pairs') opts.pairs = new Set(argv[++i].split(','));
    else if (argv[i] === '--repeat') opts.repeat = Number(argv[++i]);
    else if (argv[i] === '--skip') opts.skip = new Set(argv[++i].split(','));
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return opts;
}

const fmt = (n) => Math.round(n).toLocaleString('en-US');

function benchPair([name, pkg, oldVersion, newVersion, what], opts) {
  const oldRelease = fetchRelease(pkg, oldVersion, path.join(data, `${name}.old`));
  const newRelease = fetchRelease(pkg, newVersion, path.join(data, `${name}.new`));
  const work = fs.mkdtempSync(path.join(data, `${name}-run-`));
  try {
    const p = (file) => path.join(work, file);
    const rows = [];
    // diffDir and the tar diff, alternately.
    const dirTimes = [];
    const tarTimes = [];
    let dirPeak = 0;
    let tarPeak = 0;
    for (let round = 0; round < opts.repeat; round++) {
      const d = measure(['node', cliPath, 'diff', oldRelease.tree, newRelease.tree, p('tree.vdir')]);
      const t = measure(['node', cliPath, 'diff', oldRelease.tar, newRelease.tar, p('tar.diff')]);
      dirTimes.push(d.seconds);
      tarTimes.push(t.seconds);
      dirPeak = Math.max(dirPeak, d.peakMiB);
      tarPeak = Math.max(tarPeak, t.peakMiB);
    }
    const dirTime = median(dirTimes);
    const tarTime = median(tarTimes);
    fs.rmSync(p('out'), { recursive: true, force: true });
    const patched = measure(['node', cliPath, 'patch', oldRelease.tree, p('tree.vdir'), p('out')]);
    const { assertSameTree } = require(path.join(root, 'test', 'js', 'tree_fixture.js'));
    assertSameTree(p('out'), newRelease.tree);
    rows.push(['diffDir', fs.statSync(p('tree.vdir')).size, dirTime, dirPeak, patched.seconds, patched.peakMiB]);
    const tarPatch = measure(['node', cliPath, 'patch', oldRelease.tar, p('tar.diff'), p('tar.out')]);
    if (!fs.readFileSync(p('tar.out')).equals(fs.readFileSync(newRelease.tar))) throw new Error('tar patch differs');
    rows.push(['tars: vorlix diff', fs.statSync(p('tar.diff')).size, tarTime, tarPeak, tarPatch.seconds, tarPatch.peakMiB]);
    const peers = [
      ['zstd22', 'tars: zstd --ultra -22 --long=31 --patch-from', 'zstd',
        (o, n, d) => ['zstd', '-q', '-f', '-22', '--ultra', '--long=31', `--patch-from=${o}`, n, '-o', d],
        (o, d, n) => ['zstd', '-q', '-f', '-d', '--long=31', `--patch-from=${o}`, d, '-o', n]],
      ['xdelta3', 'tars: xdelta3 -9', 'xdelta3',
        (o, n, d) => ['xdelta3', '-9', '-f', '-e', '-s', o, n, d],
        (o, d, n) => ['xdelta3', '-f', '-d', '-s', o, d, n]],
    ];
    for (const [key, label, command, diff, patch] of peers) {
      if (opts.skip.has(key) || !which(command)) continue;
      const m = measure(diff(oldRelease.tar, newRelease.tar, p(`${key}.diff`)));
      const pm = measure(patch(oldRelease.tar, p(`${key}.diff`), p(`${key}.out`)));
      if (!fs.readFileSync(p(`${key}.out`)).equals(fs.readFileSync(newRelease.tar))) throw new Error(`${key} differs`);
      rows.push([label, fs.statSync(p(`${key}.diff`)).size, m.seconds, m.peakMiB, pm.seconds, pm.peakMiB]);
    }
    rows.push(['by path: diff per file + xz -9e + manifest', byPathSize(oldRelease.tree, newRelease.tree, work)]);
    const dirSize = rows[0][1];
    console.log(`\n**${name}** (${pkg} ${oldVersion} -> ${newVersion}: ${what}; tars ${fmt(fs.statSync(oldRelease.tar).size)} -> ${fmt(fs.statSync(newRelease.tar).size)} bytes)\n`);
    console.log('| what | diff bytes | vs diffDir | diff s | diff peak MiB | patch s | patch peak MiB |');
    console.log('|---|---:|---:|---:|---:|---:|---:|');
    for (const [label, size, seconds, peak, patchSeconds, patchPeak] of rows) {
      const cells = [label, fmt(size), (size / dirSize).toFixed(3)];
      cells.push(seconds === undefined ? '' : seconds.toFixed(2), peak === undefined ? '' : peak.toFixed(1));
      cells.push(patchSeconds === undefined ? '' : patchSeconds.toFixed(2), patchPeak === undefined ? '' : patchPeak.toFixed(1));
      console.log(`| ${cells.join(' | ')} |`);
    }
    console.log(`\ndiffDir time / tar diff time: ${(dirTime / tarTime).toFixed(2)} (medians of ${opts.repeat} alternating rounds: ` +
      `${dirTimes.map((s) => s.toFixed(2)).join(', ')} s against ${tarTimes.map((s) => s.toFixed(2)).join(', ')} s)`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function main() {
  if (!fs.existsSync('/usr/bin/time')) throw new Error('GNU time is needed (Debian package: time)');
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(data, { recursive: true });
  for (const pair of kPairs) if (!opts.pairs || opts.pairs.has(pair[0])) benchPair(pair, opts);
}

main();
