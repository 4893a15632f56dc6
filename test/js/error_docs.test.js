'use strict';
// docs/errors.md against the code. Its codes are the code's own lists (the operations' codes of
// src/ops/operation_error.h, Node's argument codes of src/errors.h) and the declarations'
// (VorlixErrorCode, VorlixArgumentError), none missing and none more; its reasons are the patch
// side's names (the file patchers' and the tree patcher's) and the operations' own; every message
// it quotes is the code's text, and the code's fixed messages are all in it, each operation's under
// the code it fails with.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { tableWithHeader } = require('../../scripts/markdown_tables');

const kRoot = path.join(__dirname, '..', '..');
const read = (file) => fs.readFileSync(path.join(kRoot, file), 'utf8');
const kDoc = read('docs/errors.md');

// The text of every source file under the given folders (and files).
function sourceText(...entries) {
  return entries
    .flatMap((entry) => {
      const full = path.join(kRoot, entry);
      if (!fs.statSync(full).isDirectory()) return [full];
      return fs.readdirSync(full, { recursive: true }).map((name) => path.join(full, name))
        .filter((file) => /\.(cpp|h|js)$/.test(file));
    })
    .map((file) => fs.readFileSync(file, 'utf8'))
    .join('\n');
}
const kOpsSource = sourceText('src/ops');
const kAllSource = sourceText('src', 'engine', 'lib', 'bin', 'promises.js');

const matches = (text, regex) => [...text.matchAll(regex)];
const backticked = (cell) => matches(cell, /`([^`]+)`/g).map((m) => m[1]);
const quoted = (cell) => matches(cell, /"([^"]+)"/g).map((m) => m[1]);
const sorted = (values) => [...new Set(values)].sort();

// The string members of a union type of a declaration file: `export type Name = | 'a' | 'b';`.
function unionMembers(declarations, pattern) {
  const body = pattern.exec(declarations)?.[1];
  assert.ok(body, `no ${pattern} in index.d.ts`);
  return matches(body, /'([^']+)'/g).map((m) => m[1]);
}

// errorCode::kName -> "CODE", as src/ops/operation_error.h defines them.
const kErrorCodes = Object.fromEntries(
  matches(/namespace errorCode \{([\s\S]*?)\}/.exec(read('src/ops/operation_error.h'))[1], /constexpr char (k\w+)\[\] = "([A-Z_]+)";/g)
    .map((m) => [m[1], m[2]]),
);

const kArgumentTable = tableWithHeader(kDoc, 'code', 'the argument');
const kArgumentMessages = tableWithHeader(kDoc, 'message', 'from');
const kOperationTable = tableWithHeader(kDoc, 'code', 'what failed', 'messages');
const kReasonTable = tableWithHeader(kDoc, 'reason', 'the check that refused', 'code');

test('the page has its four tables', () => {
  for (const table of [kArgumentTable, kArgumentMessages, kOperationTable, kReasonTable]) assert.ok(table);
});

test('the argument codes are Node\'s codes the module uses, as the declarations list them', () => {
  const documented = sorted(kArgumentTable.rows.flatMap((row) => backticked(row.code)));
  const used = sorted(matches(read('src/errors.h'), /constexpr char k\w+\[\] = "(ERR_[A-Z_]+)";/g).map((m) => m[1]));
  const declared = sorted(unionMembers(read('index.d.ts'), /interface VorlixArgumentError[\s\S]*?code:([\s\S]*?);/));
  assert.deepStrictEqual(documented, used);
  assert.deepStrictEqual(declared, used);
});

test('the operation codes are those of the code and of the declarations; the rest are errno names', () => {
  const documented = kOperationTable.rows.flatMap((row) => backticked(row.code));
  const own = documented.filter((code) => !(code in os.constants.errno) && code !== '...');
  assert.deepStrictEqual(sorted(own), sorted(Object.values(kErrorCodes).filter((code) => !(code in os.constants.errno))));
  assert.ok(documented.includes(kErrorCodes.kOutOfMemory));
  const declared = unionMembers(read('index.d.ts'), /export type VorlixErrorCode =([\s\S]*?);/);
  assert.deepStrictEqual(sorted(declared), sorted(Object.values(kErrorCodes).filter((code) => code !== kErrorCodes.kOutOfMemory)));
});

test('the reasons are the patch side\'s names, the tree patcher\'s and the operations\' own', () => {
  const names = ['engine/patch/patch_reason.cpp', 'engine/tree/tree_reason.cpp']
    .flatMap((file) => quoted(/kReasonNames\[\] = \{([\s\S]*?)\};/.exec(read(file))[1]))
    .filter((name) => name !== 'ok');
  const own = [
    ...matches(kOpsSource, /reason = "([a-z_]+)"/g),
    ...matches(kOpsSource, /errorCode::k\w+,\s*"([a-z_]+)"\}/g),
  ].map((m) => m[1]);
  assert.ok(own.length > 0 && names.length > 0);
  const documented = kReasonTable.rows.flatMap((row) => backticked(row.reason));
  assert.deepStrictEqual(sorted(documented), sorted([...names, ...own]));
  for (const row of kReasonTable.rows) {
    for (const code of backticked(row.code).filter((name) => /^[A-Z_]+$/.test(name))) assert.ok(Object.values(kErrorCodes).includes(code), `${row.reason}: ${code}`);
  }
});

// Whether a fixed part of a message is in the source. The operations add a detail to a message by
// putting ": <detail>" in place of its final full stop, so "failed: " may stand for "failed.", or
// after a message written without one (the directory operations' "read directory failed").
function isInSource(part) {
  if (kAllSource.includes(part)) return true;
  const pieces = part.replace(/:$/, ': ').split(': ');
  const isHead = (piece) => kAllSource.includes(`${piece}.`) || kAllSource.includes(`"${piece}"`);
  return pieces.every((piece, i) => piece === '' || (i < pieces.length - 1 ? isHead(piece) : kAllSource.includes(piece)));
}

test('every message the tables quote is the code\'s text (a <placeholder> stands for what varies)', () => {
  const cells = [...kArgumentMessages.rows.map((row) => row.message), ...kOperationTable.rows.map((row) => row.messages)];
  const messages = cells.flatMap(quoted);
  assert.ok(messages.length > 40);
  for (const message of messages) {
    for (const part of message.split(/<[^>]+>/).map((p) => p.trim()).filter(Boolean)) {
      assert.ok(isInSource(part), `"${part}" (of "${message}") is in no source file`);
    }
  }
});

test('the module\'s argument messages are all on the page', () => {
  // PatchFeed's own checks of its chunks and its start guard lib/patch_stream.js's use of it.
  const internal = new Set(['kChunkError', 'kStartError']);
  const constants = matches(sourceText('src/arguments.cpp', 'src/tree_arguments.cpp', 'src/entry_functions.cpp', 'src/call_watch.cpp', 'src/patch_feed.cpp'),
    /static const char (k\w+Error)\[\] =\s*"([^"]+)";/g).filter((m) => !internal.has(m[1])).map((m) => m[2]);
  const thrown = matches(sourceText('lib', 'promises.js'), /new TypeError\('([^']+)'\)/g).map((m) => m[1]);
  assert.ok(constants.length > 20 && thrown.length >= 2);
  for (const message of [...constants, ...thrown]) assert.ok(kDoc.includes(`"${message}"`), message);
});

test('every fixed message of the operations is listed under the code it fails with', () => {
  const coded = [
    ...matches(kOpsSource, /codedError\("([^"]+)",\s*errorCode::(k\w+)\)/g),
    ...matches(kOpsSource, /\{"([^"]+)",\s*errorCode::(k\w+),\s*"[a-z_]+"\}/g),
  ];
  assert.ok(coded.length > 20);
  for (const [, message, name] of coded) {
    const row = kOperationTable.rows.find((r) => backticked(r.code).includes(kErrorCodes[name]));
    assert.ok(row && quoted(row.messages).includes(message), `"${message}" under ${kErrorCodes[name]}`);
  }
  const constants = matches(kOpsSource, /(?:static const char|constexpr char) k\w+Message\[\] = "([^"]+)";/g).map((m) => m[1]);
  assert.ok(constants.length >= 5);
  for (const message of constants) assert.ok(kDoc.includes(`"${message}"`), message);
});
