#!/usr/bin/env node
'use strict';
// Runs the C++ unit tests (ctest) and the JavaScript tests (node --test); fails if either fails.
// Usage: node scripts/test.js [--sanitize | --install]
//   --sanitize  the unit tests of build-asan/ only
//   --install   the tests of the packed package (test/install: installs of the tarball, with the
//               prebuilt module and without), then the JavaScript tests once more on the prebuilt
//               module (PREBUILDS_ONLY=1); needs `npm run prebuild` first
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const sanitize = process.argv.includes('--sanitize');
const install = process.argv.includes('--install');
const jobs = String(Math.max(1, Math.min(os.cpus().length, 8)));

function run(cmd, args, env) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env: { ...process.env, ...env } });
  if (r.error) console.error(`vorlix: cannot run ${cmd}: ${r.error.message}`);
  return r.status === 0;
}

function testFiles(dir) {
  const folder = path.join(root, 'test', dir);
  return fs.readdirSync(folder).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join(folder, f));
}
const runJs = (files, env) => run(process.execPath, ['--test', ...files], env);

function runUnitAndJs() {
  const buildDir = path.join(root, sanitize ? 'build-asan' : 'build');
  const unitOk = run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs],
    sanitize ? { ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=1', UBSAN_OPTIONS: 'print_stacktrace=1' } : {});
  const jsOk = sanitize || runJs(testFiles('js'));
  if (!unitOk) console.error('vorlix: C++ unit tests failed');
  if (!jsOk) console.error('vorlix: JavaScript tests failed');
  return unitOk && jsOk;
}

function runInstallTests() {
  const installOk = runJs(testFiles('install'));
  const prebuildOk = runJs(testFiles('js'), { PREBUILDS_ONLY: '1' });
  if (!installOk) console.error('vorlix: install tests failed');
  if (!prebuildOk) console.error('vorlix: JavaScript tests on the prebuilt module failed');
  return installOk && prebuildOk;
}

process.exit((install ? runInstallTests() : runUnitAndJs()) ? 0 : 1);
