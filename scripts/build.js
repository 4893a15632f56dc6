#!/usr/bin/env node
'use strict';
// Configures and builds the native module with CMake (and, with --all, the unit tests). Runs at
// install time when no prebuilt module fits (scripts/install.js), and in a clone for the tests.
// Usage: node scripts/build.js [--all] [--sanitize] [-- CMAKE_ARGUMENTS...]
//   --all       also build the C++ unit tests (what `npm test` needs; needs GoogleTest)
//   --sanitize  build the unit tests into build-asan/ under AddressSanitizer and UndefinedBehaviorSanitizer
// Nothing here installs system packages: a missing tool or library ends the build with one message
// naming the packages to install (scripts/system-deps.js).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { kTools, kRequirements, installLines, listNames } = require('./system-deps');

const root = path.resolve(__dirname, '..');

class BuildError extends Error {}

function onPath(command) {
  if (command.includes(path.sep)) return isExecutable(command);
  return (process.env.PATH || '').split(path.delimiter).some((dir) => dir && isExecutable(path.join(dir, command)));
}

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The tools not found on the PATH, leaving out those a variable chooses for CMake.
function missingTools() {
  return kTools.filter((tool) => !(tool.chosenBy && process.env[tool.chosenBy]) && !tool.commands.some(onPath))
    .map((tool) => tool.name);
}

function requirementsMessage(problem) {
  return [
    `vorlix: cannot build the native module from source: ${problem}`,
    `The source build needs ${listNames(kRequirements.map((r) => r.name))} (the libraries with their`,
    'development files). Install them, then run `npm rebuild vorlix` (in a clone of vorlix: `npm run setup`):',
    ...installLines(),
  ].join('\n');
}

// Where npm put a package the build includes headers from: nested in the package or hoisted above it.
function packageDir(name) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
  } catch {
    throw new BuildError(`vorlix: cannot build the native module: the npm package ${name} is not installed (run \`npm install\`).`);
  }
}

function cmake(args, { capture }) {
  const r = spawnSync('cmake', args, { cwd: root, stdio: capture ? 'pipe' : 'inherit', encoding: 'utf8' });
  if (r.error) throw new BuildError(`vorlix: cannot run cmake: ${r.error.message}`);
  return { ok: r.status === 0, output: capture ? r.stdout + r.stderr : '' };
}

function readMissingLibraries(buildDir) {
  try {
    return fs.readFileSync(path.join(buildDir, 'missing-libraries.txt'), 'utf8').trim().split(/\s+/);
  } catch {
    return [];
  }
}

// Forgets a configuration made elsewhere or left half done (a cache naming another source folder,
// generator or compiler), so that the next configure starts afresh.
function forgetConfiguration(buildDir) {
  fs.rmSync(path.join(buildDir, 'CMakeCache.txt'), { force: true });
  fs.rmSync(path.join(buildDir, 'CMakeFiles'), { recursive: true, force: true });
}

// Configures every time: cheap on a current build folder, and it picks up what changed since (a
// library installed after a failed configure, npm moving the header packages).
function configure(buildDir, args, echo) {
  const hadCache = fs.existsSync(path.join(buildDir, 'CMakeCache.txt'));
  fs.rmSync(path.join(buildDir, 'missing-libraries.txt'), { force: true });
  let result = cmake(['-S', root, '-B', buildDir, ...args], { capture: true });
  if (!result.ok && hadCache && readMissingLibraries(buildDir).length === 0) {
    forgetConfiguration(buildDir);
    result = cmake(['-S', root, '-B', buildDir, ...args], { capture: true });
  }
  if (result.ok) {
    if (echo) process.stdout.write(result.output);
    return;
  }
  const missing = readMissingLibraries(buildDir);
  if (missing.length > 0) throw new BuildError(requirementsMessage(`${listNames(missing)} not found.`));
  process.stderr.write(result.output);
  throw new BuildError(requirementsMessage('configuring failed (cmake\'s output is above).'));
}

// Builds into buildDir: the module (target vorlix) unless `all`; `cmakeArgs` are added to the configure.
function build({ buildDir = path.join(root, 'build'), all = false, sanitize = false, cmakeArgs = [] } = {}) {
  const missing = missingTools();
  if (missing.length > 0) throw new BuildError(requirementsMessage(`${listNames(missing)} not found.`));
  const args = [
    `-DCMAKE_BUILD_TYPE=${sanitize ? 'RelWithDebInfo' : 'Release'}`,
    `-DVORLIX_BUILD_TESTS=${all || sanitize ? 'ON' : 'OFF'}`,
  ];
  if (sanitize) {
    args.push('-DVORLIX_SANITIZE=ON', '-DVORLIX_BUILD_MODULE=OFF');
  } else {
    args.push(
      `-DNODE_API_HEADERS_DIR=${path.join(packageDir('node-api-headers'), 'include')}`,
      `-DNODE_ADDON_API_DIR=${packageDir('node-addon-api')}`,
    );
  }
  configure(buildDir, [...args, ...cmakeArgs], all || sanitize);
  const jobs = String(Math.max(1, Math.min(os.cpus().length, 8)));
  const buildArgs = ['--build', buildDir, '-j', jobs];
  if (!all && !sanitize) buildArgs.push('--target', 'vorlix');
  if (!cmake(buildArgs, { capture: false }).ok) {
    throw new BuildError('vorlix: building the native module failed (the compiler\'s output is above).');
  }
}

function main(argv) {
  const split = argv.indexOf('--');
  const flags = new Set(split < 0 ? argv : argv.slice(0, split));
  const sanitize = flags.has('--sanitize');
  try {
    build({
      buildDir: path.join(root, sanitize ? 'build-asan' : 'build'),
      all: flags.has('--all'),
      sanitize,
      cmakeArgs: split < 0 ? [] : argv.slice(split + 1),
    });
  } catch (error) {
    if (!(error instanceof BuildError)) throw error;
    console.error(error.message);
    process.exit(1);
  }
}

if (require.main === module) main(process.argv.slice(2));

module.exports = { build, BuildError, root };
