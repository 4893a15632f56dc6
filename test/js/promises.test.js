'use strict';
// The Promise forms: the same results as the synchronous forms, the module's own error messages,
// and argument errors as rejections.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vorlix = require('../..');
const promises = require('vorlix/promises');

function fixture(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-promises-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const oldData = Buffer.from('The quick brown fox jumps over the lazy dog. '.repeat(200));
  const newData = Buffer.concat([oldData.subarray(0, 4000), Buffer.from('a small change'), oldData.subarray(4100)]);
  const file = (name, bytes) => {
    const p = path.join(dir, name);
    if (bytes) fs.writeFileSync(p, bytes);
    return p;
  };
  return { dir, oldData, newData, oldPath: file('old', oldData), newPath: file('new', newData), file };
}

test('both ways of reaching the Promise forms give the same seven functions, info, patchFile, diffDir, patchDir and patchFromStream', () => {
  assert.strictEqual(vorlix.promises, promises);
  assert.deepStrictEqual(Object.keys(promises).sort(), [
    'diff', 'diffDir', 'diffSingleStream', 'diffStream', 'diffWindow', 'info', 'patch', 'patchDir', 'patchFile',
    'patchFromStream',
    'patchSingleStream', 'patchStream',
  ]);
  assert.strictEqual(promises.patchFromStream, vorlix.patchFromStream);
});

test('each Promise form resolves to what its synchronous form returns', async (t) => {
  const f = fixture(t);
  const d = await promises.diff(f.oldData, f.newData);
  assert.ok(d.equals(vorlix.diff(f.oldData, f.newData)));
  assert.ok((await promises.patch(f.oldData, d, { maxOutputBytes: f.newData.length })).equals(f.newData));

  const pairs = [
    ['diffSingleStream', 'patchSingleStream', []],
    ['diffStream', 'patchStream', []],
    ['diffWindow', 'patchSingleStream', [4096]],
    ['diffWindow', 'patchSingleStream', [{ windowSize: 4096, compressionThreads: 2 }]],
  ];
  for (const [diffName, patchName, extra] of pairs) {
    const asyncDiff = f.file(`${diffName}.async`);
    const syncDiff = f.file(`${diffName}.sync`);
    assert.strictEqual(await promises[diffName](f.oldPath, f.newPath, asyncDiff, ...extra), asyncDiff);
    vorlix[diffName](f.oldPath, f.newPath, syncDiff, ...extra);
    assert.ok(fs.readFileSync(asyncDiff).equals(fs.readFileSync(syncDiff)), diffName);
    const out = f.file(`${diffName}.out`);
    assert.strictEqual(await promises[patchName](f.oldPath, asyncDiff, out), out);
    assert.ok(fs.readFileSync(out).equals(f.newData), patchName);
  }
});

test('failures reject with the module\'s messages; argument errors reject too', async (t) => {
  const f = fixture(t);
  const missing = path.join(f.dir, 'missing');
  await assert.rejects(promises.patchStream(f.oldPath, missing, f.file('out')), { message: 'open diff file failed.' });
  await assert.rejects(promises.diffSingleStream(missing, f.newPath, f.file('out')), { message: 'open old file failed.' });
  await assert.rejects(promises.patch(f.oldData, Buffer.alloc(2)), { message: 'Invalid diff data: too short.' });
  const d = vorlix.diff(f.oldData, f.newData);
  await assert.rejects(promises.patch(f.oldData, d, { maxOutputBytes: f.newData.length - 1 }), {
    message: 'declared new data size exceeds maxOutputBytes limit.',
  });
  await assert.rejects(promises.diff('not bytes', f.newData), {
    name: 'TypeError', message: 'Invalid arguments: expected Buffer or TypedArray.',
  });
  await assert.rejects(promises.diffStream(f.oldPath, f.newPath, f.file('out'), { windowSize: 1 }), {
    name: 'TypeError', message: 'windowSize is only supported by diffWindow().',
  });
  // A function among the arguments would be taken for a callback: refused, so the Promise settles.
  await assert.rejects(promises.diff(f.oldData, f.newData, () => {}), { name: 'TypeError' });
  assert.deepStrictEqual(fs.readdirSync(f.dir).filter((n) => n.endsWith('.vlxtmp')), []);
});

test('extra trailing arguments are dropped as the synchronous forms ignore them', async (t) => {
  const f = fixture(t);
  const d = await promises.diff(f.oldData, f.newData, {}, 5, 'extra');
  assert.ok(d.equals(vorlix.diff(f.oldData, f.newData)));
});
