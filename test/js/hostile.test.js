'use strict';
// The hostile diffs of test/unit/hostile_diffs.h (each attack class the patchers are held against)
// through the module's patch functions with limits of 1 MiB: every patcher of the diff's format
// refuses it with an Error naming the check, the same check for each, and leaves the target as it
// was. The unit tests hold each class to its check and its memory in child processes; this runs
// the module as JavaScript loads it, so that a prebuilt module (the arm64 one under qemu, too) is
// held to the same. The diffs come from build/vorlix_hostile_diffs (built by npm test), or from
// the folder VORLIX_HOSTILE_DIFFS names, where a machine cannot run that program.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { native } = require('./helpers');

const kGenerator = path.join(__dirname, '..', '..', 'build', 'vorlix_hostile_diffs');
const kLimits = { maxOutputBytes: 1 << 20, maxWorkingMemoryBytes: 1 << 20 };
const kPatchers = { single: ['patch', 'patchSingleStream'], compressed: ['patchStream'] };

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-hostile-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The cases built for limits of 1 MiB, written by the generator into a folder of the test's unless
// VORLIX_HOSTILE_DIFFS names one it wrote before.
function limitedCases(t) {
  let dir = process.env.VORLIX_HOSTILE_DIFFS;
  if (!dir) {
    dir = tempDir(t);
    const r = spawnSync(kGenerator, [dir], { encoding: 'utf8' });
    assert.strictEqual(r.status, 0, `${kGenerator} (built by npm test): ${r.error?.message ?? r.stderr}`);
  }
  const cases = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8')).filter((c) => c.limited);
  const inDir = (file) => path.join(dir, path.basename(file));
  // A valid diff whose output fits the limits is no attack under them: it must patch.
  const patches = (c) => c.valid && c.newBytes > 0 && c.newBytes <= kLimits.maxOutputBytes;
  return cases.map((c) => ({ ...c, old: inDir(c.old), diff: inDir(c.diff), patches: patches(c) }));
}

// How one patcher ended: the Error it threw, after checking that the target is as it was, or the
// size of what it patched.
function outcome(patcher, c, target) {
  fs.writeFileSync(target, 'previous target');
  try {
    if (patcher === 'patch') return { size: native.patch(fs.readFileSync(c.old), fs.readFileSync(c.diff), kLimits).length };
    native[patcher](c.old, c.diff, target, kLimits);
    return { size: fs.statSync(target).size };
  } catch (error) {
    assert.strictEqual(fs.readFileSync(target, 'utf8'), 'previous target');
    return { error };
  }
}

test('every hostile diff is refused under limits of 1 MiB by each patcher of its format, with the same check', (t) => {
  const dir = tempDir(t);
  const cases = limitedCases(t);
  assert.ok(cases.filter((c) => !c.patches).length >= 10, 'the generator wrote the attack classes');
  for (const c of cases) {
    const reasons = kPatchers[c.format].map((patcher) => {
      const where = `${c.name} (${c.format}), ${patcher}`;
      const { error, size } = outcome(patcher, c, path.join(dir, 'target'));
      if (c.patches) {
        assert.strictEqual(size, c.newBytes, `${where}: ${error?.message}`);
        return 'patched';
      }
      assert.ok(error instanceof Error, `${where}: patched`);
      assert.strictEqual(error.constructor, Error, where);
      assert.match(error.code, /^ERR_VORLIX_[A-Z_]+$/, `${where}: ${error.message}`);
      assert.match(error.reason, /^[a-z_]+$/, `${where}: ${error.message}`);
      return error.reason;
    });
    assert.strictEqual(new Set(reasons).size, 1, `${c.name}: ${reasons.join(', ')}`);
    assert.deepStrictEqual(fs.readdirSync(dir), ['target'], `${c.name}: a file was left`);
  }
});
