#!/usr/bin/env node
'use strict';
// Configures and builds the native module (and, with --all, the unit tests) with CMake.
// Usage: node scripts/build.js [--all] [--sanitize]
//   --all       also build the C++ unit tests (what `npm test` needs)
//   --sanitize  build into build-asan/ under AddressSanitizer and UndefinedBehaviorSanitizer
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const args = new Set(process.argv.slice(2));
const sanitize = args.has('--sanitize');
const all = args.has('--all') || sanitize;

function run(cmd, cmdArgs) {
  const r = spawnSync(cmd, cmdArgs, { cwd: root, stdio: 'inherit' });
  if (r.error) {
    console.error(`vorlix: cannot run ${cmd}: ${r.error.message}`);
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}

run('bash', [path.join(__dirname, 'ensure-deps.sh')]);

const buildDir = path.join(root, sanitize ? 'build-asan' : 'build');
const configure = ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=' + (sanitize ? 'RelWithDebInfo' : 'Release')];
if (sanitize) configure.push('-DVORLIX_SANITIZE=ON', '-DVORLIX_BUILD_MODULE=OFF');
if (!fs.existsSync(path.join(buildDir, 'CMakeCache.txt'))) run('cmake', configure);

const jobs = String(Math.max(1, Math.min(os.cpus().length, 8)));
const build = ['--build', buildDir, '-j', jobs];
if (!all) build.push('--target', 'vorlix');
run('cmake', build);
