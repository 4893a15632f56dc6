#!/usr/bin/env node
'use strict';
// Makes the prebuilt modules prebuilds/linux-x64/vorlix.glibc.node and
// prebuilds/linux-arm64/vorlix.glibc.node: named as prebuildify names a Node-API build, and found
// there by node-gyp-build. Each links libdivsufsort, liblzma, libstdc++ and libgcc statically and
// exports only its two entry points, so it loads on a machine with none of them whose glibc is 2.31
// (Debian 11, Ubuntu 20.04, RHEL 9) or newer: both are built in a Debian 11 root
// (scripts/debian-roots.js), the arm64 one with Debian's cross compiler, and a module needing a newer
// glibc symbol is refused. libdivsufsort's static libraries are built there from Debian's source
// package (`apt-get source` on this machine, which needs a deb-src entry: node scripts/setup.js
// --prebuild); liblzma's are Debian 11's own liblzma.a (liblzma-dev, liblzma-dev:arm64). Each module
// is then loaded as the package loads it, the x64 one here and in the Debian 11 root, the arm64 one
// in a root holding Debian's arm64 Node under qemu-user-static. Debian only; needs root.
// Usage: node scripts/prebuild.js [--clean | --check]
//   --clean  make the roots and the static libraries afresh too
//   --check  only check the prebuilt modules there are (npm publish runs this: a package without
//            them would make every install build from source)
// (node scripts/prebuild.js --build TARGET SOURCE is what runs inside the Debian 11 root.)
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { build, BuildError, root } = require('./build');
const { kBuildRoot, kArm64Root, ensureRoot, runInRoot, run, CommandError } = require('./debian-roots');
const { kGlibcFloor, compareGlibc } = require('../lib/prebuilt');

const kWork = path.join(root, 'build-prebuild');
const kSourceDir = path.join(kWork, 'source');
// The machine each prebuilt module is for, as readelf -h names it, how CMake compiles for it in the
// Debian 11 root, and the root that runs its Node.
const kTargets = [
  { name: 'linux-x64', arch: 'x64', machine: 'Advanced Micro Devices X86-64', cmakeArgs: [], runRoot: kBuildRoot },
  {
    name: 'linux-arm64', arch: 'arm64', machine: 'AArch64', runRoot: kArm64Root,
    cmakeArgs: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'aarch64-linux-gnu.cmake')}`],
  },
];
// What a prebuilt module may still link dynamically: the C library's own parts.
const kAllowedNeeded = /^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux[-\w.]*\.so\.\d)$/;
const kExports = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

class PrebuildError extends Error {}

const outputFile = (target) => path.join(root, 'prebuilds', target.name, 'vorlix.glibc.node');
const targetDir = (target) => path.join(kWork, target.name);

function output(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.error || r.status !== 0) throw new PrebuildError(`vorlix: ${cmd} ${args.join(' ')} failed: ${r.error?.message ?? r.stderr}`);
  return r.stdout;
}

// libdivsufsort's source, from Debian's source package, unpacked in kSourceDir. Returns its folder.
function divsufsortSource() {
  const find = () => fs.existsSync(kSourceDir) && fs.readdirSync(kSourceDir)
    .find((f) => f.startsWith('libdivsufsort-') && fs.statSync(path.join(kSourceDir, f)).isDirectory());
  if (!find()) {
    fs.rmSync(kSourceDir, { recursive: true, force: true });
    fs.mkdirSync(kSourceDir, { recursive: true });
    run('apt-get', ['source', '-q', 'libdivsufsort'], { cwd: kSourceDir });
  }
  const source = find();
  if (!source) throw new PrebuildError('vorlix: apt-get source libdivsufsort left no source folder.');
  return path.join(kSourceDir, source);
}

// In the Debian 11 root: libdivsufsort and libdivsufsort64 as position-independent static libraries
// for the target, then the module linked with them.
function buildInRoot(target, source) {
  const depsDir = path.join(targetDir(target), 'deps');
  const depsBuildDir = path.join(targetDir(target), 'deps-build');
  const libDir = path.join(depsDir, 'lib');
  if (!['libdivsufsort.a', 'libdivsufsort64.a'].every((f) => fs.existsSync(path.join(libDir, f)))) {
    for (const dir of [depsBuildDir, depsDir]) fs.rmSync(dir, { recursive: true, force: true });
    run('cmake', [
      '-S', source, '-B', depsBuildDir, ...target.cmakeArgs,
      '-DCMAKE_BUILD_TYPE=Release', '-DBUILD_SHARED_LIBS=OFF', '-DBUILD_DIVSUFSORT64=ON', '-DBUILD_EXAMPLES=OFF',
      '-DCMAKE_POSITION_INDEPENDENT_CODE=ON', `-DCMAKE_INSTALL_PREFIX=${depsDir}`, '-DCMAKE_INSTALL_LIBDIR=lib',
      '-Wno-dev',
    ]);
    run('cmake', ['--build', depsBuildDir, '-j', String(Math.min(os.cpus().length, 4))]);
    run('cmake', ['--install', depsBuildDir]);
  }
  build({
    buildDir: path.join(targetDir(target), 'module'),
    cmakeArgs: [...target.cmakeArgs, '-DVORLIX_STATIC_DEPS=ON', `-DCMAKE_PREFIX_PATH=${depsDir}`],
  });
}

// The facts of a built module that the prebuild promises, read with readelf.
function inspect(file) {
  const dynamic = output('readelf', ['-d', '-W', file]);
  const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  const exported = output('readelf', ['--dyn-syms', '-W', file]).split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length >= 8 && f[6] !== 'UND' && (f[4] === 'GLOBAL' || f[4] === 'WEAK') && f[3] !== 'SECTION')
    .map((f) => f[7].split('@')[0]);
  const versions = output('readelf', ['-V', '-W', file]).matchAll(/Name: GLIBC_([\d.]+)/g);
  const glibcVersions = [...new Set([...versions].map((m) => m[1]))].sort(compareGlibc);
  const machine = /^\s*Machine:\s+(.+?)\s*$/m.exec(output('readelf', ['-h', '-W', file]))?.[1];
  return { needed, exported, textrel: /\(TEXTREL\)/.test(dynamic), glibcVersions, machine };
}

function check(file, target) {
  const facts = inspect(file);
  const problems = [];
  if (facts.machine !== target.machine) problems.push(`is built for ${facts.machine}, not ${target.machine}`);
  const extra = facts.needed.filter((lib) => !kAllowedNeeded.test(lib));
  if (extra.length > 0) problems.push(`links dynamically to ${extra.join(', ')}`);
  const unexpected = facts.exported.filter((name) => !kExports.includes(name));
  if (unexpected.length > 0) {
    problems.push(`exports ${unexpected.slice(0, 5).join(', ')}${unexpected.length > 5 ? ', ...' : ''}`);
  }
  if (facts.textrel) problems.push('has text relocations (a library archive without -fPIC)');
  const tooNew = facts.glibcVersions.filter((v) => compareGlibc(v, kGlibcFloor) > 0);
  if (tooNew.length > 0) problems.push(`needs glibc ${tooNew.join(', ')}, newer than the ${kGlibcFloor} it is for`);
  if (problems.length > 0) throw new PrebuildError(`vorlix: the prebuilt module ${file} ${problems.join('; ')}.`);
  return facts;
}

// Loads the module as the package will, from prebuilds/ only, and round-trips a diff: here for the
// x64 module, and in the root that runs the target's Node.
const kProbe = `
  const native = require('node-gyp-build')(process.argv[1]);
  const a = Buffer.from('the quick brown fox jumps over the lazy dog'.repeat(50));
  const b = Buffer.concat([a.subarray(0, 900), Buffer.from('a small change'), a.subarray(950)]);
  if (!native.patch(a, native.diff(a, b)).equals(b)) process.exit(1);`;

function tryLoad(target) {
  const env = { PREBUILDS_ONLY: '1' };
  if (target.arch === process.arch) {
    run(process.execPath, ['-e', kProbe, root], { cwd: root, env: { ...process.env, ...env } });
  }
  const r = runInRoot(target.runRoot, 'node', ['-e', kProbe, root], { binds: [root], cwd: root, env });
  if (r.status !== 0) {
    throw new PrebuildError(`vorlix: the prebuilt module ${outputFile(target)} does not work in ${target.runRoot.name}.`);
  }
}

function summary(target, facts) {
  const glibc = facts.glibcVersions[facts.glibcVersions.length - 1] ?? 'any';
  const file = outputFile(target);
  return `${path.relative(root, file)}: ${facts.machine}, ${fs.statSync(file).size} bytes, ` +
    `links ${facts.needed.join(', ')}, needs glibc ${glibc} or newer.`;
}

function checkOnly() {
  for (const target of kTargets) {
    const file = outputFile(target);
    if (!fs.existsSync(file)) {
      throw new PrebuildError(`vorlix: ${path.relative(root, file)} is missing: run npm run prebuild first.`);
    }
    console.log(`vorlix: checked ${summary(target, check(file, target))}`);
  }
}

function makeAll() {
  if (process.argv.includes('--clean')) fs.rmSync(kWork, { recursive: true, force: true });
  ensureRoot(kBuildRoot);
  const source = divsufsortSource();
  const made = kTargets.map((target) => {
    const args = [__filename, '--build', target.name, source];
    runInRoot(kBuildRoot, 'node', args, { binds: [root], cwd: root, check: true });
    const built = path.join(targetDir(target), 'module', 'Release', 'vorlix.node');
    const facts = check(built, target);
    fs.rmSync(path.dirname(outputFile(target)), { recursive: true, force: true });
    fs.mkdirSync(path.dirname(outputFile(target)), { recursive: true });
    fs.copyFileSync(built, outputFile(target));
    return { target, facts };
  });
  ensureRoot(kArm64Root);
  for (const { target, facts } of made) {
    tryLoad(target);
    console.log(`vorlix: made ${summary(target, facts)}`);
  }
}

function main() {
  if (process.platform !== 'linux') throw new PrebuildError('vorlix: prebuilt modules are made on Linux (Debian) only.');
  const buildIndex = process.argv.indexOf('--build');
  if (buildIndex >= 0) {
    const [name, source] = process.argv.slice(buildIndex + 1);
    buildInRoot(kTargets.find((t) => t.name === name), source);
  } else if (process.argv.includes('--check')) {
    checkOnly();
  } else {
    makeAll();
  }
}

try {
  main();
} catch (error) {
  if (![PrebuildError, BuildError, CommandError].some((kind) => error instanceof kind)) throw error;
  console.error(error.message);
  process.exit(1);
}
