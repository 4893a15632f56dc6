#!/usr/bin/env node
'use strict';
// The link step of diff's cover search on a pair built to make it work hardest, beside a control of
// the same shape, with another build (today's, before a change) in the same run.
//
//   node bench/link_step.js --base path/to/other/vorlix.node [--size MiB] [--repeat N] [--threads N]
//
// Each unit of the trap pair is a shared block A, then in the old file Z, Y and S, in the new file G, Y
// and T: G differs from Z in every byte and Y is Z shifted down by one, so that Y, found exactly further
// on in the old file, also costs almost nothing as a difference on A's diagonal; S and T (which differ in
// every byte) end the match with Y. Linking Y onto A's cover then
// succeeds without growing it, at each of the next 500 positions. In the control, Y is unrelated to Z
// and the link is refused at once. Both builds' diffs must be the same bytes.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { kMiB, requireGnuTime, checkModuleLoads, runOp, randomBytes, median, runMain } = require('./measure');

const kShared = 64 * 1024;  // A
const kGap = 16;            // G: the gap between A's cover and the match Y
const kMatch = kMiB;        // Y
const kEnd = 8;             // S and T

function makePair(dir, name, sizeMiB, isTrap) {
  const oldParts = [];
  const newParts = [];
  for (let unit = 0, size = 0; size < sizeMiB * kMiB; unit++, size += kShared + kGap + kMatch + kEnd) {
    const shared = randomBytes(kShared, `${name} shared ${unit}`);
    const z = randomBytes(kGap + kMatch, `${name} z ${unit}`);
    const g = Buffer.from(z.subarray(0, kGap).map((b) => b ^ 0x80));
    const y = isTrap ? Buffer.from(z.subarray(kGap).map((b) => (b + 255) & 255))
      : randomBytes(kMatch, `${name} y ${unit}`);
    const s = randomBytes(kEnd, `${name} s ${unit}`);
    oldParts.push(shared, z, y, s);
    newParts.push(shared, g, y, Buffer.from(s.map((b) => b ^ 0xff)));
  }
  const pair = { name, old: path.join(dir, `${name}.old`), new: path.join(dir, `${name}.new`) };
  fs.writeFileSync(pair.old, Buffer.concat(oldParts));
  fs.writeFileSync(pair.new, Buffer.concat(newParts));
  return pair;
}

function parseArgs(argv) {
  const opts = { base: null, sizeMiB: 16, repeat: 3, threads: 1 };
  for (let i = 0; i < argv.length; i++) {
    const next = () => argv[++i];
    if (argv[i] === '--base') opts.base = path.resolve(next());
    else if (argv[i] === '--size') opts.sizeMiB = Number(next());
    else if (argv[i] === '--repeat') opts.repeat = Math.max(1, Number(next()));
    else if (argv[i] === '--threads') opts.threads = Number(next());
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!opts.base) throw new Error('--base is needed');
  return opts;
}

function main() {
  requireGnuTime();
  const opts = parseArgs(process.argv.slice(2));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-link-'));
  const builds = [{ label: 'base', args: ['--module', opts.base] }, { label: 'this build', args: [] }];
  for (const b of builds) checkModuleLoads(b.args);
  console.log(`diff with threads ${opts.threads}; ${opts.repeat} run(s) per build, alternating, median call time\n`);
  console.log('| pair | base s | this build s | ratio | diff bytes | same bytes |');
  console.log('|---|---:|---:|---:|---:|---|');
  try {
    for (const [name, isTrap] of [[`link-trap${opts.sizeMiB}`, true], [`link-control${opts.sizeMiB}`, false]]) {
      const pair = makePair(work, name, opts.sizeMiB, isTrap);
      const seconds = builds.map(() => []);
      const digests = builds.map(() => new Set());
      let size = 0;
      for (let r = 0; r < opts.repeat; r++) {
        builds.forEach((b, i) => {
          const diffFile = path.join(work, `${name}.${i}.diff`);
          const args = ['diff', pair.old, pair.new, diffFile, '--threads', String(opts.threads), ...b.args];
          seconds[i].push(runOp(args).seconds);
          const diff = fs.readFileSync(diffFile);
          size = diff.length;
          digests[i].add(crypto.createHash('sha256').update(diff).digest('hex'));
          fs.rmSync(diffFile);
        });
      }
      const [base, mine] = seconds.map(median);
      const isSame = digests[0].size === 1 && digests[1].size === 1 && [...digests[0]][0] === [...digests[1]][0];
      const row = [name, base.toFixed(2), mine.toFixed(2), (mine / base).toFixed(2), size, isSame ? 'yes' : 'NO'];
      console.log(`| ${row.join(' | ')} |`);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

runMain(main);
