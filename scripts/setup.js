#!/usr/bin/env node
'use strict';
// The set-up of a clone of vorlix (not run by a dependency install): installs the Debian packages
// that building and testing vorlix need, when missing (apt-get, as root), then runs `npm ci`, which
// builds the module.
// Usage: node scripts/setup.js [--prebuild] [--no-npm]
//   --prebuild  also what `npm run prebuild` and its tests need: debootstrap, qemu-user-static, dpkg-dev
//               and a deb-src entry for `apt-get source`
//   --no-npm    install the system packages only
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { kRequirements, installLines } = require('./system-deps');

const root = path.resolve(__dirname, '..');
const args = new Set(process.argv.slice(2));
const forPrebuild = args.has('--prebuild');

// Besides what the module's build needs: pkg-config, GoogleTest for the unit tests, clang-format for
// the format check (scripts/check-format.js). For the prebuilt
// modules: debootstrap makes the Debian roots they are built and tried in, qemu-user-static runs the
// arm64 one, dpkg-dev unpacks source packages, binutils' readelf and objdump (and the aarch64 ones)
// check the modules.
const kDevelopmentPackages = ['pkg-config', 'libgtest-dev', 'clang-format'];
const kPrebuildPackages = ['debootstrap', 'qemu-user-static', 'dpkg-dev', 'binutils', 'binutils-aarch64-linux-gnu'];
// The source package the prebuild builds a static library from.
const kSourcePackage = 'libdivsufsort';
const kDebSrcFile = '/etc/apt/sources.list.d/vorlix-deb-src.sources';

function run(cmd, cmdArgs, options = {}) {
  const r = spawnSync(cmd, cmdArgs, { cwd: root, stdio: 'inherit', ...options });
  if (r.error) throw new Error(`vorlix: cannot run ${cmd}: ${r.error.message}`);
  return r.status === 0;
}

function runQuiet(cmd, cmdArgs) {
  const r = spawnSync(cmd, cmdArgs, { encoding: 'utf8' });
  return { ok: !r.error && r.status === 0, stdout: r.stdout || '' };
}

function fail(lines) {
  console.error(lines.join('\n'));
  process.exit(1);
}

function missingPackages(packages) {
  return packages.filter((pkg) => !runQuiet('dpkg-query', ['-W', '-f=${db:Status-Abbrev}', pkg]).stdout.startsWith('ii'));
}

function aptGet(aptArgs) {
  return run('apt-get', aptArgs, { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
}

function installPackages(packages) {
  const missing = missingPackages(packages);
  if (missing.length === 0) return;
  if (process.getuid() !== 0) {
    fail([`vorlix: missing system packages: ${missing.join(' ')}`, `Install them with: sudo apt-get install ${missing.join(' ')}`]);
  }
  console.log(`vorlix: installing ${missing.join(' ')}`);
  const install = ['install', '-y', '--no-install-recommends', ...missing];
  if (!aptGet(install) && !(aptGet(['update']) && aptGet(install))) fail(['vorlix: apt-get install failed.']);
}

// deb-src twins of the Debian and Ubuntu archive entries of apt's deb822 source files.
function debSrcStanzas() {
  const dir = '/etc/apt/sources.list.d';
  const names = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith('.sources')) : [];
  const files = names.map((f) => path.join(dir, f));
  const stanzas = files.flatMap((file) => fs.readFileSync(file, 'utf8').split(/\n\s*\n/));
  return stanzas
    .filter((s) => /^Types:.*\bdeb\b/m.test(s) && /^URIs:.*(\/debian|ubuntu)/m.test(s) && !/^Enabled:\s*no/im.test(s))
    .map((s) => s.replace(/^Types:.*$/m, 'Types: deb-src').trim());
}

// The one-line sources.list format has its own file.
function debSrcLines() {
  const file = '/etc/apt/sources.list';
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n')
    .filter((line) => /^deb\s.*(\/debian|ubuntu)/.test(line))
    .map((line) => line.replace(/^deb\s/, 'deb-src '));
}

function sourcePackageReachable() {
  return runQuiet('apt-get', ['source', '--print-uris', kSourcePackage]).ok;
}

// `apt-get source` needs deb-src entries: added beside the deb entries of the same archives.
function ensureDebSrc() {
  if (sourcePackageReachable()) return;
  if (process.getuid() !== 0) {
    fail([`vorlix: apt-get source ${kSourcePackage} fails: as root, add a deb-src entry for the Debian archive and run apt-get update.`]);
  }
  if (!fs.existsSync(kDebSrcFile)) {
    const stanzas = debSrcStanzas();
    const lines = debSrcLines();
    if (stanzas.length === 0 && lines.length === 0) fail(['vorlix: no Debian archive entry in /etc/apt to add a deb-src entry beside.']);
    if (stanzas.length > 0) fs.writeFileSync(kDebSrcFile, `${stanzas.join('\n\n')}\n`);
    if (lines.length > 0) fs.writeFileSync(kDebSrcFile.replace(/\.sources$/, '.list'), `${lines.join('\n')}\n`);
    console.log(`vorlix: added deb-src entries (${kDebSrcFile})`);
  }
  if (!aptGet(['update']) || !sourcePackageReachable()) {
    fail([`vorlix: apt-get source ${kSourcePackage} still fails after adding deb-src entries.`]);
  }
}

function main() {
  if (!runQuiet('dpkg-query', ['--version']).ok) {
    console.log(['vorlix: no dpkg here, so the set-up installs no system packages. The build needs:', ...installLines(),
      'and the unit tests GoogleTest.'].join('\n'));
  } else {
    const packages = [...kRequirements.map((r) => r.debian), ...kDevelopmentPackages];
    installPackages(forPrebuild ? [...packages, ...kPrebuildPackages] : packages);
    if (forPrebuild) ensureDebSrc();
  }
  if (!args.has('--no-npm') && !run('npm', ['ci'])) fail(['vorlix: npm ci failed.']);
}

main();
