'use strict';
// What a failed call tells a program that branches on it: the operation's message as it always was,
// a code (the system's, such as ENOENT, or a stable ERR_VORLIX_* name), and for a failed system call
// errno, syscall, path (and dest) and the system's text; the same in the synchronous, callback and
// Promise forms.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vorlix = require('../..');

function fixture(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-errors-'));
  t.after(() => {
    fs.chmodSync(path.join(dir, 'locked'), 0o644);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const p = (name) => path.join(dir, name);
  const oldData = Buffer.from('The quick brown fox jumps over the lazy dog. '.repeat(400));
  const newData = Buffer.concat([oldData.subarray(0, 9000), Buffer.from('a change'), oldData.subarray(9100)]);
  fs.writeFileSync(p('old'), oldData);
  fs.writeFileSync(p('new'), newData);
  fs.writeFileSync(p('locked'), oldData);
  fs.chmodSync(p('locked'), 0);
  fs.chmodSync(dir, 0o755);  // for the user of the permission test
  fs.mkdirSync(p('dir'));
  vorlix.diffSingleStream(p('old'), p('new'), p('single.diff'));
  vorlix.diffStream(p('old'), p('new'), p('compressed.diff'));
  const single = fs.readFileSync(p('single.diff'));
  fs.writeFileSync(p('truncated.diff'), single.subarray(0, single.length - 1));
  fs.writeFileSync(p('garbage.diff'), Buffer.from('not a diff at all, not a diff at all'));
  return { dir, p, oldData, newData, single, compressed: fs.readFileSync(p('compressed.diff')) };
}

const tempOf = (target) => new RegExp(`^${target.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\.[0-9a-f]{16}\\.vlxtmp$`);

// [function, arguments, message, the properties the error has (a RegExp matches a string)].
function cases(f) {
  const { p } = f;
  const system = (code, errno, syscall, filePath, systemMessage) => ({ code, errno: -errno, syscall, path: filePath, systemMessage });
  return [
    ['diffSingleStream', [p('missing'), p('new'), p('out')], 'open old file failed.',
      system('ENOENT', os.constants.errno.ENOENT, 'open', p('missing'), 'No such file or directory')],
    ['diffStream', [p('old'), p('missing'), p('out')], 'open new file failed.',
      system('ENOENT', os.constants.errno.ENOENT, 'open', p('missing'), 'No such file or directory')],
    ['patchStream', [p('old'), p('missing'), p('out')], 'open diff file failed.',
      system('ENOENT', os.constants.errno.ENOENT, 'open', p('missing'), 'No such file or directory')],
    ['patchSingleStream', [p('dir'), p('single.diff'), p('out')], 'open old file failed.',
      system('EISDIR', os.constants.errno.EISDIR, 'open', p('dir'), 'Is a directory')],
    ['diffSingleStream', [p('old'), p('new'), p('no/such/dir/out')],
      'create temp output file failed: No such file or directory',
      // The directory is opened first: the temporary file is made in it.
      { ...system('ENOENT', os.constants.errno.ENOENT, 'open', p('no/such/dir'), 'No such file or directory') }],
    ['patchSingleStream', [p('old'), p('single.diff'), p('dir')], 'commit output file failed (rename): Is a directory',
      { ...system('EISDIR', os.constants.errno.EISDIR, 'rename', tempOf(p('dir')), 'Is a directory'), dest: p('dir') }],
    ['diffStream', [p('old'), p('new'), ''], 'Invalid file path.', { code: 'ERR_VORLIX_INVALID_PATH' }],
    // A diff of the other format names the function that applies it.
    ['patch', [f.oldData, f.compressed], 'getSingleCompressedDiffInfo_mem() failed, invalid diff data!',
      { code: 'ERR_VORLIX_DIFF_FORMAT', patchWith: 'patchStream' }],
    ['patchSingleStream', [p('old'), p('compressed.diff'), p('out')], 'patch_single_stream() failed!',
      { code: 'ERR_VORLIX_DIFF_FORMAT', patchWith: 'patchStream' }],
    ['patchStream', [p('old'), p('single.diff'), p('out')], 'getCompressedDiffInfo() failed, invalid diff data!',
      { code: 'ERR_VORLIX_DIFF_FORMAT', patchWith: 'patchSingleStream' }],
    // patchFile fails as the patcher it chose; a diff of neither format goes to patchSingleStream.
    ['patchFile', [p('old'), p('garbage.diff'), p('out')], 'patch_single_stream() failed!',
      { code: 'ERR_VORLIX_INVALID_DIFF', reason: 'header_invalid' }],
    ['patchFile', [p('old'), p('missing'), p('out')], 'open diff file failed.',
      system('ENOENT', os.constants.errno.ENOENT, 'open', p('missing'), 'No such file or directory')],
    ['patchFile', [p('new'), p('compressed.diff'), p('out')], 'Old data size mismatch!',
      { code: 'ERR_VORLIX_OLD_SIZE_MISMATCH' }],
    ['patchFile', [p('old'), p('truncated.diff'), p('out')], 'patch_single_stream() failed!',
      { code: 'ERR_VORLIX_CORRUPT_DIFF' }],
    ['info', [p('garbage.diff')], 'not a vorlix diff.', { code: 'ERR_VORLIX_INVALID_DIFF', reason: 'header_invalid' }],
    ['info', [p('missing')], 'open diff file failed.',
      system('ENOENT', os.constants.errno.ENOENT, 'open', p('missing'), 'No such file or directory')],
    // Not a diff; a diff whose body is cut; a diff of other old data.
    ['patch', [f.oldData, Buffer.from('not a diff at all')], 'getSingleCompressedDiffInfo_mem() failed, invalid diff data!',
      { code: 'ERR_VORLIX_INVALID_DIFF', patchWith: undefined }],
    ['patchStream', [p('old'), p('garbage.diff'), p('out')], 'getCompressedDiffInfo() failed, invalid diff data!',
      { code: 'ERR_VORLIX_INVALID_DIFF', patchWith: undefined }],
    ['patch', [f.oldData, Buffer.alloc(3)], 'Invalid diff data: too short.', { code: 'ERR_VORLIX_INVALID_DIFF' }],
    ['patchSingleStream', [p('old'), p('truncated.diff'), p('out')], 'patch_single_stream() failed!',
      { code: 'ERR_VORLIX_CORRUPT_DIFF', syscall: undefined }],
    ['patch', [f.oldData, f.single.subarray(0, f.single.length - 1)], 'patch_single_stream_mem() failed!',
      { code: 'ERR_VORLIX_CORRUPT_DIFF' }],
    ['patchSingleStream', [p('new'), p('single.diff'), p('out')], 'patch_single_stream() failed!',
      { code: 'ERR_VORLIX_OLD_SIZE_MISMATCH' }],
    ['patch', [f.newData, f.single], 'Old data size mismatch!', { code: 'ERR_VORLIX_OLD_SIZE_MISMATCH' }],
    ['patchStream', [p('new'), p('compressed.diff'), p('out')], 'Old data size mismatch!',
      { code: 'ERR_VORLIX_OLD_SIZE_MISMATCH' }],
    // Limits and options the operation refuses.
    ['patchStream', [p('old'), p('compressed.diff'), p('out'), { maxOutputBytes: 100 }],
      'declared new data size exceeds maxOutputBytes limit.', { code: 'ERR_VORLIX_OUTPUT_LIMIT' }],
    ['patch', [f.oldData, f.single, { maxOutputBytes: 100 }], 'declared new data size exceeds maxOutputBytes limit.',
      { code: 'ERR_VORLIX_OUTPUT_LIMIT' }],
    ['patchSingleStream', [p('old'), p('single.diff'), p('out'), { maxWorkingMemoryBytes: 1 }],
      'declared stepMemSize exceeds maxWorkingMemoryBytes limit.', { code: 'ERR_VORLIX_MEMORY_LIMIT' }],
    ['diffWindow', [p('old'), p('new'), p('out'), 10], 'windowSize must be 0 (the default) or at least 64.',
      { code: 'ERR_VORLIX_INVALID_OPTION' }],
  ];
}

function assertFailure(error, message, properties, where) {
  assert.ok(error instanceof Error && !(error instanceof TypeError), `${where}: ${error}`);
  assert.strictEqual(error.message, message, where);
  for (const [key, expected] of Object.entries(properties)) {
    if (expected instanceof RegExp) assert.match(error[key], expected, `${where}: ${key}`);
    else assert.strictEqual(error[key], expected, `${where}: ${key}`);
  }
}

test('a table of failures: message, code, and the failed system call\'s errno, syscall, path and text', async (t) => {
  const f = fixture(t);
  for (const [name, args, message, properties] of cases(f)) {
    const where = `${name}(${args.map((a) => (Buffer.isBuffer(a) ? 'Buffer' : JSON.stringify(a))).join(', ')})`;
    let thrown = null;
    try {
      vorlix[name](...args);
    } catch (e) {
      thrown = e;
    }
    assertFailure(thrown, message, properties, `${where}, synchronous`);
    // "Invalid diff data: too short." is refused before any work, in every form.
    if (message === 'Invalid diff data: too short.') continue;
    const called = await new Promise((resolve) => vorlix[name](...args, (error) => resolve(error)));
    assertFailure(called, message, properties, `${where}, callback`);
    await assert.rejects(vorlix.promises[name](...args), (e) => {
      assertFailure(e, message, properties, `${where}, Promise`);
      return true;
    });
  }
  assert.deepStrictEqual(fs.readdirSync(f.dir).filter((n) => n === 'out' || n.endsWith('.vlxtmp')), []);
});

test('the module prints no line of its own for a failed system call: the error carries it', (t) => {
  const f = fixture(t);
  const r = require('node:child_process').spawnSync(process.execPath, ['-e', `
    const v = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    try { v.diffStream(${JSON.stringify(f.p('missing'))}, ${JSON.stringify(f.p('new'))}, ${JSON.stringify(f.p('out'))}); }
    catch (e) { console.log(e.code, e.systemMessage); }`], { encoding: 'utf8' });
  assert.strictEqual(r.stdout, 'ENOENT No such file or directory\n');
  assert.strictEqual(r.stderr, '');
});

test('a file the user may not read is EACCES (run as nobody when the tests run as root)', (t) => {
  const f = fixture(t);
  const script = `
    let v;
    try { v = require(${JSON.stringify(path.join(__dirname, '..', '..'))}); } catch { console.log('null'); process.exit(); }
    try { v.diffWindow(${JSON.stringify(f.p('locked'))}, ${JSON.stringify(f.p('new'))}, ${JSON.stringify(f.p('out'))}); }
    catch (e) { console.log(JSON.stringify({ message: e.message, ...e })); }`;
  const asNobody = process.getuid?.() === 0 ? { uid: 65534, gid: 65534 } : {};
  const r = require('node:child_process').spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', ...asNobody });
  // nobody cannot always reach the checkout.
  if (r.stdout === 'null\n') return t.skip('the module is out of reach of the user nobody');
  assert.deepStrictEqual(JSON.parse(r.stdout), {
    message: 'open old file failed.', code: 'EACCES', errno: -os.constants.errno.EACCES, syscall: 'open',
    path: f.p('locked'), systemMessage: 'Permission denied',
  }, r.stderr);
});
