'use strict';
// The source build as a dependency install runs it (scripts/build.js): missing libraries end it with
// one message naming the packages for each system, and a build folder that a failed configure left,
// or one configured for another source folder, is configured afresh.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const kRoot = path.join(__dirname, '..', '..');

// Runs build() in a child: `hideLibraries` keeps CMake and pkg-config from finding the system's (CMake
// looks for headers and libraries only under a folder that holds none, as when cross-compiling).
function build(buildDir, { hideLibraries = false } = {}) {
  const cmakeArgs = !hideLibraries ? [] : [`-DCMAKE_FIND_ROOT_PATH=${path.join(buildDir, 'no-root')}`,
    '-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY', '-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY', '-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY'];
  const script = `
    const { build, BuildError } = require('./scripts/build');
    try { build({ buildDir: ${JSON.stringify(buildDir)}, cmakeArgs: ${JSON.stringify(cmakeArgs)} }); }
    catch (e) { if (!(e instanceof BuildError)) throw e; console.error(e.message); process.exit(1); }`;
  const env = { ...process.env, ...(hideLibraries ? { PKG_CONFIG_LIBDIR: path.join(buildDir, 'no-pkg-config') } : {}) };
  const r = spawnSync(process.execPath, ['-e', script], { cwd: kRoot, env, encoding: 'utf8' });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

test('missing libraries stop the build with their names and the packages to install; a stale folder is reconfigured', (t) => {
  const buildDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-build-'));
  t.after(() => fs.rmSync(buildDir, { recursive: true, force: true }));

  const failed = build(buildDir, { hideLibraries: true });
  assert.strictEqual(failed.code, 1);
  const lines = failed.stderr.trim().split('\n');
  assert.strictEqual(lines[0],
    'vorlix: cannot build the native module from source: libdivsufsort, liblzma and libxxhash not found.');
  assert.deepStrictEqual(lines.slice(-4).map((l) => l.trim().split(':')[0]), ['Debian/Ubuntu', 'Fedora', 'Alpine', 'macOS']);
  assert.match(failed.stderr, /sudo apt-get install .*libdivsufsort-dev liblzma-dev libxxhash-dev$/m);
  assert.doesNotMatch(failed.stderr, /CMake Error/, 'cmake\'s own output stays out of the message');

  // The folder now holds a cache of the failed configure; make it name another source folder too.
  const cache = path.join(buildDir, 'CMakeCache.txt');
  fs.writeFileSync(cache, fs.readFileSync(cache, 'utf8').replace(/^CMAKE_HOME_DIRECTORY:INTERNAL=.*$/m,
    `CMAKE_HOME_DIRECTORY:INTERNAL=${path.join(buildDir, 'elsewhere')}`));
  const rebuilt = build(buildDir);
  assert.strictEqual(rebuilt.code, 0, rebuilt.stdout + rebuilt.stderr);
  const native = require(path.join(buildDir, 'Release', 'vorlix.node'));
  const a = Buffer.from('a stale build folder is configured afresh. '.repeat(100));
  const b = Buffer.concat([a.subarray(0, 1000), Buffer.from('changed'), a.subarray(1100)]);
  assert.ok(native.patch(a, native.diff(a, b)).equals(b));
});
