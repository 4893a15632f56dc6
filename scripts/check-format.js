#!/usr/bin/env node
'use strict';
// Checks that the C++ sources are in the style of .clang-format, with clang-format 14 (Debian's
// clang-format package; another version formats some constructs otherwise): every C++ file git
// tracks in engine/, src/, test/unit/, fuzz/ and bench/.
// Usage: node scripts/check-format.js [--write]
//   --write  format the files in place instead of checking them
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const kFolders = ['engine', 'src', 'test/unit', 'fuzz', 'bench'];
const kVersion = 14;

function run(cmd, args) {
  const r = spawnSync(cmd, args, { cwd: root, encoding: 'utf8', maxBuffer: 64 << 20 });
  return { ok: !r.error && r.status === 0, out: (r.stdout || '') + (r.stderr || '') };
}

// clang-format of the version the style is written for, or null.
function clangFormat() {
  for (const cmd of [`clang-format-${kVersion}`, 'clang-format']) {
    const r = run(cmd, ['--version']);
    if (r.ok && new RegExp(`version ${kVersion}\\.`).test(r.out)) return cmd;
  }
  return null;
}

function allSources() {
  const r = run('git', ['ls-files', '--', ...kFolders]);
  if (!r.ok) throw new Error(`vorlix: git ls-files failed: ${r.out}`);
  return r.out.split('\n').filter((f) => /\.(h|cpp)$/.test(f));
}

function main(argv) {
  const write = argv.includes('--write');
  const cmd = clangFormat();
  if (!cmd) {
    console.error(`vorlix: clang-format ${kVersion} not found (Debian: apt-get install clang-format).`);
    return 1;
  }
  const files = allSources();
  const r = run(cmd, write ? ['-i', ...files] : ['--dry-run', '-Werror', ...files]);
  if (!r.ok) {
    process.stderr.write(r.out);
    if (!write) console.error('vorlix: files not in the style of .clang-format; node scripts/check-format.js --write formats them.');
    return 1;
  }
  console.log(`vorlix: ${files.length} C++ files ${write ? 'formatted' : 'in the style of .clang-format'}.`);
  return 0;
}

process.exit(main(process.argv.slice(2)));
