'use strict';
// The command-line tool on directories: diff and patch of trees (in place too), info on a tree diff,
// and the options that do not apply to them.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir, makeTreePair, assertSameTree, stagingNames } = require('./tree_fixture');

const kCli = path.join(__dirname, '..', '..', 'bin', 'vorlix.js');

function cli(...args) {
  const r = spawnSync(process.execPath, [kCli, ...args], { encoding: 'utf8' });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

test('vorlix diff, patch and info take directories', (t) => {
  const dir = tempDir(t);
  const { oldDir, newDir } = makeTreePair(dir);
  const p = (name) => path.join(dir, name);
  const d = cli('diff', '--threads', '2', oldDir, newDir, p('t.vdir'));
  assert.strictEqual(d.code, 0, d.stderr);
  assert.match(d.stdout, /^diff tree: old 11 files, [0-9,]+ B, new 18 files, [0-9,]+ B -> diff [0-9,]+ B \([0-9.]+% of new\) in [0-9.]+ s, [0-9.]+ MiB\/s\n$/);
  const r = cli('patch', '--max-entries', '100', oldDir, p('t.vdir'), p('out'));
  assert.strictEqual(r.code, 0, r.stderr);
  assert.match(r.stdout, /^patch tree: old 11 files, [0-9,]+ B \+ diff [0-9,]+ B -> new 18 files, [0-9,]+ B in /);
  assertSameTree(p('out'), newDir);
  const inPlace = cli('patch', oldDir, p('t.vdir'), oldDir);
  assert.strictEqual(inPlace.code, 0, inPlace.stderr);
  assert.match(inPlace.stdout, /^patch tree: old 11 files, [0-9,]+ B \+ diff [0-9,]+ B -> new 18 files, /);
  assertSameTree(oldDir, newDir);
  assert.deepStrictEqual(stagingNames(dir), []);

  const i = cli('info', p('t.vdir'));
  assert.strictEqual(i.code, 0, i.stderr);
  assert.match(i.stdout, /^format: tree diff \(VORLIXTREE, version 2\)\nnew tree: [1-9][0-9]* entries kept; 14 files \(/);
  assert.match(i.stdout, /, 3 hard links, 3 symlinks, [0-9]+ directories; root mode 7[0-7][0-7]\n/);
  assert.match(i.stdout, /\nold tree: [0-9]+ entries found by walking it, .* an install may hold 8 entries and 2 directories a depth more\n/);
  assert.match(i.stdout, /\ncontent diff: [0-9,]+ bytes \(MORDUSF20\), old stream [0-9,]+ bytes( then the new stream as written)?, new stream /);
  const wide = cli('diff', '--extra-directories', '5', '--extra-entries', '0', oldDir, newDir, p('w.vdir'));
  assert.strictEqual(wide.code, 0, wide.stderr);
  assert.match(cli('info', p('w.vdir')).stdout, /an install may hold 0 entries and 5 directories a depth more\n/);
  const json = JSON.parse(cli('info', '--json', p('t.vdir')).stdout);
  assert.strictEqual(json.format, 'tree');
  assert.strictEqual(json.hardLinks, 3);

  const usage = [
    [['diff', oldDir, path.join(newDir, 'README.md'), p('x')], /two files or two directories/],
    [['diff', '--checksum', 'on', oldDir, newDir, p('x')], /always carries its digests/],
    [['diff', '--format', 'window', oldDir, newDir, p('x')], /--format does not apply to directories/],
    [['diff', '--extra-entries', '65', oldDir, newDir, p('x')], /--extra-entries expects 0 to 64/],
    [['diff', '--extra-directories', '1', path.join(oldDir, 'README.md'), path.join(newDir, 'README.md'), p('x')],
      /--extra-directories applies to directories only/],
    [['patch', '--max-entries', '5', p('x'), path.join(newDir, 'README.md'), p('y')], /tree diffs only/],
  ];
  for (const [args, message] of usage) {
    const u = cli(...args);
    assert.strictEqual(u.code, 2, args.join(' '));
    assert.match(u.stderr, message);
  }
  const limited = cli('patch', '--max-entries', '5', newDir, p('t.vdir'), p('out2'));
  assert.strictEqual(limited.code, 1);
  assert.match(limited.stderr, /^vorlix: tree diff declares more entries than maxEntries\. \(ERR_VORLIX_OUTPUT_LIMIT\)\n$/);
});
