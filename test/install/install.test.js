'use strict';
// The package as users get it: `npm pack`, then `npm install` of the tarball into fresh projects in
// npm's default and nested layouts. With the prebuilt module it installs and runs on a PATH holding
// no compiler, cmake or make, and the loaded module links neither libdivsufsort nor liblzma: here, on
// Debian 11 (glibc 2.31) and, with the arm64 module, on arm64 under qemu (the Debian roots of
// scripts/debian-roots.js); without it, the install builds the module from source. objdump checks
// what each prebuilt module needs of glibc and what machine it is for. Needs `npm run prebuild` first
// (npm run test:install).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { kBuildRoot, kArm64Root, ensureRoot, runInRoot } = require('../../scripts/debian-roots');
const { kGlibcFloor, compareGlibc } = require('../../lib/prebuilt');

const kRoot = path.join(__dirname, '..', '..');
const kPrebuild = 'prebuilds/linux-x64/vorlix.glibc.node';
const kArm64Prebuild = 'prebuilds/linux-arm64/vorlix.glibc.node';
const kLayouts = { default: [], nested: ['--install-strategy=nested'] };

let work;
let tarball;
let packedFiles;
// As a platform without a prebuild sees the package, and one whose glibc is too old for it.
let sourceOnlyTarball;
let brokenPrebuildTarball;
let toolsOnlyPath;

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...options });
  if (r.error) throw r.error;
  return { code: r.status, output: r.stdout + r.stderr, stdout: r.stdout };
}

// npm's own variables of the outer `npm run` would configure the inner npm: leave them out.
function cleanEnv(extra = {}) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([key]) => !/^npm_/i.test(key)));
  return { ...env, ...extra };
}

function which(command) {
  const r = run('sh', ['-c', `command -v ${command}`]);
  assert.strictEqual(r.code, 0, `${command} not found`);
  return fs.realpathSync(r.stdout.trim());
}

// A folder of links to node, npm and sh alone: what npm needs to install and run an install script.
// `tools` names the three files (in a Debian root, as the root sees them).
function makeToolsOnlyPath(name, tools) {
  const dir = path.join(work, `tools-only-bin-${name}`);
  fs.mkdirSync(dir);
  for (const [tool, file] of Object.entries(tools)) fs.symlinkSync(file, path.join(dir, tool));
  for (const tool of ['cc', 'c++', 'gcc', 'g++', 'clang++', 'cmake', 'make']) {
    assert.ok(!fs.existsSync(path.join(dir, tool)), tool);
  }
  return dir;
}

// Where the prebuilt module is installed and run: this machine, and Debian roots with an older glibc
// and another CPU. `exec` runs a command there as run() does here; each has its tools-only PATH.
const kMachines = [
  { name: 'this machine', prebuild: kPrebuild, layouts: Object.keys(kLayouts) },
  {
    name: 'Debian 11 x64 (glibc 2.31)', prebuild: kPrebuild, layouts: ['default'], root: kBuildRoot,
    tools: { node: '/usr/local/bin/node', npm: '/usr/local/bin/npm', sh: '/bin/sh' }, glibc: kGlibcFloor,
  },
  {
    name: 'Debian 13 arm64 under qemu', prebuild: kArm64Prebuild, layouts: ['default'], root: kArm64Root,
    tools: { node: '/usr/bin/node', npm: '/usr/local/bin/npm', sh: '/bin/sh' },
  },
];

// The machine's exec and tools-only PATH; a root sees the work folder and npm's cache of this
// machine at their own paths, and installs from that cache alone (it has no network set up).
function prepareMachine(machine) {
  if (!machine.root) {
    const tools = { node: fs.realpathSync(process.execPath), npm: which('npm'), sh: which('sh') };
    return { exec: run, env: cleanEnv({ PATH: makeToolsOnlyPath('here', tools) }), installArgs: [] };
  }
  ensureRoot(machine.root);
  const npmCache = run('npm', ['config', 'get', 'cache'], { env: cleanEnv() }).stdout.trim();
  const exec = (cmd, args, { cwd = work, env } = {}) => {
    const options = { binds: [work, npmCache], cwd, env, stdio: 'pipe', encoding: 'utf8' };
    const r = runInRoot(machine.root, cmd, args, options);
    return { code: r.status, output: r.stdout + r.stderr, stdout: r.stdout };
  };
  const env = { PATH: makeToolsOnlyPath(machine.root.name, machine.tools), npm_config_cache: npmCache };
  return { exec, env, installArgs: ['--offline'] };
}

// The same package with its prebuilt module changed by `change(file)`.
function repack(name, change) {
  const unpacked = path.join(work, `unpacked-${name}`);
  fs.mkdirSync(unpacked);
  assert.strictEqual(run('tar', ['-xzf', tarball, '-C', unpacked]).code, 0);
  change(path.join(unpacked, 'package', kPrebuild));
  const file = path.join(work, `vorlix-${name}.tgz`);
  assert.strictEqual(run('tar', ['-czf', file, '-C', unpacked, 'package']).code, 0);
  return file;
}

test.before(() => {
  for (const file of [kPrebuild, kArm64Prebuild]) {
    assert.ok(fs.existsSync(path.join(kRoot, file)), `${file} is missing: run npm run prebuild first`);
  }
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-install-'));
  const packed = run('npm', ['pack', '--json', '--pack-destination', work], { cwd: kRoot, env: cleanEnv() });
  assert.strictEqual(packed.code, 0, packed.output);
  const [info] = JSON.parse(packed.stdout);
  tarball = path.join(work, info.filename);
  packedFiles = info.files.map((f) => f.path);
  sourceOnlyTarball = repack('source-only', (file) => fs.rmSync(path.dirname(file), { recursive: true }));
  brokenPrebuildTarball = repack('broken-prebuild', (file) => fs.writeFileSync(file, 'not a shared object'));
  for (const machine of kMachines) Object.assign(machine, prepareMachine(machine));
  toolsOnlyPath = kMachines[0].env.PATH;
});

test.after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

function newProject(name) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }));
  return dir;
}

function npmInstall(project, file, args, env, exec = run) {
  return exec('npm', ['install', file, '--prefer-offline', '--no-audit', '--no-fund', ...args], { cwd: project, env });
}

// What each project runs: a round trip through the synchronous, callback and Promise forms, from
// CommonJS and from ESM. Each prints the path of the vorlix .node file mapped into the process.
const kLoadedModule = `require('node:fs').readFileSync('/proc/self/maps', 'utf8').split('\\n')
  .map((line) => line.split(/\\s+/).pop()).find((file) => /vorlix[^/]*\\.node$/.test(file))`;
const kCommonJsCheck = `
const assert = require('node:assert');
const fs = require('node:fs');
const vorlix = require('vorlix');
const { diffWindow, patchSingleStream } = require('vorlix/promises');
const a = Buffer.from('the quick brown fox jumps over the lazy dog. '.repeat(400));
const b = Buffer.concat([a.subarray(0, 5000), Buffer.from('a small change'), a.subarray(5100)]);
assert.ok(vorlix.patch(a, vorlix.diff(a, b)).equals(b));
fs.writeFileSync('a.bin', a);
fs.writeFileSync('b.bin', b);
vorlix.diffSingleStream('a.bin', 'b.bin', 'cb.diff', async (error) => {
  assert.ifError(error);
  await diffWindow('a.bin', 'b.bin', 'w.diff');
  await patchSingleStream('a.bin', 'w.diff', 'b2.bin');
  assert.ok(fs.readFileSync('b2.bin').equals(b));
  console.log(${kLoadedModule});
});
`;
const kEsmCheck = `
import assert from 'node:assert';
import { readFileSync } from 'node:fs';
import vorlix, { diff, patch } from 'vorlix';
import { diffWindow, patchSingleStream } from 'vorlix/promises';
const a = Buffer.from('the quick brown fox jumps over the lazy dog. '.repeat(400));
const b = Buffer.concat([a.subarray(0, 5000), Buffer.from('a small change'), a.subarray(5100)]);
assert.ok(patch(a, diff(a, b)).equals(b));
assert.strictEqual(vorlix.diff, diff);
await diffWindow('a.bin', 'b.bin', 'esm.diff', 4096);
await patchSingleStream('a.bin', 'esm.diff', 'b3.bin');
assert.ok(readFileSync('b3.bin').equals(b));
console.log(${kLoadedModule.replace("require('node:fs').readFileSync", 'readFileSync')});
`;

// Runs both checks in the project, with `exec` (run, or one that runs in a Debian root); returns the
// one module file both loaded.
function runChecks(project, env, exec = run) {
  fs.writeFileSync(path.join(project, 'check.cjs'), kCommonJsCheck);
  fs.writeFileSync(path.join(project, 'check.mjs'), kEsmCheck);
  const loaded = ['check.cjs', 'check.mjs'].map((script) => {
    const r = exec('node', [script], { cwd: project, env });
    assert.strictEqual(r.code, 0, `${script}: ${r.output}`);
    return r.stdout.trim();
  });
  assert.strictEqual(loaded[0], loaded[1]);
  return loaded[0];
}

const ldd = (file, exec = run) => exec('ldd', [file], {}).stdout;

test('the tarball packs what an install needs and none of the tests, benchmarks or fuzzing', () => {
  for (const needed of [kPrebuild, kArm64Prebuild, 'index.js', 'index.mjs', 'index.d.ts', 'index.d.mts',
    'promises.mjs', 'promises.d.mts', 'lib/native.js', 'lib/prebuilt.js', 'bin/vorlix.js', 'sample/old.bin', 'CMakeLists.txt',
    'cmake/system_libraries.cmake', 'src/module_exports.map', 'scripts/install.js', 'scripts/build.js',
    'LICENSE', 'README.md']) {
    assert.ok(packedFiles.includes(needed), needed);
  }
  const unwanted = packedFiles.filter((f) => /^(test|bench|fuzz|build[^/]*|\.ci|node_modules)\//.test(f) ||
    ['scripts/setup.js', 'scripts/prebuild.js', 'scripts/test.js', 'scripts/fuzz.sh'].includes(f));
  assert.deepStrictEqual(unwanted, []);
});

for (const machine of kMachines) {
  for (const layout of machine.layouts) {
    test(`with the prebuilt module, the ${layout} layout installs and runs with no compiler, cmake or make on ${machine.name}`, () => {
      const { exec, env, installArgs } = machine;
      const project = newProject(`prebuilt-${layout}-${machine.root?.name ?? 'here'}`);
      const installed = npmInstall(project, tarball, [...kLayouts[layout], ...installArgs], env, exec);
      assert.strictEqual(installed.code, 0, installed.output);
      const pkg = path.join(project, 'node_modules', 'vorlix');
      const nestedLoader = fs.existsSync(path.join(pkg, 'node_modules', 'node-gyp-build'));
      assert.strictEqual(nestedLoader, layout === 'nested');
      assert.ok(!fs.existsSync(path.join(pkg, 'build')), 'nothing was built');

      assert.strictEqual(runChecks(project, env, exec), path.join(fs.realpathSync(pkg), machine.prebuild));
      const libraries = ldd(path.join(pkg, machine.prebuild), exec);
      assert.doesNotMatch(libraries, /divsufsort|lzma|libstdc\+\+|libgcc_s/, libraries);
      if (machine.glibc) {
        const glibc = exec('node', ['-p', 'process.report.getReport().header.glibcVersionRuntime'], { env });
        assert.strictEqual(glibc.stdout.trim(), machine.glibc, glibc.output);
      }

      const demo = exec(path.join(project, 'node_modules', '.bin', 'vorlix'), ['demo'], { cwd: project, env });
      assert.strictEqual(demo.code, 0, demo.output);
      assert.match(demo.stdout, /the patched file is identical to NEW/);
    });
  }
}

// objdump of binutils for each machine: the dynamic symbols' glibc versions and the machine type.
const kObjdumpChecks = [
  { file: kPrebuild, objdump: 'objdump', format: 'elf64-x86-64', architecture: 'i386:x86-64' },
  { file: kArm64Prebuild, objdump: 'aarch64-linux-gnu-objdump', format: 'elf64-littleaarch64', architecture: 'aarch64' },
];
test(`objdump: each prebuilt module is for its machine and needs no glibc symbol newer than ${kGlibcFloor}`, () => {
  for (const { file, objdump, format, architecture } of kObjdumpChecks) {
    const header = run(objdump, ['-f', path.join(kRoot, file)]);
    assert.strictEqual(header.code, 0, header.output);
    assert.match(header.stdout, new RegExp(`file format ${format}\n`), file);
    assert.match(header.stdout, new RegExp(`^architecture: ${architecture},`, 'm'), file);
    const symbols = run(objdump, ['-T', path.join(kRoot, file)]);
    assert.strictEqual(symbols.code, 0, symbols.output);
    const versions = [...new Set(symbols.stdout.match(/\bGLIBC_[\d.]+/g))].map((v) => v.slice('GLIBC_'.length));
    assert.ok(versions.length > 0, file);
    assert.deepStrictEqual(versions.filter((v) => compareGlibc(v, kGlibcFloor) > 0), [], file);
  }
});

test('the packed declarations type-check CommonJS and ESM use of the installed package', () => {
  const project = newProject('types');
  assert.strictEqual(npmInstall(project, tarball, [], cleanEnv()).code, 0);
  fs.writeFileSync(path.join(project, 'use.cts'), [
    "import vorlix = require('vorlix');",
    "import promises = require('vorlix/promises');",
    'const d: Buffer = vorlix.diff(Buffer.from("a"), Buffer.from("b"));',
    'const p: Promise<string> = promises.diffWindow("a", "b", "c", 4096);',
    'void [d, p];',
  ].join('\n'));
  fs.writeFileSync(path.join(project, 'use.mts'), [
    "import vorlix, { diff } from 'vorlix';",
    "import { diffWindow } from 'vorlix/promises';",
    'const d: Buffer = diff(vorlix.patch(Buffer.from("a"), Buffer.from("b")), Buffer.from("c"));',
    'const p: Promise<string> = diffWindow("a", "b", "c", { windowSize: 65536 });',
    '// @ts-expect-error windowSize belongs to diffWindow only',
    'diff(d, d, { windowSize: 1 });',
    'void p;',
  ].join('\n'));
  fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      strict: true, noEmit: true, module: 'node16', moduleResolution: 'node16', target: 'es2022',
      types: ['node'], typeRoots: [path.join(kRoot, 'node_modules', '@types')],
    },
    files: ['use.cts', 'use.mts'],
  }));
  const r = run(process.execPath, [require.resolve('typescript/bin/tsc'), '-p', project]);
  assert.strictEqual(r.code, 0, r.output);
});

const kSourceBuilds = [
  { layout: 'default', why: 'no prebuilt module fits linux-x64', tarball: () => sourceOnlyTarball },
  { layout: 'nested', why: 'the prebuilt module does not load here', tarball: () => brokenPrebuildTarball },
];
for (const { layout, why, tarball: variant } of kSourceBuilds) {
  test(`when ${why}, the ${layout} layout builds the module alone from source`, () => {
    const project = newProject(`source-${layout}`);
    const installed = npmInstall(project, variant(), [...kLayouts[layout], '--foreground-scripts'], cleanEnv());
    assert.strictEqual(installed.code, 0, installed.output);
    assert.ok(installed.output.includes(`vorlix: building the native module from source (${why}`), installed.output);
    const pkg = fs.realpathSync(path.join(project, 'node_modules', 'vorlix'));
    const built = path.join(pkg, 'build', 'Release', 'vorlix.node');
    assert.strictEqual(runChecks(project, cleanEnv()), built);
    assert.match(ldd(built), /libdivsufsort/, 'linked to the system libraries');
    assert.match(fs.readFileSync(path.join(pkg, 'build', 'CMakeCache.txt'), 'utf8'), /^VORLIX_BUILD_TESTS:BOOL=OFF$/m);
    assert.ok(!fs.existsSync(path.join(pkg, 'build', 'vorlix_unit_tests')));
  });
}

test('without the prebuilt module and without a compiler, the install stops naming what to install', () => {
  const project = newProject('source-no-tools');
  const installed = npmInstall(project, sourceOnlyTarball, [], cleanEnv({ PATH: toolsOnlyPath }));
  assert.notStrictEqual(installed.code, 0);
  assert.match(installed.output, /vorlix: cannot build the native module from source: cmake, make and a C\+\+17 compiler not found\./);
  for (const system of ['Debian/Ubuntu: sudo apt-get install', 'Fedora: ', 'Alpine: ', 'macOS: ']) {
    assert.ok(installed.output.includes(system), system);
  }
  assert.match(installed.output, /no prebuilt module fits linux-x64/);
});

test('without a module, require and import of vorlix say how to build one', () => {
  const project = newProject('not-built');
  const installed = npmInstall(project, sourceOnlyTarball, ['--ignore-scripts'], cleanEnv());
  assert.strictEqual(installed.code, 0, installed.output);
  for (const script of ["require('vorlix')", "import('vorlix/promises').catch((e) => { throw e; })"]) {
    const r = run('node', ['-e', script], { cwd: project, env: cleanEnv() });
    assert.notStrictEqual(r.code, 0);
    assert.match(r.output, /vorlix: no native module for this machine \(linux-x64 \(glibc\), Node [\d.]+\): no prebuilt module/);
    assert.match(r.output, /npm rebuild vorlix --build-from-source/);
  }
});
