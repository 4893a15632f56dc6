'use strict';
// The module under load and under faults: many operations in flight at once, output writes that
// fail, and inputs that are directories.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const vorlix = require('../..');

const kTempName = /\.[0-9a-f]{16}\.vlxtmp$/;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-hard-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function leftoverTempFiles(dir) {
  return fs.readdirSync(dir).filter((f) => kTempName.test(f));
}

// An old buffer and a new one made of edited pieces of it, deterministic for a seed.
function editedPair(seed, size) {
  const old = crypto.createHash('sha256').update(String(seed)).digest();
  const oldData = Buffer.alloc(size);
  for (let i = 0; i < size; i += old.length) old.copy(oldData, i, 0, Math.min(old.length, size - i));
  for (let i = 0; i < size; i += 97) oldData[i] = (i * 31 + seed) & 0xff;
  const newData = Buffer.concat([oldData.subarray(size / 2), Buffer.from(`edit ${seed}`), oldData.subarray(0, size / 2)]);
  return { oldData, newData };
}

test('64 buffer operations and 16 file operations in flight at once each call back once with the synchronous result', async (t) => {
  const dir = tempDir(t);
  const pairs = Array.from({ length: 8 }, (_, i) => editedPair(i, 64 * 1024));
  const files = pairs.slice(0, 4).map(({ oldData, newData }, i) => {
    const oldPath = path.join(dir, `old${i}`);
    const newPath = path.join(dir, `new${i}`);
    fs.writeFileSync(oldPath, oldData);
    fs.writeFileSync(newPath, newData);
    return { oldPath, newPath, newData, diffPath: path.join(dir, `diff${i}`) };
  });
  const expectedDiffs = pairs.map(({ oldData, newData }) => vorlix.diff(oldData, newData));

  const calls = [];
  const callAsync = (fn, ...args) =>
    new Promise((resolve, reject) => {
      let count = 0;
      fn(...args, (...result) => {
        count += 1;
        if (count > 1) reject(new Error('callback called twice'));
        setImmediate(() => (count === 1 ? resolve(result) : undefined));
      });
    });

  for (let i = 0; i < 64; i++) {
    const k = i % pairs.length;
    const { oldData, newData } = pairs[k];
    if (i % 2 === 0) {
      calls.push(callAsync(vorlix.diff, oldData, newData).then(([err, d]) => {
        assert.ifError(err);
        assert.ok(d.equals(expectedDiffs[k]));
      }));
    } else {
      calls.push(callAsync(vorlix.patch, oldData, expectedDiffs[k]).then(([err, n]) => {
        assert.ifError(err);
        assert.ok(n.equals(newData));
      }));
    }
  }
  // The synchronous result of every file diff the loop below starts, to compare with.
  const kFileDiffs = [vorlix.diffSingleStream, vorlix.diffStream, vorlix.diffWindow];
  const expectedFileDiffs = new Map();
  for (let i = 0; i < 16; i++) {
    const key = `${i % files.length}.${i % 3}`;
    if (expectedFileDiffs.has(key)) continue;
    const f = files[i % files.length];
    const out = path.join(dir, `sync.${key}`);
    kFileDiffs[i % 3](f.oldPath, f.newPath, out);
    expectedFileDiffs.set(key, fs.readFileSync(out));
  }
  const shared = path.join(dir, 'shared.diff');
  for (let i = 0; i < 16; i++) {
    const f = files[i % files.length];
    const expected = expectedFileDiffs.get(`${i % files.length}.${i % 3}`);
    // Half of them race for one target: the last rename wins, and the winner is a whole diff.
    const target = i % 2 === 0 ? `${f.diffPath}.${i}` : shared;
    calls.push(callAsync(kFileDiffs[i % 3], f.oldPath, f.newPath, target).then(([err, out]) => {
      assert.ifError(err);
      assert.strictEqual(out, target);
      if (target !== shared) assert.ok(fs.readFileSync(target).equals(expected), target);
    }));
  }
  await Promise.all(calls);
  assert.deepStrictEqual(leftoverTempFiles(dir), []);
  const winner = fs.readFileSync(shared);
  assert.ok([...expectedFileDiffs.values()].some((d) => d.equals(winner)), 'the shared target holds one whole diff');
});

// Runs a script in a child whose files may not grow beyond `blocks` KiB, with SIGXFSZ ignored so
// that a write beyond the limit fails with EFBIG instead of killing the process.
function runWithFileSizeLimit(script, blocks) {
  return spawnSync('bash', ['-c', `trap '' XFSZ; ulimit -f ${blocks}; exec "$0" -e "$1"`, process.execPath, script], {
    encoding: 'utf8',
    cwd: path.join(__dirname, '..', '..'),
  });
}

test('an output whose writes fail reports an error, leaves no temporary file and keeps the existing target', (t) => {
  const dir = tempDir(t);
  const { oldData } = editedPair(1, 256 * 1024);
  const newData = crypto.randomBytes(256 * 1024);  // incompressible: the diff is larger than the limit
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  fs.writeFileSync(oldPath, oldData);
  fs.writeFileSync(newPath, newData);
  const diffPath = path.join(dir, 'diff');
  vorlix.diffSingleStream(oldPath, newPath, diffPath);

  const cases = [
    ['diffSingleStream', `[${JSON.stringify(oldPath)}, ${JSON.stringify(newPath)}]`],
    ['diffStream', `[${JSON.stringify(oldPath)}, ${JSON.stringify(newPath)}]`],
    ['diffWindow', `[${JSON.stringify(oldPath)}, ${JSON.stringify(newPath)}]`],
    ['patchSingleStream', `[${JSON.stringify(oldPath)}, ${JSON.stringify(diffPath)}]`],
  ];
  for (const [fn, inputs] of cases) {
    const target = path.join(dir, `target.${fn}`);
    fs.writeFileSync(target, 'previous content');
    const script = `
      const v = require('.');
      try { v.${fn}(...${inputs}, ${JSON.stringify(target)}); console.log('no error'); }
      catch (e) { console.log('error: ' + JSON.stringify({ ...e, message: e.message })); }`;
    const r = runWithFileSizeLimit(script, 64);
    assert.match(r.stdout, /^error: /, `${fn}: ${r.stdout}${r.stderr}`);
    // The failed write is the error's own: no line on stderr, errno and syscall on the error.
    const error = JSON.parse(r.stdout.slice('error: '.length));
    assert.strictEqual(error.code, 'EFBIG', `${fn}: ${r.stdout}`);
    assert.strictEqual(error.errno, -27, fn);
    assert.strictEqual(error.syscall, 'write', fn);
    // The temporary file's name, or the target's where the temporary file is unnamed.
    assert.match(error.path, new RegExp(`^${target.replace(/[.]/g, '\\.')}(\\.[0-9a-f]{16}\\.vlxtmp)?$`), fn);
    assert.strictEqual(error.systemMessage, 'File too large', fn);
    assert.strictEqual(r.stderr, '', fn);
    assert.strictEqual(fs.readFileSync(target, 'utf8'), 'previous content', fn);
    assert.deepStrictEqual(leftoverTempFiles(dir), [], fn);
  }
});

test('a directory given as an input fails at its open instead of reading garbage', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'some bytes of data');
  const out = path.join(dir, 'out');
  const cases = [
    [vorlix.diffSingleStream, [dir, file, out], 'open old file failed.'],
    [vorlix.diffStream, [file, dir, out], 'open new file failed.'],
    [vorlix.diffWindow, [dir, file, out], 'open old file failed.'],
    [vorlix.patchSingleStream, [dir, file, out], 'open old file failed.'],
    [vorlix.patchSingleStream, [file, dir, out], 'open diff file failed.'],
    [vorlix.patchStream, [file, dir, out], 'open diff file failed.'],
  ];
  for (const [fn, args, message] of cases) {
    assert.throws(() => fn(...args), { message });
  }
  assert.ok(!fs.existsSync(out));
  assert.deepStrictEqual(leftoverTempFiles(dir), []);
});

test('an output path that names a directory fails at the commit and leaves the directory alone', (t) => {
  const dir = tempDir(t);
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  fs.writeFileSync(oldPath, 'old data, old data, old data');
  fs.writeFileSync(newPath, 'new data, old data, old data');
  const target = path.join(dir, 'sub');
  fs.mkdirSync(target);
  assert.throws(() => vorlix.diffSingleStream(oldPath, newPath, target), {
    message: /^commit output file failed \(rename\): /,
  });
  assert.ok(fs.statSync(target).isDirectory());
  assert.deepStrictEqual(leftoverTempFiles(dir), []);
});
