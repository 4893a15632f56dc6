'use strict';
// The glibc the prebuilt modules (prebuilds/linux-x64/, prebuilds/linux-arm64/) are made for, the
// oldest they are promised to load on: they are built against Debian 11's, and scripts/prebuild.js
// refuses one that needs a newer symbol. On an older glibc the install still tries the prebuilt
// module (it may need nothing newer than that glibc has) and, where it does not load, the install
// and the loader name the glibc it is made for beside the dynamic linker's message.
const path = require('node:path');

const kGlibcFloor = '2.31';
const kPrebuildsDir = path.join(__dirname, '..', 'prebuilds');

// The glibc this process runs on ('2.36'), or null where it is not glibc.
function runtimeGlibc() {
  if (process.platform !== 'linux') return null;
  return process.report.getReport().header.glibcVersionRuntime ?? null;
}

// -1, 0 or 1 as glibc version a is older than, the same as, or newer than b ('2.4' < '2.31').
function compareGlibc(a, b) {
  const [x, y] = [a, b].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  return 0;
}

// What a glibc of `version` lacks for the prebuilt modules, or null when it is not older than the
// one they are made for (or the process does not run on glibc, for which none is chosen).
function glibcShortfall(version = runtimeGlibc()) {
  if (version === null || compareGlibc(version, kGlibcFloor) >= 0) return null;
  return `it is made for glibc ${kGlibcFloor} or newer, and this machine has glibc ${version}`;
}

const isPrebuilt = (file) => path.relative(kPrebuildsDir, file).split(path.sep)[0] !== '..';

module.exports = { kGlibcFloor, compareGlibc, glibcShortfall, isPrebuilt };
