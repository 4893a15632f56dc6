'use strict';
// Loads the native module as node-gyp-build picks it: a build from source (build/Release, made at
// install or in a clone) or else the prebuilt module that fits this machine
// (prebuilds/<platform>-<arch>/), and tells what to do when neither is there or it does not load.
const fs = require('node:fs');
const path = require('node:path');
const nodeGypBuild = require('node-gyp-build');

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
    throw new Error(`vorlix: the native module ${file} does not load: ${error.message} ${kHowToBuild}`, { cause: error });
  }
}

module.exports = loadNative();
