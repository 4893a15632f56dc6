#!/usr/bin/env node
'use strict';
// Makes the prebuilt module of this machine, prebuilds/<platform>-<arch>/vorlix.glibc.node: named as
// prebuildify names a Node-API build, and found there by node-gyp-build. It links libdivsufsort,
// liblzma, libstdc++ and libgcc statically and exports only its two entry points, so it loads on a
// machine with none of them, as long as its glibc is at least the newest version its symbols need.
// Debian only: libdivsufsort's static library is built here from Debian's source package
// (`apt-get source`, which needs a deb-src entry: node scripts/setup.js --prebuild); liblzma's is
// Debian's own liblzma.a (liblzma-dev).
// Usage: node scripts/prebuild.js [--clean | --check]
//   --clean  rebuild the static libraries too
//   --check  only check the prebuilt module there is (npm publish runs this: a package without it
//            would make every install build from source)
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { build, BuildError, root } = require('./build');

const kWork = path.join(root, 'build-prebuild');
const kSourceDir = path.join(kWork, 'source');
const kDepsBuildDir = path.join(kWork, 'deps-build');
const kDepsDir = path.join(kWork, 'deps');
const kModuleBuildDir = path.join(kWork, 'module');
const kOutputDir = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
const kOutput = path.join(kOutputDir, 'vorlix.glibc.node');
// What the prebuilt module may still link dynamically: the C library's own parts.
const kAllowedNeeded = /^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux[-\w.]*\.so\.\d)$/;
const kExports = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

class PrebuildError extends Error {}

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', ...options });
  if (r.error) throw new PrebuildError(`vorlix: cannot run ${cmd}: ${r.error.message}`);
  if (r.status !== 0) throw new PrebuildError(`vorlix: ${cmd} ${args.join(' ')} failed.`);
}

function output(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.error || r.status !== 0) throw new PrebuildError(`vorlix: ${cmd} ${args.join(' ')} failed: ${r.error?.message ?? r.stderr}`);
  return r.stdout;
}

// libdivsufsort and libdivsufsort64 as position-independent static libraries in kDepsDir.
function buildDivsufsort() {
  const libDir = path.join(kDepsDir, 'lib');
  if (['libdivsufsort.a', 'libdivsufsort64.a'].every((f) => fs.existsSync(path.join(libDir, f)))) return;
  for (const dir of [kSourceDir, kDepsBuildDir, kDepsDir]) fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(kSourceDir, { recursive: true });
  run('apt-get', ['source', '-q', 'libdivsufsort'], { cwd: kSourceDir });
  const source = fs.readdirSync(kSourceDir)
    .find((f) => f.startsWith('libdivsufsort-') && fs.statSync(path.join(kSourceDir, f)).isDirectory());
  if (!source) throw new PrebuildError('vorlix: apt-get source libdivsufsort left no source folder.');
  run('cmake', [
    '-S', path.join(kSourceDir, source), '-B', kDepsBuildDir,
    '-DCMAKE_BUILD_TYPE=Release', '-DBUILD_SHARED_LIBS=OFF', '-DBUILD_DIVSUFSORT64=ON', '-DBUILD_EXAMPLES=OFF',
    '-DCMAKE_POSITION_INDEPENDENT_CODE=ON', '-DCMAKE_POLICY_VERSION_MINIMUM=3.5',
    `-DCMAKE_INSTALL_PREFIX=${kDepsDir}`, '-DCMAKE_INSTALL_LIBDIR=lib', '-Wno-dev',
  ]);
  run('cmake', ['--build', kDepsBuildDir, '-j', String(Math.min(os.cpus().length, 8))]);
  run('cmake', ['--install', kDepsBuildDir]);
}

// The facts of the built module that the prebuild promises, read with readelf.
function inspect(file) {
  const dynamic = output('readelf', ['-d', '-W', file]);
  const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  const exported = output('readelf', ['--dyn-syms', '-W', file]).split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length >= 8 && f[6] !== 'UND' && (f[4] === 'GLOBAL' || f[4] === 'WEAK') && f[3] !== 'SECTION')
    .map((f) => f[7].split('@')[0]);
  const versions = output('readelf', ['-V', '-W', file]).matchAll(/Name: GLIBC_([\d.]+)/g);
  const glibcVersions = [...new Set([...versions].map((m) => m[1]))];
  glibcVersions.sort((a, b) => a.localeCompare(b, 'en', { numeric: true }));
  return { needed, exported, textrel: /\(TEXTREL\)/.test(dynamic), glibcVersions };
}

function check(file) {
  const facts = inspect(file);
  const problems = [];
  const extra = facts.needed.filter((lib) => !kAllowedNeeded.test(lib));
  if (extra.length > 0) problems.push(`links dynamically to ${extra.join(', ')}`);
  const unexpected = facts.exported.filter((name) => !kExports.includes(name));
  if (unexpected.length > 0) problems.push(`exports ${unexpected.slice(0, 5).join(', ')}${unexpected.length > 5 ? ', ...' : ''}`);
  if (facts.textrel) problems.push('has text relocations (a library archive without -fPIC)');
  if (problems.length > 0) throw new PrebuildError(`vorlix: the prebuilt module ${file} ${problems.join('; ')}.`);
  return facts;
}

// Loads the module as the package will, from prebuilds/ only, and round-trips a diff.
function tryLoad() {
  const probe = `
    const native = require('node-gyp-build')(process.argv[1]);
    const a = Buffer.from('the quick brown fox jumps over the lazy dog'.repeat(50));
    const b = Buffer.concat([a.subarray(0, 900), Buffer.from('a small change'), a.subarray(950)]);
    if (!native.patch(a, native.diff(a, b)).equals(b)) process.exit(1);`;
  run(process.execPath, ['-e', probe, root], { cwd: root, env: { ...process.env, PREBUILDS_ONLY: '1' } });
}

function summary(facts) {
  const glibc = facts.glibcVersions[facts.glibcVersions.length - 1] ?? 'any';
  return `${path.relative(root, kOutput)}: ${fs.statSync(kOutput).size} bytes, links ${facts.needed.join(', ')}, ` +
    `needs glibc ${glibc} or newer.`;
}

function main() {
  if (process.platform !== 'linux') throw new PrebuildError('vorlix: prebuilt modules are made on Linux (Debian) only.');
  if (process.argv.includes('--check')) {
    if (!fs.existsSync(kOutput)) {
      throw new PrebuildError(`vorlix: ${path.relative(root, kOutput)} is missing: run npm run prebuild first.`);
    }
    console.log(`vorlix: checked ${summary(check(kOutput))}`);
    return;
  }
  if (process.argv.includes('--clean')) fs.rmSync(kWork, { recursive: true, force: true });
  buildDivsufsort();
  build({
    buildDir: kModuleBuildDir,
    cmakeArgs: ['-DVORLIX_STATIC_DEPS=ON', `-DCMAKE_PREFIX_PATH=${kDepsDir}`],
  });
  const facts = check(path.join(kModuleBuildDir, 'Release', 'vorlix.node'));
  fs.rmSync(kOutputDir, { recursive: true, force: true });
  fs.mkdirSync(kOutputDir, { recursive: true });
  fs.copyFileSync(path.join(kModuleBuildDir, 'Release', 'vorlix.node'), kOutput);
  tryLoad();
  console.log(`vorlix: made ${summary(facts)}`);
}

try {
  main();
} catch (error) {
  if (!(error instanceof PrebuildError || error instanceof BuildError)) throw error;
  console.error(error.message);
  process.exit(1);
}
