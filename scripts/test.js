#!/usr/bin/env node
'use strict';
// Runs the C++ unit tests (ctest) and the JavaScript tests (node --test); fails if either fails.
// Usage: node scripts/test.js [--sanitize | --install]
//   --sanitize  the unit tests of build-asan/ only
//   --install   the tests of the packed package (test/install: installs of the tarball, with the
//               prebuilt modules and without), then the JavaScript tests on the prebuilt modules
//               (PREBUILDS_ONLY=1): the x64 one here and in the Debian 11 root (glibc 2.31), the arm64
//               one under qemu in the arm64 root (scripts/debian-roots.js); needs `npm run prebuild`
//               first
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { kBuildRoot, kArm64Root, ensureRoot, runInRoot, CommandError } = require('./debian-roots');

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

// The JavaScript tests in a Debian root, on the prebuilt module of its machine. The roots cannot
// run build/vorlix_hostile_diffs: its diffs are written here first, into hostileDir.
function runJsInRoot(layout, files, hostileDir, env = {}) {
  try {
    ensureRoot(layout);
  } catch (error) {
    if (!(error instanceof CommandError)) throw error;
    console.error(error.message);
    return false;
  }
  console.log(`vorlix: the JavaScript tests in ${layout.name}`);
  const options = {
    binds: [root, hostileDir], cwd: root, env: { PREBUILDS_ONLY: '1', VORLIX_HOSTILE_DIFFS: hostileDir, ...env },
  };
  return runInRoot(layout, 'node', ['--test', ...files], options).status === 0;
}
// Under emulation: the large inputs take minutes, and the source build has no compiler there.
const kArm64Env = { VORLIX_SKIP_LARGE_TESTS: '1' };
const kArm64Skipped = ['build.test.js'];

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
  const hostileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-hostile-'));
  try {
    const arm64Files = testFiles('js').filter((f) => !kArm64Skipped.includes(path.basename(f)));
    const hostileDiffs = path.join(root, 'build', 'vorlix_hostile_diffs');
    const results = [
      ['install tests', runJs(testFiles('install'))],
      ['JavaScript tests on the prebuilt module', runJs(testFiles('js'), { PREBUILDS_ONLY: '1' })],
      ['build/vorlix_hostile_diffs (npm test builds it)', run(hostileDiffs, [hostileDir])],
      [`JavaScript tests on the prebuilt module in ${kBuildRoot.name}`,
        runJsInRoot(kBuildRoot, testFiles('js'), hostileDir)],
      [`JavaScript tests on the arm64 prebuilt module in ${kArm64Root.name}`,
        runJsInRoot(kArm64Root, arm64Files, hostileDir, kArm64Env)],
    ];
    for (const [what, ok] of results) if (!ok) console.error(`vorlix: ${what} failed`);
    return results.every(([, ok]) => ok);
  } finally {
    fs.rmSync(hostileDir, { recursive: true, force: true });
  }
}

process.exit((install ? runInstallTests() : runUnitAndJs()) ? 0 : 1);
