'use strict';
// Reads the header of a diff: which of the two formats it is and what it declares. Used by the
// command-line tool to choose the patcher and to print a diff's facts; it never trusts the bytes.

const kSingleMagic = 'MORDUSF20';
const kCompressedMagic = 'MORDU13';
const kMaxTypeNameLength = 263;
// A header is the magic, "&", a type name, a 0 byte and at most eleven packed integers of up to 11 bytes.
const kMaxHeaderSize = kSingleMagic.length + 1 + kMaxTypeNameLength + 1 + 11 * 11;

class DiffHeaderError extends Error {}

// Decodes one packed unsigned integer (7-bit groups, most significant first) as a BigInt.
function readPackedUInt(bytes, pos) {
  let value = 0n;
  for (let i = pos; i < bytes.length && i < pos + 11; i++) {
    value = (value << 7n) | BigInt(bytes[i] & 0x7f);
    if ((bytes[i] & 0x80) === 0) {
      if (value >= 1n << 64n) break;
      return { value, next: i + 1 };
    }
  }
  throw new DiffHeaderError('invalid diff header: bad packed integer.');
}

function readString(bytes, pos, endByte) {
  const end = bytes.indexOf(endByte, pos);
  if (end < 0 || end - pos > kMaxTypeNameLength + kSingleMagic.length) {
    throw new DiffHeaderError('invalid diff header: unterminated string.');
  }
  return { value: bytes.toString('latin1', pos, end), next: end + 1 };
}

function readFields(bytes, pos, names) {
  const fields = {};
  for (const name of names) {
    const r = readPackedUInt(bytes, pos);
    fields[name] = r.value;
    pos = r.next;
  }
  return { fields, next: pos };
}

const kSingleFields = ['newDataSize', 'oldDataSize', 'coverCount', 'stepMemSize', 'uncompressedSize', 'compressedSize'];
const kCompressedFields = [
  'newDataSize', 'oldDataSize', 'coverCount',
  'coversSize', 'coversStoredSize', 'rleCtrlSize', 'rleCtrlStoredSize',
  'rleCodeSize', 'rleCodeStoredSize', 'newDataDiffSize', 'newDataDiffStoredSize',
];

// Parses the header at the start of bytes (a Buffer holding at least the header, or the whole
// diff when it is shorter). Returns { format: 'single' | 'compressed', compressType, ...sizes
// as BigInts, headerSize }; throws DiffHeaderError "not a vorlix diff." when bytes do not begin
// with either magic.
function parseDiffHeader(bytes) {
  // The magic and its "&" come first: anything else is not a diff, whatever follows.
  const startsWith = (magic) => bytes.length > magic.length && bytes.toString('latin1', 0, magic.length + 1) === `${magic}&`;
  let format;
  let names;
  let magicLength;
  if (startsWith(kSingleMagic)) {
    [format, names, magicLength] = ['single', kSingleFields, kSingleMagic.length];
  } else if (startsWith(kCompressedMagic)) {
    [format, names, magicLength] = ['compressed', kCompressedFields, kCompressedMagic.length];
  } else {
    throw new DiffHeaderError('not a vorlix diff.');
  }
  const type = readString(bytes, magicLength + 1, 0);
  const { fields, next } = readFields(bytes, type.next, names);
  return { format, compressType: type.value, ...fields, headerSize: next };
}

module.exports = { parseDiffHeader, DiffHeaderError, kMaxHeaderSize };
