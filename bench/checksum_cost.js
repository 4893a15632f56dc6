#!/usr/bin/env node
'use strict';
// What the checksum trailer costs on the real pairs in bench/data: 45 bytes of diff, and the time
// of the digests: at diff time the new and the old file are read and hashed once more (XXH3-128),
// at patch time the old file is read and hashed before patching and the output is hashed as it is
// written. Each pair is diffed with diffSingleStream with and without the trailer; then the two
// diffs are patched with patchSingleStream and with patch, alternating, --repeat times (default 7),
// and the medians are compared.
//
//   node bench/checksum_cost.js [--repeat N] [--only name,name]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vorlix = require('..');

const dataDir = path.join(__dirname, 'data');

function parseArgs(argv) {
  const opts = { repeat: 7, only: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--repeat') opts.repeat = Math.max(1, Number(argv[++i]));
    else if (argv[i] === '--only') opts.only = new Set(argv[++i].split(','));
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return opts;
}

const seconds = (fn) => {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1e9;
};
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

// Runs the two variants alternately, repeat times each; returns both medians.
function alternate(repeat, plain, checked) {
  const times = { plain: [], checked: [] };
  for (let i = 0; i < repeat; i++) {
    times.plain.push(seconds(plain));
    times.checked.push(seconds(checked));
  }
  return { plain: median(times.plain), checked: median(times.checked) };
}

function row(name, t) {
  const extra = t.checked - t.plain;
  return `| ${name} | ${(t.plain * 1000).toFixed(0)} | ${(t.checked * 1000).toFixed(0)} | ${(extra * 1000).toFixed(0)} | ${((100 * extra) / t.plain).toFixed(1)}% |`;
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const pairs = fs.readdirSync(dataDir).filter((n) => n.endsWith('.old')).map((n) => n.slice(0, -4))
    .filter((n) => fs.existsSync(path.join(dataDir, `${n}.new`)) && (!opts.only || opts.only.has(n)));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-checksum-bench-'));
  try {
    console.log('| pair, step | without trailer, ms | with trailer, ms | extra, ms | extra |');
    console.log('|---|---:|---:|---:|---:|');
    for (const name of pairs) {
      const oldPath = path.join(dataDir, `${name}.old`);
      const newPath = path.join(dataDir, `${name}.new`);
      const plainDiff = path.join(tmp, 'plain.diff');
      const checkedDiff = path.join(tmp, 'checked.diff');
      const out = path.join(tmp, 'out');
      const sizes = `${(fs.statSync(oldPath).size / 1e6).toFixed(1)} -> ${(fs.statSync(newPath).size / 1e6).toFixed(1)} MB`;
      // The diffs are slow on some pairs: one run each, alternated with the other.
      const diffs = alternate(1, () => vorlix.diffSingleStream(oldPath, newPath, plainDiff),
        () => vorlix.diffSingleStream(oldPath, newPath, checkedDiff, { checksum: true }));
      const added = fs.statSync(checkedDiff).size - fs.statSync(plainDiff).size;
      console.log(`${row(`${name} (${sizes}), diffSingleStream, diff +${added} bytes`, diffs)}`);
      console.log(row(`${name}, patchSingleStream`, alternate(opts.repeat,
        () => vorlix.patchSingleStream(oldPath, plainDiff, out), () => vorlix.patchSingleStream(oldPath, checkedDiff, out))));
      const oldData = fs.readFileSync(oldPath);
      const plain = fs.readFileSync(plainDiff);
      const checked = fs.readFileSync(checkedDiff);
      console.log(row(`${name}, patch (in memory)`, alternate(opts.repeat,
        () => vorlix.patch(oldData, plain), () => vorlix.patch(oldData, checked))));
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main();
