'use strict';
// Runs one vorlix function on files, synchronously, in a process of its own so that the benchmark
// can measure its time and peak memory from outside. Prints the seconds the call itself took (without
// the process start and the module load) on stdout as {"callSeconds": s}.
//   node bench/vorlix_op.js diff|patch OLD IN OUT            (in-memory forms; files read and written here)
//   node bench/vorlix_op.js diffStream|... OLD IN OUT [windowSize]
//   node bench/vorlix_op.js baseline                          (loads the module and exits)
const fs = require('node:fs');
const vorlix = require('..');

const [fn, oldPath, inPath, outPath, windowSize] = process.argv.slice(2);
if (fn === 'baseline') process.exit(0);
const start = process.hrtime.bigint();
if (fn === 'diff' || fn === 'patch') {
  fs.writeFileSync(outPath, vorlix[fn](fs.readFileSync(oldPath), fs.readFileSync(inPath)));
} else if (fn === 'diffWindow' && windowSize !== undefined) {
  vorlix.diffWindow(oldPath, inPath, outPath, Number(windowSize));
} else if (typeof vorlix[fn] === 'function') {
  vorlix[fn](oldPath, inPath, outPath);
} else {
  console.error(`unknown function ${fn}`);
  process.exit(2);
}
// A plain write to fd 1: process.stdout would load stream code whose memory the peak would count.
fs.writeSync(1, `${JSON.stringify({ callSeconds: Number(process.hrtime.bigint() - start) / 1e9 })}\n`);
