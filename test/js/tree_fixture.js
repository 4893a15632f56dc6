'use strict';
// Trees for the tests of diffDir and patchDir: a made pair of old and new trees that holds every
// kind of entry and change a tree diff carries, and a comparison of two trees entry by entry.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// A folder removed after the test, read-only directories inside it included.
function tempDir(t, prefix = 'vorlix-tree-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => {
    openUp(dir);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

function openUp(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (!entry.isDirectory()) continue;
    const p = path.join(dir, entry.name);
    fs.chmodSync(p, 0o700);
    openUp(p);
  }
}

// Text that compresses like source code and that a diff can match piece by piece.
function text(seed, lines) {
  const out = [];
  for (let i = 0; i < lines; i++) out.push(`function f${seed}_${i}(x) { return x * ${(i * 7919 + seed) % 1000} + ${seed}; }`);
  return `${out.join('\n')}\n`;
}

function randomBytes(size, seed) {
  const b = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    b[i] = x & 0xff;
  }
  return b;
}

// Writes the entries of layout below root: a string or Buffer is a file, { mode, content } a file with a
// mode, { dir: mode } a directory, { link: target } a symlink, { hardLink: path } another name of an
// earlier file; directories get their modes last.
function writeTree(root, layout) {
  fs.mkdirSync(root, { recursive: true });
  const dirModes = [];
  for (const [name, value] of Object.entries(layout)) {
    const p = path.join(root, name);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    if (typeof value === 'string' || Buffer.isBuffer(value)) fs.writeFileSync(p, value);
    else if (value.dir !== undefined) {
      fs.mkdirSync(p, { recursive: true });
      dirModes.push([p, value.dir]);
    } else if (value.link !== undefined) fs.symlinkSync(value.link, p);
    else if (value.hardLink !== undefined) fs.linkSync(path.join(root, value.hardLink), p);
    else {
      fs.writeFileSync(p, value.content);
      fs.chmodSync(p, value.mode);
    }
  }
  for (const [p, mode] of dirModes.reverse()) fs.chmodSync(p, mode);
}

// The old and new trees: unchanged, changed, added and removed files; a rename, a move to another
// folder, a merge of two files into one, an old file copied twice; modes of files and directories; empty directories and
// files; symlinks (relative, absolute, dangling, retargeted); hard links; two new files alike.
function makeTreePair(dir) {
  const part1 = text(1, 300);
  const part2 = text(2, 300);
  const blob = randomBytes(1 << 16, 7);
  const blob2 = Buffer.concat([blob.subarray(0, 30000), Buffer.from('an edit in the middle'), blob.subarray(30100)]);
  const oldLayout = {
    'README.md': text(3, 40),
    'bin/tool': { mode: 0o755, content: text(4, 100) },
    'lib/a.js': text(5, 200),
    'lib/b.js': text(6, 200),
    'lib/removed.js': text(7, 50),
    'lib/part1.js': part1,
    'lib/part2.js': part2,
    'lib/current': { link: 'a.js' },
    'docs/guide.md': text(8, 150),
    'conf/settings.json': '{ "a": 1, "b": [1, 2, 3] }\n',
    'data/blob.bin': blob,
    'empty-dir': { dir: 0o755 },
    'private/secret': { mode: 0o600, content: 'secret\n' },
    private: { dir: 0o700 },
  };
  const newLayout = {
    'README.md': `${text(3, 40)}one more line\n`,
    'bin/tool': { mode: 0o755, content: text(4, 100) },
    'bin/tool-alias': { hardLink: 'bin/tool' },
    'lib/a.js': { mode: 0o600, content: text(5, 200) },
    'lib/b.js': text(6, 200).replace('f6_10(', 'renamed_f6_10('),
    'lib/merged.js': part1 + part2,
    'lib/current': { link: 'b.js' },
    'lib/absolute': { link: '/etc/hostname' },
    'lib/dangling': { link: '../nowhere/at/all' },
    'lib/dup1.js': text(9, 30),
    'lib/dup2.js': text(9, 30),
    'lib/h1': text(10, 40),
    'lib/h2': { hardLink: 'lib/h1' },
    'lib/h3': { hardLink: 'lib/h1' },
    'guide/guide.md': text(8, 150),
    'guide/again.md': text(8, 150),
    'conf/config.json': '{ "a": 1, "b": [1, 2, 3] }\n',
    'data/blob.bin': blob2,
    'empty-dir': { dir: 0o755 },
    'new-empty': { dir: 0o750 },
    'empty.txt': '',
    'private/secret': { mode: 0o600, content: 'secret\n' },
    private: { dir: 0o700 },
    'readonly/ro.txt': { mode: 0o444, content: 'read only\n' },
    readonly: { dir: 0o555 },
  };
  const oldDir = path.join(dir, 'old');
  const newDir = path.join(dir, 'new');
  writeTree(oldDir, oldLayout);
  writeTree(newDir, newLayout);
  return { oldDir, newDir };
}

// Every entry below root: its kind, permission bits, bytes or link target, and inode.
function listTree(root) {
  const entries = new Map();
  (function walk(rel) {
    for (const name of fs.readdirSync(path.join(root, rel)).sort()) {
      const r = rel ? `${rel}/${name}` : name;
      const p = path.join(root, r);
      const st = fs.lstatSync(p);
      const kind = st.isDirectory() ? 'dir' : st.isFile() ? 'file' : st.isSymbolicLink() ? 'link' : 'other';
      entries.set(r, {
        kind,
        mode: kind === 'link' ? undefined : st.mode & 0o777,
        bytes: kind === 'file' ? fs.readFileSync(p) : undefined,
        target: kind === 'link' ? fs.readlinkSync(p) : undefined,
        inode: st.ino,
      });
      if (kind === 'dir') walk(r);
    }
  })('');
  return entries;
}

// Two trees hold the same entries: kinds, modes, bytes, link targets, and the same hard-link groups.
function assertSameTree(actualRoot, expectedRoot) {
  const actual = listTree(actualRoot);
  const expected = listTree(expectedRoot);
  assert.deepStrictEqual([...actual.keys()], [...expected.keys()]);
  const groups = (entries) => {
    const byInode = new Map();
    for (const [p, e] of entries) if (e.kind === 'file') byInode.set(e.inode, [...(byInode.get(e.inode) ?? []), p]);
    return [...byInode.values()].map((names) => names.join(' ')).sort();
  };
  for (const [p, e] of expected) {
    const a = actual.get(p);
    assert.strictEqual(a.kind, e.kind, p);
    assert.strictEqual(a.mode, e.mode, p);
    assert.strictEqual(a.target, e.target, p);
    if (e.bytes) assert.ok(a.bytes.equals(e.bytes), p);
  }
  assert.deepStrictEqual(groups(actual), groups(expected));
}

// Names in dir that a tree patch leaves only while it works.
const stagingNames = (dir) => fs.readdirSync(dir).filter((n) => /\.[0-9a-f]{16}\.vlx(tmp|old)$/.test(n));

module.exports = { tempDir, writeTree, makeTreePair, listTree, assertSameTree, stagingNames, text, randomBytes };
