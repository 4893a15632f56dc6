'use strict';
// Loads the native module as node-gyp-build picks it: a build from source (build/Release, made at
// install or in a clone) or else the prebuilt module that fits this machine
// (prebuilds/<platform>-<arch>/), and tells what to do when neither is there or it does not load
// (and, for a prebuilt module on a glibc older than the one it is made for, that too).
const fs = require('node:fs');
const path = require('node:path');
const nodeGypBuild = require('node-gyp-build');
const { glibcShortfall, isPrebuilt } = require('./prebuilt');

const root = path.join(__dirname, '..');

function describeMachine() {
  const libc = process.platform !== 'linux' ? '' : fs.existsSync('/etc/alpine-release') ? ' (musl)' : ' (glibc)';
  return `${process.platform}-${process.arch}${libc}, Node ${process.versions.node}`;
}

const kHowToBuild =
  'Build it with `npm rebuild vorlix --build-from-source`, which needs cmake, make, a C++ compiler and ' +
  'the libraries the README\'s Install section names, and says what is missing. In a clone of vorlix: ' +
  '`npm run setup`.';

function loadNative() {
  let file;
  try {
    file = nodeGypBuild.path(root);
  } catch (error) {
    throw new Error(
      `vorlix: no native module for this machine (${describeMachine()}): no prebuilt module fits it and ` +
      `none was built at install (installed with --ignore-scripts, or the build failed). ${kHowToBuild}`,
      { cause: error },
    );
  }
  try {
    return require(file);
  } catch (error) {
    const shortfall = isPrebuilt(file) ? glibcShortfall() : null;
    const why = shortfall ? `${error.message} (${shortfall}).` : error.message;
    throw new Error(`vorlix: the native module ${file} does not load: ${why} ${kHowToBuild}`, { cause: error });
  }
}

module.exports = loadNative();
