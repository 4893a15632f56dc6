'use strict';
// The Debian roots in which the prebuilt modules are made and tried, in build-prebuild/roots/:
// - bullseye-amd64: Debian 11 (glibc 2.31, GCC 10) with its compilers for amd64 and, as a cross
//   compiler, for arm64, and liblzma's static library for both (multiarch). Built there, a prebuilt
//   module needs no glibc symbol newer than 2.31, and the libstdc++ and libgcc linked into it were
//   built for that glibc too. The x64 module is tried there by this machine's Node, copied in.
// - trixie-arm64: Debian's arm64 Node.js 20 (trixie's nodejs with what it depends on, unpacked and
//   not configured), run under qemu-user-static. The arm64 module is tried there.
// Both are made by debootstrap from the Debian archive, and entered with chroot in a mount namespace
// of their own (unshare), so the mounts of /proc and of the folders handed in go away with the
// command, however it ends. Making and entering a root needs root.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const kRootsDir = path.join(root, 'build-prebuild', 'roots');
const kMirror = 'http://deb.debian.org/debian';

const kBuildRoot = {
  name: 'bullseye-amd64',
  suite: 'bullseye',
  arch: 'amd64',
  // The JavaScript tests also build the module from source (libdivsufsort-dev) and read a payload
  // with xz (xz-utils).
  packages: ['g++', 'make', 'cmake', 'liblzma-dev', 'libxxhash-dev', 'libdivsufsort-dev', 'xz-utils'],
  // Installed with the root's apt after arm64 is added as a foreign architecture.
  crossPackages: { arm64: ['g++-aarch64-linux-gnu', 'liblzma-dev:arm64'] },
  withHostNode: true,
};

const kArm64Root = {
  name: 'trixie-arm64',
  suite: 'trixie',
  arch: 'arm64',
  packages: ['nodejs'],
  unpackOnly: true,
  withHostNode: false,
};

// The emulator binfmt_misc hands arm64 programs to. Its F flag opens the emulator once, at
// registration, so that it also runs programs inside a root that does not hold it.
const kBinfmtDir = '/proc/sys/fs/binfmt_misc';
const kArm64Binfmt = {
  entry: 'qemu-aarch64', conf: '/usr/lib/binfmt.d/qemu-aarch64.conf', package: 'qemu-user-static',
};

// A command that could not run or failed: its message is the whole report.
class CommandError extends Error {}

// Runs a command with the output shown; throws a CommandError when it fails.
function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', ...options });
  if (r.error) throw new CommandError(`vorlix: cannot run ${cmd}: ${r.error.message}`);
  if (r.status !== 0) throw new CommandError(`vorlix: ${cmd} ${args.join(' ')} failed.`);
}

const rootDir = (layout) => path.join(kRootsDir, layout.name);

// What a root was made from, kept beside it: a root made from anything else is made afresh.
const manifestFile = (layout) => path.join(kRootsDir, `${layout.name}.json`);
const manifest = (layout) => `${JSON.stringify(layout, null, 2)}\n`;

function isCurrent(layout) {
  try {
    return fs.readFileSync(manifestFile(layout), 'utf8') === manifest(layout);
  } catch {
    return false;
  }
}

// debootstrap's first stage only unpacks the base system on a foreign architecture and leaves the
// packages asked for in its cache: those are unpacked too, and nothing is configured.
function unpackCachedPackages(dir) {
  const cache = path.join(dir, 'var', 'cache', 'apt', 'archives');
  for (const deb of fs.readdirSync(cache).filter((f) => f.endsWith('.deb'))) {
    run('dpkg-deb', ['--extract', path.join(cache, deb), dir]);
  }
  fs.rmSync(path.join(dir, 'debootstrap'), { recursive: true, force: true });
}

function which(command) {
  const r = spawnSync('sh', ['-c', `command -v ${command}`], { encoding: 'utf8' });
  if (r.status !== 0) throw new CommandError(`vorlix: ${command} not found.`);
  return fs.realpathSync(r.stdout.trim());
}

// This machine's npm (plain JavaScript, so it runs on either Node) and, when asked, its Node, copied
// afresh each time, so that the root runs the ones of this machine.
function copyHostNode(layout, dir) {
  const npmDir = path.resolve(path.dirname(which('npm')), '..');
  const localDir = path.join(dir, 'usr', 'local');
  const npmCopy = path.join(localDir, 'lib', 'node_modules', 'npm');
  fs.rmSync(npmCopy, { recursive: true, force: true });
  fs.cpSync(npmDir, npmCopy, { recursive: true });
  fs.mkdirSync(path.join(localDir, 'bin'), { recursive: true });
  fs.rmSync(path.join(localDir, 'bin', 'npm'), { force: true });
  fs.symlinkSync('../lib/node_modules/npm/bin/npm-cli.js', path.join(localDir, 'bin', 'npm'));
  if (layout.withHostNode) fs.copyFileSync(fs.realpathSync(process.execPath), path.join(localDir, 'bin', 'node'));
}

function makeRoot(layout) {
  const dir = rootDir(layout);
  fs.rmSync(manifestFile(layout), { force: true });
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  console.log(`vorlix: making the Debian root ${path.relative(root, dir)} (debootstrap ${layout.suite} ${layout.arch})`);
  run('debootstrap', [
    ...(layout.unpackOnly ? ['--foreign'] : []), `--arch=${layout.arch}`, '--variant=minbase',
    `--include=${layout.packages.join(',')}`, layout.suite, dir, kMirror,
  ], { stdio: ['ignore', 'ignore', 'inherit'] });
  if (layout.unpackOnly) unpackCachedPackages(dir);
  for (const [arch, packages] of Object.entries(layout.crossPackages ?? {})) {
    fs.copyFileSync('/etc/resolv.conf', path.join(dir, 'etc', 'resolv.conf'));
    const apt = `dpkg --add-architecture ${arch} && apt-get update -qq && ` +
      `DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${packages.join(' ')} >/dev/null`;
    runInRoot(layout, 'sh', ['-c', apt], { check: true });
    runInRoot(layout, 'apt-get', ['clean'], { check: true });
  }
  fs.writeFileSync(manifestFile(layout), manifest(layout));
}

// The root of the layout, made when missing or made from another layout. Returns its folder.
function ensureRoot(layout) {
  if (process.getuid() !== 0) throw new CommandError('vorlix: the Debian roots of the prebuilt modules need root.');
  if (layout.arch === 'arm64') ensureArm64Emulation();
  if (!isCurrent(layout)) makeRoot(layout);
  copyHostNode(layout, rootDir(layout));
  return rootDir(layout);
}

// Registers the emulator of arm64 programs with binfmt_misc, as systemd-binfmt does at boot from
// qemu-user-static's configuration, where nothing has done so.
function ensureArm64Emulation() {
  const entry = path.join(kBinfmtDir, kArm64Binfmt.entry);
  if (!fs.existsSync(path.join(kBinfmtDir, 'register'))) run('mount', ['-t', 'binfmt_misc', 'binfmt_misc', kBinfmtDir]);
  if (!fs.existsSync(entry)) {
    if (!fs.existsSync(kArm64Binfmt.conf)) {
      throw new CommandError(`vorlix: ${kArm64Binfmt.conf} is missing: apt-get install ${kArm64Binfmt.package}.`);
    }
    fs.writeFileSync(path.join(kBinfmtDir, 'register'), fs.readFileSync(kArm64Binfmt.conf));
  }
  const state = fs.readFileSync(entry, 'utf8');
  if (!/^enabled$/m.test(state) || !/^flags:.*F/m.test(state)) {
    throw new CommandError(`vorlix: ${entry} must be enabled, with the F flag (fix binary), for arm64 programs in a root.`);
  }
}

// Mounts /proc, pseudo-terminals of the root's own and each folder of `binds` at its own path inside
// the root, then runs the command there, in `cwd`, with `env` alone (and a PATH).
const kEnter = `set -e
root=$1; shift
mount -t proc proc "$root/proc"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
while [ "$1" != -- ]; do mkdir -p "$root$1"; mount --bind "$1" "$root$1"; shift; done
shift
exec chroot "$root" "$@"`;

// Runs `command args` in the root of `layout`; returns spawnSync's result (throws when `check` is set
// and the command fails). `options`: binds, cwd, env, and spawnSync's own (stdio, encoding, timeout).
function runInRoot(layout, command, args, { binds = [], cwd = '/', env = {}, check = false, ...spawnOptions } = {}) {
  const environment = { PATH: '/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin', HOME: '/root', LANG: 'C.UTF-8', ...env };
  const envArgs = Object.entries(environment).map(([key, value]) => `${key}=${value}`);
  const r = spawnSync('unshare', [
    '--mount', '--fork', '--kill-child', 'sh', '-c', kEnter, 'enter', rootDir(layout), ...binds, '--',
    'env', '-i', ...envArgs, 'sh', '-c', 'cd "$0" && exec "$@"', cwd, command, ...args,
  ], { stdio: 'inherit', ...spawnOptions });
  if (r.error) throw new CommandError(`vorlix: cannot enter ${rootDir(layout)}: ${r.error.message}`);
  if (check && r.status !== 0) {
    throw new CommandError(`vorlix: ${command} ${args.join(' ')} failed in ${layout.name}.`);
  }
  return r;
}

module.exports = { kBuildRoot, kArm64Root, ensureRoot, runInRoot, run, CommandError };
