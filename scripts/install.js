#!/usr/bin/env node
'use strict';
// npm's install script. Keeps the prebuilt module when one fits this machine and loads here;
// otherwise, or with `npm install --build-from-source`, builds the module from source with CMake.
const { spawnSync } = require('node:child_process');
const { build, BuildError, root } = require('./build');
const { glibcShortfall } = require('../lib/prebuilt');

// Loads the prebuilt module node-gyp-build picks for this machine, in a child process so that a
// module that cannot load cannot take the install down. Returns why it did not load (naming the glibc
// the prebuilt modules are made for, where this machine's is older), or null.
function prebuildProblem() {
  const probe = `try { require('node-gyp-build')(process.argv[1]); }
    catch (e) { console.log(e.message.split('\\n')[0]); process.exit(1); }`;
  const r = spawnSync(process.execPath, ['-e', probe, root], {
    cwd: root,
    env: { ...process.env, PREBUILDS_ONLY: '1' },
    encoding: 'utf8',
  });
  if (r.status === 0) return null;
  const reason = (r.stdout || r.stderr || '').trim();
  if (reason.startsWith('No native build was found')) return `no prebuilt module fits ${process.platform}-${process.arch}`;
  const shortfall = glibcShortfall();
  return `the prebuilt module does not load here: ${reason}${shortfall ? ` (${shortfall})` : ''}`;
}

function main() {
  const fromSource = process.env.npm_config_build_from_source === 'true';
  const reason = fromSource ? 'asked for with --build-from-source' : prebuildProblem();
  if (reason === null) return;
  console.log(`vorlix: building the native module from source (${reason}).`);
  try {
    build();
  } catch (error) {
    if (!(error instanceof BuildError)) throw error;
    console.error(error.message);
    process.exit(1);
  }
}

main();
