'use strict';
// Runs one patch function of a given build of the module on a hostile diff, synchronously, in a
// process of its own, and prints {"callSeconds", "peakRssBytes", "outcome"} on stdout.
//   node bench/hostile_op.js MODULE patch|patchSingleStream|patchStream OLD DIFF OUT MAXOUTPUT MAXMEMORY
const fs = require('node:fs');

const [modulePath, fn, oldPath, diffPath, outPath, maxOutput, maxMemory] = process.argv.slice(2);
const vorlix = require(modulePath);
const options = { maxOutputBytes: Number(maxOutput), maxWorkingMemoryBytes: Number(maxMemory) };
const inputs = fn === 'patch' ? [fs.readFileSync(oldPath), fs.readFileSync(diffPath)] : [oldPath, diffPath, outPath];
let outcome;
const start = process.hrtime.bigint();
try {
  const result = vorlix[fn](...inputs, options);
  const size = Buffer.isBuffer(result) ? result.length : fs.statSync(outPath).size;
  outcome = `ok, ${size} bytes`;
} catch (error) {
  outcome = `error: ${error.message}${error.reason ? ` (${error.reason})` : ''}`;
}
const callSeconds = Number(process.hrtime.bigint() - start) / 1e9;
// A plain write to fd 1: process.stdout would load stream code whose memory the peak would count.
fs.writeSync(1, `${JSON.stringify({ callSeconds, peakRssBytes: process.resourceUsage().maxRSS * 1024, outcome })}\n`);
