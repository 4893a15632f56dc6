'use strict';
// The checksum trailer as users meet it: the diff functions add it on request and are otherwise
// unchanged byte for byte, every patcher of the format refuses a wrong old file, a wrong result and
// a damaged trailer without committing anything, and the option is checked.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Readable } = require('node:stream');
const vorlix = require('../..');

const kTrailerSize = 45;
const kOldMismatch = 'the old file is not the one this diff was made from';
const kNewMismatch = "patched output does not match the diff's checksum";
const kDamaged = "the diff's checksum trailer is damaged or truncated";

function fixture(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-checksum-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const p = (name) => path.join(dir, name);
  // Random old data, and new data of moved pieces of it and 30 KB of new random bytes: its
  // payload is stored, so the new bytes stand in the diff as they are.
  const oldData = crypto.randomBytes(200_000);
  const novel = crypto.randomBytes(30_000);
  const newData = Buffer.concat([oldData.subarray(120_000), novel, oldData.subarray(0, 110_000)]);
  // The old file of the issue: the right size, one byte in every 4,096 flipped.
  const flipped = Buffer.from(oldData);
  for (let i = 0; i < flipped.length; i += 4096) flipped[i] ^= 0xff;
  fs.writeFileSync(p('old'), oldData);
  fs.writeFileSync(p('new'), newData);
  fs.writeFileSync(p('flipped'), flipped);
  const leftovers = () => fs.readdirSync(dir).filter((n) => n.endsWith('.vlxtmp'));
  return { dir, p, oldData, newData, novel, flipped, leftovers };
}

// Every patcher of the format, each applying diff (bytes) to the old file at oldPath: the result
// as a Buffer, or the Error it failed with. The file patchers write to `target`, which holds
// "previous" before each call, and must hold it still after a failure.
const kPatchers = [
  { name: 'patch', run: async (f, oldPath, diff) => vorlix.patch(fs.readFileSync(oldPath), diff) },
  {
    name: 'patchSingleStream',
    run: async (f, oldPath, diff) => {
      fs.writeFileSync(f.p('d'), diff);
      return vorlix.promises.patchSingleStream(oldPath, f.p('d'), f.p('target'));
    },
  },
  {
    name: 'createPatchStream',
    run: (f, oldPath, diff) =>
      new Promise((resolve, reject) => {
        const sink = vorlix.createPatchStream(oldPath, f.p('target'));
        sink.on('error', reject).on('finish', () => resolve(f.p('target')));
        for (let i = 0; i < diff.length; i += 1000) sink.write(diff.subarray(i, i + 1000));
        sink.end();
      }),
  },
  {
    name: 'patchFromStream',
    run: (f, oldPath, diff) => vorlix.patchFromStream(oldPath, Readable.from([diff]), f.p('target')),
  },
];

async function outcome(patcher, f, oldPath, diff) {
  fs.writeFileSync(f.p('target'), 'previous');
  try {
    const result = await patcher.run(f, oldPath, diff);
    return Buffer.isBuffer(result) ? result : fs.readFileSync(result);
  } catch (error) {
    assert.strictEqual(fs.readFileSync(f.p('target'), 'latin1'), 'previous', `${patcher.name} committed`);
    return error;
  }
}

const kDiffFunctions = [
  { name: 'diff', make: (f, options) => (options ? vorlix.diff(f.oldData, f.newData, options) : vorlix.diff(f.oldData, f.newData)) },
  {
    name: 'diffSingleStream',
    make: (f, options) => {
      vorlix.diffSingleStream(f.p('old'), f.p('new'), f.p('out.diff'), ...(options ? [options] : []));
      return fs.readFileSync(f.p('out.diff'));
    },
  },
  {
    name: 'diffWindow',
    make: (f, options) => {
      vorlix.diffWindow(f.p('old'), f.p('new'), f.p('out.diff'), 65536, ...(options ? [options] : []));
      return fs.readFileSync(f.p('out.diff'));
    },
  },
];

test('the diff functions add the trailer only when asked, and the diff before it is unchanged', (t) => {
  const f = fixture(t);
  for (const fn of kDiffFunctions) {
    const plain = fn.make(f);
    assert.ok(fn.make(f, { checksum: false }).equals(plain), fn.name);
    const checked = fn.make(f, { checksum: true });
    assert.strictEqual(checked.length, plain.length + kTrailerSize, fn.name);
    assert.ok(checked.subarray(0, plain.length).equals(plain), fn.name);
    assert.strictEqual(checked.toString('latin1', plain.length, plain.length + 9), 'VLXCKSUM\x01', fn.name);
  }
  assert.deepStrictEqual(f.leftovers(), []);
});

test('every patcher refuses the flipped-bytes old file when the trailer is present, and applies diffs as before without it', async (t) => {
  const f = fixture(t);
  const checked = vorlix.diff(f.oldData, f.newData, { checksum: true });
  const plain = vorlix.diff(f.oldData, f.newData);
  for (const patcher of kPatchers) {
    const refused = await outcome(patcher, f, f.p('flipped'), checked);
    assert.ok(refused instanceof Error, `${patcher.name} accepted the flipped old file`);
    assert.strictEqual(refused.message, kOldMismatch, patcher.name);
    assert.strictEqual(refused.code, 'ERR_VORLIX_OLD_MISMATCH', patcher.name);
    // Without a trailer nothing can tell: the wrong output comes back, as it always did.
    const wrong = await outcome(patcher, f, f.p('flipped'), plain);
    assert.ok(Buffer.isBuffer(wrong) && wrong.length === f.newData.length && !wrong.equals(f.newData), patcher.name);
    for (const diff of [plain, checked]) assert.ok((await outcome(patcher, f, f.p('old'), diff)).equals(f.newData), patcher.name);
  }
  assert.deepStrictEqual(f.leftovers(), []);
});

test('every patcher names an old file of the wrong size as such, trailer or not, before reading it for its digest', async (t) => {
  const f = fixture(t);
  fs.writeFileSync(f.p('longer'), Buffer.concat([f.oldData, Buffer.from('x')]));
  for (const diff of [vorlix.diff(f.oldData, f.newData), vorlix.diff(f.oldData, f.newData, { checksum: true })]) {
    for (const patcher of kPatchers) {
      const refused = await outcome(patcher, f, f.p('longer'), diff);
      assert.strictEqual(refused.code, 'ERR_VORLIX_OLD_SIZE_MISMATCH', `${patcher.name}: ${refused.message}`);
      assert.strictEqual(refused.reason, 'old_size_mismatch', patcher.name);
    }
  }
  assert.deepStrictEqual(f.leftovers(), []);
});

test('every patcher refuses output that does not match the trailer', async (t) => {
  const f = fixture(t);
  const checked = vorlix.diff(f.oldData, f.newData, { checksum: true });
  // One of the new bytes, which the stored payload carries as they are, altered in transit.
  const at = checked.indexOf(f.novel.subarray(0, 64));
  assert.ok(at > 0);
  const altered = Buffer.from(checked);
  altered[at + 1000] ^= 1;
  for (const patcher of kPatchers) {
    const refused = await outcome(patcher, f, f.p('old'), altered);
    assert.ok(refused instanceof Error, patcher.name);
    assert.strictEqual(refused.message, kNewMismatch, patcher.name);
    assert.strictEqual(refused.code, 'ERR_VORLIX_CHECKSUM_MISMATCH', patcher.name);
  }
  assert.deepStrictEqual(f.leftovers(), []);
});

// A diff with a trailer, where its payload ends, and the diff with the trailer's byte at offset
// altered.
function checkedDiff(f) {
  const checked = vorlix.diff(f.oldData, f.newData, { checksum: true });
  const payloadEnd = checked.length - kTrailerSize;
  const alteredAt = (offset) => {
    const d = Buffer.from(checked);
    d[payloadEnd + offset] ^= 0x01;
    return d;
  };
  return { checked, payloadEnd, alteredAt };
}

test('bytes after the payload that begin with the trailer\'s magic must be one whole trailer, for every patcher', async (t) => {
  const f = fixture(t);
  const { checked, payloadEnd, alteredAt } = checkedDiff(f);
  const cases = {
    'cut by 1 byte': checked.subarray(0, checked.length - 1),
    'cut to the magic': checked.subarray(0, payloadEnd + 8),
    'one byte appended': Buffer.concat([checked, Buffer.from([0])]),
    'another trailer appended': Buffer.concat([checked, checked.subarray(payloadEnd)]),
    'algorithm altered': alteredAt(8),
    'new data digest altered': alteredAt(9),
    'old data digest altered': alteredAt(30),
    'check altered': alteredAt(44),
  };
  for (const patcher of kPatchers) {
    for (const [name, diff] of Object.entries(cases)) {
      const refused = await outcome(patcher, f, f.p('old'), diff);
      assert.ok(refused instanceof Error, `${patcher.name}: ${name} passed`);
      assert.strictEqual(refused.message, kDamaged, `${patcher.name}: ${name}`);
      assert.strictEqual(refused.code, 'ERR_VORLIX_TRAILER_DAMAGED', `${patcher.name}: ${name}`);
    }
  }
  assert.deepStrictEqual(f.leftovers(), []);
});

test('any other bytes after the payload are no part of the diff: every patcher ignores them', async (t) => {
  const f = fixture(t);
  const { checked, payloadEnd, alteredAt } = checkedDiff(f);
  const plain = checked.subarray(0, payloadEnd);
  const junk = crypto.randomBytes(300_000);  // more than the stream patch's ring holds
  junk[0] = 0x00;
  const cases = {
    'one zero byte': Buffer.concat([plain, Buffer.from([0])]),
    'seven bytes of the magic': Buffer.concat([plain, Buffer.from('VLXCKSU')]),
    'a trailer cut inside its magic': checked.subarray(0, payloadEnd + 7),
    'a trailer whose magic is altered': alteredAt(0),
    '45 zero bytes': Buffer.concat([plain, Buffer.alloc(kTrailerSize)]),
    '300 KB of junk': Buffer.concat([plain, junk]),
  };
  for (const patcher of kPatchers) {
    for (const [name, diff] of Object.entries(cases)) {
      const result = await outcome(patcher, f, f.p('old'), diff);
      assert.ok(Buffer.isBuffer(result) && result.equals(f.newData), `${patcher.name}: ${name}: ${result.message}`);
    }
  }
  assert.deepStrictEqual(f.leftovers(), []);
});

test('checksum is a boolean, and only the single compressed diff functions take true', (t) => {
  const f = fixture(t);
  for (const bad of ['yes', 1, null]) {
    assert.throws(() => vorlix.diff(f.oldData, f.newData, { checksum: bad }), {
      name: 'TypeError', message: 'Invalid checksum: expected a boolean.', code: 'ERR_INVALID_ARG_TYPE',
      argument: 'options.checksum',
    });
  }
  assert.throws(() => vorlix.diffStream(f.p('old'), f.p('new'), f.p('c.diff'), { checksum: true }), {
    name: 'TypeError',
    message: 'checksum is only supported by the single compressed diff functions (diff, diffSingleStream, diffWindow).',
    code: 'ERR_INVALID_ARG_VALUE',
  });
  assert.strictEqual(vorlix.diffStream(f.p('old'), f.p('new'), f.p('c.diff'), { checksum: false }), f.p('c.diff'));
  // Present but undefined, it is absent, as the declarations allow.
  assert.ok(vorlix.diff(f.oldData, f.newData, { checksum: undefined }).equals(vorlix.diff(f.oldData, f.newData)));
});
