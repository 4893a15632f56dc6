#!/usr/bin/env node
'use strict';
// Runs the C++ unit tests (ctest) and the JavaScript tests (node --test); fails if either fails.
// Usage: node scripts/test.js [--sanitize]   (--sanitize runs the unit tests of build-asan/ only)
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const sanitize = process.argv.includes('--sanitize');
const jobs = String(Math.max(1, Math.min(os.cpus().length, 8)));

function run(cmd, args, env) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env: { ...process.env, ...env } });
  if (r.error) console.error(`vorlix: cannot run ${cmd}: ${r.error.message}`);
  return r.status === 0;
}

const buildDir = path.join(root, sanitize ? 'build-asan' : 'build');
const unitOk = run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs],
  sanitize ? { ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=1', UBSAN_OPTIONS: 'print_stacktrace=1' } : {});
let jsOk = true;
if (!sanitize) {
  const jsDir = path.join(root, 'test', 'js');
  const files = fs.readdirSync(jsDir).filter((f) => f.endsWith('.test.js')).map((f) => path.join(jsDir, f));
  jsOk = run(process.execPath, ['--test', ...files]);
}
if (!unitOk) console.error('vorlix: C++ unit tests failed');
if (!jsOk) console.error('vorlix: JavaScript tests failed');
process.exit(unitOk && jsOk ? 0 : 1);
