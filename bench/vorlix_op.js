'use strict';
// Runs one vorlix function on files, synchronously, in a process of its own so that the benchmark
// can measure its time and peak memory from outside. Prints the seconds the call itself took (without
// the process start and the module load) on stdout as {"callSeconds": s}.
//   node bench/vorlix_op.js diff|patch OLD IN OUT [options]       (in-memory forms; files read and written here)
//   node bench/vorlix_op.js diffStream|... OLD IN OUT [windowSize] [options]
//   node bench/vorlix_op.js baseline [options]                     (loads the module and exits)
// options: --threads N (the diff functions' threads option), --module PATH (another build of vorlix.node)
const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
function takeOption(name) {
  const at = args.indexOf(name);
  if (at < 0) return undefined;
  const [, value] = args.splice(at, 2);
  return value;
}
const threads = takeOption('--threads');
const modulePath = takeOption('--module');
const vorlix = require(modulePath ? path.resolve(modulePath) : '..');
const options = threads === undefined ? {} : { threads: Number(threads) };

const [fn, oldPath, inPath, outPath, windowSize] = args;
if (fn === 'baseline') process.exit(0);
const start = process.hrtime.bigint();
if (fn === 'diff') {
  fs.writeFileSync(outPath, vorlix.diff(fs.readFileSync(oldPath), fs.readFileSync(inPath), options));
} else if (fn === 'patch') {
  fs.writeFileSync(outPath, vorlix.patch(fs.readFileSync(oldPath), fs.readFileSync(inPath)));
} else if (fn === 'diffWindow' && windowSize !== undefined) {
  vorlix.diffWindow(oldPath, inPath, outPath, Number(windowSize), options);
} else if (fn.startsWith('diff') && typeof vorlix[fn] === 'function') {
  vorlix[fn](oldPath, inPath, outPath, options);
} else if (typeof vorlix[fn] === 'function') {
  vorlix[fn](oldPath, inPath, outPath);
} else {
  console.error(`unknown function ${fn}`);
  process.exit(2);
}
// A plain write to fd 1: process.stdout would load stream code whose memory the peak would count.
fs.writeSync(1, `${JSON.stringify({ callSeconds: Number(process.hrtime.bigint() - start) / 1e9 })}\n`);
