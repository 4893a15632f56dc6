'use strict';
// Reads the checksum trailer that may follow the payload of a single compressed diff, for the
// command-line tool's `info`: 45 bytes, the magic "VLXCKSUM", the algorithm (1: XXH3-128), the
// digests of the new and of the old data, and a check of the trailer's own bytes, which the
// patchers verify. Other bytes after the payload are ignored, by the patchers too.

const kMagic = 'VLXCKSUM';
const kTrailerSize = 45;
const kAlgorithms = { 1: 'XXH3-128' };

// Where the payload of a parsed single compressed diff header ends.
function payloadEnd(header) {
  const stored = header.compressedSize !== 0n ? header.compressedSize : header.uncompressedSize;
  return BigInt(header.headerSize) + stored;
}

// What follows the payload: tail holds those bytes. Bytes that do not begin with the magic are no
// part of the diff: { present: false }. Else a trailer's fields, or { present: true, damaged: true }
// when the bytes are not one whole trailer.
function parseChecksumTrailer(tail) {
  if (tail.length < kMagic.length || tail.toString('latin1', 0, kMagic.length) !== kMagic) return { present: false };
  const algorithm = kAlgorithms[tail[kMagic.length]];
  if (tail.length !== kTrailerSize || !algorithm) return { present: true, damaged: true };
  const digestStart = kMagic.length + 1;
  return {
    present: true,
    damaged: false,
    algorithm,
    newDigest: tail.toString('hex', digestStart, digestStart + 16),
    oldDigest: tail.toString('hex', digestStart + 16, digestStart + 32),
  };
}

module.exports = { payloadEnd, parseChecksumTrailer, kTrailerSize };
