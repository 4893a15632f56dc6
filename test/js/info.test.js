'use strict';
// info(), what a diff's header and trailer say, and patchFile(), which patches a diff file of either
// format with the patcher its magic names.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const vorlix = require('../..');
const { assertTypeError } = require('./helpers');

const promises = vorlix.promises;
const kTrailerSize = 45;

function fixture(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-info-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const oldData = Buffer.from(Array.from({ length: 40000 }, (_, i) => (i * 7919) % 251));
  const newData = Buffer.concat([oldData.subarray(0, 15000), Buffer.from('an inserted line\n'.repeat(100)),
    oldData.subarray(16000)]);
  const p = (name, bytes) => {
    const file = path.join(dir, name);
    if (bytes) fs.writeFileSync(file, bytes);
    return file;
  };
  p('old', oldData);
  p('new', newData);
  return { dir, p, oldData, newData };
}

// The two diffs of 8 old bytes ABCDEFGH to the 10 new bytes ABCDxyEFGH with covers (0, 0, 4) and
// (4, 6, 4), written without a compressor, byte for byte as the formats lay them out.
const kSingleExample = Buffer.concat([Buffer.from('MORDUSF20&'),
  Buffer.from([0x00, 0x0a, 0x08, 0x02, 0x07, 0x0b, 0x00, 0x06, 0x01, 0x00, 0x00, 0x04, 0x00, 0x02, 0x04, 0x08, 0x78, 0x79])]);
const kCompressedExample = Buffer.concat([Buffer.from('MORDU13&'),
  Buffer.from([0x00, 0x0a, 0x08, 0x02, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00]),
  Buffer.from([0x00, 0x00, 0x04, 0x00, 0x02, 0x04, 0x09]), Buffer.from('xy')]);
const kNoTrailer = { present: false, valid: false, algorithm: null, newDigest: null, oldDigest: null };

// info() of bytes in all three forms, which must agree; returns the synchronous result.
async function infoOf(bytes) {
  const sync = vorlix.info(bytes);
  assert.deepStrictEqual(await promises.info(bytes), sync);
  assert.deepStrictEqual(await new Promise((resolve, reject) => {
    vorlix.info(bytes, (error, result) => (error ? reject(error) : resolve(result)));
  }), sync);
  return sync;
}

test('info reads every header field of both formats, as the formats lay them out', async () => {
  assert.deepStrictEqual(await infoOf(kSingleExample), {
    format: 'single', compressType: '', newDataSize: 10, oldDataSize: 8, coverCount: 2, stepMemSize: 7,
    uncompressedSize: 11, compressedSize: 0, headerSize: 17, diffSize: 28, truncated: false, trailer: kNoTrailer,
  });
  assert.deepStrictEqual(await infoOf(kCompressedExample), {
    format: 'compressed', compressType: '', newDataSize: 10, oldDataSize: 8, coverCount: 2,
    coversSize: 6, coversStoredSize: 0, rleCtrlSize: 1, rleCtrlStoredSize: 0, rleCodeSize: 0, rleCodeStoredSize: 0,
    newDataDiffSize: 2, newDataDiffStoredSize: 0, headerSize: 20, diffSize: 29, truncated: false, trailer: kNoTrailer,
  });
  // Both patchers agree with what info read.
  const oldData = Buffer.from('ABCDEFGH');
  assert.strictEqual(vorlix.patch(oldData, kSingleExample).toString(), 'ABCDxyEFGH');
});

test('info of vorlix diffs: with and without a checksum trailer, by bytes, path or file: URL', async (t) => {
  const f = fixture(t);
  const withTrailer = vorlix.diff(f.oldData, f.newData, { checksum: true });
  const plain = vorlix.diff(f.oldData, f.newData);
  const single = await infoOf(withTrailer);
  assert.deepStrictEqual(
    { format: single.format, compressType: single.compressType, newDataSize: single.newDataSize, oldDataSize: single.oldDataSize },
    { format: 'single', compressType: 'lzma2', newDataSize: f.newData.length, oldDataSize: f.oldData.length });
  assert.strictEqual(single.headerSize + single.compressedSize + kTrailerSize, withTrailer.length);
  const trailer = withTrailer.subarray(withTrailer.length - kTrailerSize);
  assert.deepStrictEqual(single.trailer, {
    present: true, valid: true, algorithm: 'XXH3-128',
    newDigest: trailer.toString('hex', 9, 25), oldDigest: trailer.toString('hex', 25, 41),
  });
  assert.deepStrictEqual(await infoOf(plain), { ...single, diffSize: plain.length, trailer: kNoTrailer });

  // A file, by path and by URL, reads as its bytes do.
  assert.deepStrictEqual(vorlix.info(f.p('single.diff', withTrailer)), single);
  assert.deepStrictEqual(await promises.info(pathToFileURL(f.p('single.diff'))), single);
  vorlix.diffStream(f.p('old'), f.p('new'), f.p('compressed.diff'));
  const compressed = vorlix.info(f.p('compressed.diff'));
  assert.strictEqual(compressed.format, 'compressed');
  assert.strictEqual(compressed.compressType, 'lzma2');
  const sections = ['coversStoredSize', 'rleCtrlStoredSize', 'rleCodeStoredSize', 'newDataDiffStoredSize']
    .reduce((sum, key) => sum + (compressed[key] || compressed[key.replace('StoredSize', 'Size')]), 0);
  assert.strictEqual(compressed.headerSize + sections, compressed.diffSize);
  assert.deepStrictEqual(compressed.trailer, kNoTrailer);
});

test('info of damaged diffs: a trailer with a wrong check, cut or too long; a payload cut short', async (t) => {
  const f = fixture(t);
  const d = vorlix.diff(f.oldData, f.newData, { checksum: true });
  const payloadEnd = d.length - kTrailerSize;
  const flipped = (at) => {
    const copy = Buffer.from(d);
    copy[at] ^= 1;
    return copy;
  };
  const damagedTrailer = { present: true, valid: false, algorithm: null, newDigest: null, oldDigest: null };
  const cases = [
    ['a wrong check byte', flipped(d.length - 1), damagedTrailer],
    ['a wrong digest byte', flipped(payloadEnd + 9), damagedTrailer],
    ['an unknown algorithm', flipped(payloadEnd + 8), damagedTrailer],
    ['a trailer one byte short', d.subarray(0, d.length - 1), damagedTrailer],
    ['a byte after the trailer', Buffer.concat([d, Buffer.from([0])]), damagedTrailer],
    ['a payload cut short', d.subarray(0, payloadEnd - 1), kNoTrailer],
    ['other bytes in place of the trailer', Buffer.concat([d.subarray(0, payloadEnd), Buffer.from('junk')]), kNoTrailer],
  ];
  for (const [what, bytes, trailer] of cases) {
    const result = await infoOf(bytes);
    assert.deepStrictEqual(result.trailer, trailer, what);
    assert.strictEqual(result.truncated, what === 'a payload cut short', what);
    assert.strictEqual(result.diffSize, bytes.length, what);
  }
  // The patchers refuse what info calls damaged.
  assert.throws(() => vorlix.patch(f.oldData, cases[0][1]), { code: 'ERR_VORLIX_TRAILER_DAMAGED' });
  const compressedWithExtra = await infoOf(Buffer.concat([kCompressedExample, Buffer.from([0])]));
  assert.deepStrictEqual(compressedWithExtra.trailer, damagedTrailer);
  assert.strictEqual((await infoOf(kCompressedExample.subarray(0, kCompressedExample.length - 1))).truncated, true);
});

test('info refuses what is no diff, and headers that do not read, with the patchers\' codes and reasons', async () => {
  const header = (magic, ...bytes) => Buffer.concat([Buffer.from(magic), Buffer.from(bytes)]);
  const cases = [
    [Buffer.alloc(0), 'not a vorlix diff.', 'header_invalid'],
    [Buffer.from('just some text, long enough to be anything'), 'not a vorlix diff.', 'header_invalid'],
    [Buffer.from('MORDUSF20'), 'not a vorlix diff.', 'header_invalid'],
    [Buffer.from('MORDUSF2&\0\x0a\x08'), 'not a vorlix diff.', 'header_invalid'],
    // A type name without its 0 byte; a size that never ends; a stored size above the plain one.
    [Buffer.from(`MORDUSF20&${'x'.repeat(300)}`), 'the single compressed diff header is invalid.', 'header_invalid'],
    [header('MORDUSF20&', 0, ...Array(12).fill(0x80)), 'the single compressed diff header is invalid.', 'header_invalid'],
    [header('MORDUSF20&', 0, 0x0a, 0x08, 0x02, 0x07, 0x0b, 0x0c), 'the single compressed diff header is invalid.',
      'header_sizes_invalid'],
    [header('MORDU13&', 0, 0x0a, 0x08), 'the compressed diff header is invalid.', 'header_invalid'],
  ];
  for (const [bytes, message, reason] of cases) {
    const expected = { name: 'Error', message, code: 'ERR_VORLIX_INVALID_DIFF', reason };
    assert.throws(() => vorlix.info(bytes), expected, message);
    await assert.rejects(promises.info(bytes), expected, message);
  }
});

test('info takes a Buffer, TypedArray or DataView as the diff, a string or URL as its path', () => {
  const kError = 'Invalid arguments: expected a diff (Buffer, TypedArray or DataView) or its path.';
  assertTypeError(() => vorlix.info(), kError, { code: 'ERR_MISSING_ARGS', argument: 'diffBufferOrPath' });
  for (const bad of [5, null, {}, new ArrayBuffer(8)]) {
    assertTypeError(() => vorlix.info(bad), kError, { code: 'ERR_INVALID_ARG_TYPE', argument: 'diffBufferOrPath' });
  }
  assertTypeError(() => vorlix.info('a\0b'), kError, { code: 'ERR_INVALID_ARG_VALUE', argument: 'diffBufferOrPath' });
  assertTypeError(() => vorlix.info(new URL('http://host/d')), kError, { code: 'ERR_INVALID_URL_SCHEME' });
  const bytes = new Uint8Array(kSingleExample);
  const views = [bytes, new DataView(bytes.buffer), Buffer.concat([Buffer.alloc(3), kSingleExample]).subarray(3)];
  for (const view of views) assert.strictEqual(vorlix.info(view).coverCount, 2);
});

test('patchFile patches each format with its patcher, in every form', async (t) => {
  const f = fixture(t);
  fs.writeFileSync(f.p('memory.diff'), vorlix.diff(f.oldData, f.newData, { checksum: true }));
  vorlix.diffSingleStream(f.p('old'), f.p('new'), f.p('single.diff'));
  vorlix.diffWindow(f.p('old'), f.p('new'), f.p('window.diff'), 4096);
  vorlix.diffStream(f.p('old'), f.p('new'), f.p('compressed.diff'));
  for (const name of ['memory.diff', 'single.diff', 'window.diff', 'compressed.diff']) {
    const outs = ['sync', 'callback', 'promise'].map((form) => f.p(`${name}.${form}`));
    assert.strictEqual(vorlix.patchFile(f.p('old'), f.p(name), outs[0]), outs[0]);
    await new Promise((resolve, reject) => vorlix.patchFile(f.p('old'), f.p(name), outs[1], {}, (e) => (e ? reject(e) : resolve())));
    assert.strictEqual(await promises.patchFile(f.p('old'), f.p(name), outs[2], { maxOutputBytes: f.newData.length }), outs[2]);
    for (const out of outs) assert.ok(fs.readFileSync(out).equals(f.newData), `${name} ${out}`);
  }
  // The limits are the chosen patcher's own: a single compressed diff's step memory is bounded, the
  // compressed patcher does not consult the limit.
  const limits = { maxWorkingMemoryBytes: 1 };
  assert.throws(() => vorlix.patchFile(f.p('old'), f.p('single.diff'), f.p('out'), limits),
    { message: 'declared stepMemSize exceeds maxWorkingMemoryBytes limit.', code: 'ERR_VORLIX_MEMORY_LIMIT' });
  assert.strictEqual(vorlix.patchFile(f.p('old'), f.p('compressed.diff'), f.p('unlimited'), limits), f.p('unlimited'));
  assert.ok(fs.readFileSync(f.p('unlimited')).equals(f.newData));
  // The checksum trailer is checked as patchSingleStream checks it.
  const otherOld = Buffer.from(f.oldData);
  otherOld[100] ^= 1;
  assert.throws(() => vorlix.patchFile(f.p('other', otherOld), f.p('memory.diff'), f.p('out')),
    { code: 'ERR_VORLIX_OLD_MISMATCH' });
  assert.deepStrictEqual(fs.readdirSync(f.dir).filter((n) => n === 'out' || n.endsWith('.vlxtmp')), []);
});
