#!/usr/bin/env node
'use strict';
// Writes test/js/fixtures/identity_digests.json: the SHA-256 of every diff of the byte-identity
// test (test/js/identity.test.js), made by the module at --module (default: this checkout's build).
// Run it with the build whose diffs are the reference, after a change that alters diff bytes on
// purpose:   node scripts/identity-digests.js [--module path/to/vorlix.node]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { diffDigests, kDigestsFile } = require('../test/js/identity_pairs');

const args = process.argv.slice(2);
const at = args.indexOf('--module');
const modulePath = path.resolve(at >= 0 ? args[at + 1] : path.join(__dirname, '..', 'build', 'Release', 'vorlix.node'));
const vorlix = require(modulePath);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-identity-'));
try {
  fs.writeFileSync(kDigestsFile, `${JSON.stringify(diffDigests(vorlix, dir), null, 2)}\n`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log(`wrote ${path.relative(process.cwd(), kDigestsFile)} with ${modulePath}`);
