'use strict';
// Diffs that rebuild any number of zero bytes from as many zero bytes, written directly in both
// formats: they cost nothing to make however large the data, and patching one writes all of it.
// The tests and bench/abort_latency.js use them for long patches.

// Packed integers of the diff formats: 7-bit groups, most significant first, the first byte
// holding tagBits bits of tag above its continuation bit.
function packUInt(value, tagBits = 0, tag = 0) {
  const v = BigInt(value);
  const firstBits = BigInt(7 - tagBits);
  let more = 0n;
  while (v >> (firstBits + 7n * more) !== 0n) more += 1n;
  const bytes = [(tag << (8 - tagBits)) | (more > 0n ? 1 << (7 - tagBits) : 0) | Number(v >> (7n * more))];
  for (let i = more - 1n; i >= 0n; i--) bytes.push(Number((v >> (7n * i)) & 0x7fn) | (i > 0n ? 0x80 : 0));
  return Buffer.from(bytes);
}

// The diffs that rebuild `size` zero bytes from `size` zero bytes, in both formats, with one cover
// and stored sections: they cost nothing to make, and patching them writes `size` bytes. With a
// declared new size above `size` they write the same bytes and fail at the end, short of it.
function zeroDiffs(size, declaredNewSize = size) {
  const cover = Buffer.concat([Buffer.from([0, 0]), packUInt(size)]);
  const rle0 = packUInt(size);
  const step = Buffer.concat([packUInt(cover.length), packUInt(rle0.length), cover, rle0]);
  const single = Buffer.concat([
    Buffer.from('MORDUSF20&\0', 'latin1'), packUInt(declaredNewSize), packUInt(size), packUInt(1),
    packUInt(cover.length + rle0.length), packUInt(step.length), packUInt(0), step,
  ]);
  const rleCtrl = packUInt(size - 1, 2, 0);  // one run of zeros
  const compressed = Buffer.concat([
    Buffer.from('MORDU13&lzma2\0', 'latin1'), packUInt(declaredNewSize), packUInt(size), packUInt(1),
    packUInt(cover.length), packUInt(0), packUInt(rleCtrl.length), packUInt(0), packUInt(0), packUInt(0),
    packUInt(0), packUInt(0), cover, rleCtrl,
  ]);
  return { single, compressed };
}

module.exports = { packUInt, zeroDiffs };
