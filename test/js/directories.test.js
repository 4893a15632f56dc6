'use strict';
// diffDir and patchDir: round trips of a made tree entry by entry, in every call form and with both
// matchers; updates in place; what a wrong old tree, a damaged or foreign diff, a tree that holds a
// socket, an abort and the limits each end in; and that nothing is left behind.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const vorlix = require('../..');
const { tempDir, makeTreePair, assertSameTree, listTree, stagingNames, text } = require('./tree_fixture');

function pair(t) {
  const dir = tempDir(t);
  return { dir, p: (name) => path.join(dir, name), ...makeTreePair(dir) };
}

function copyTree(from, to) {
  fs.cpSync(from, to, { recursive: true, verbatimSymlinks: true, preserveTimestamps: true });
  // cpSync copies modes but not hard links; the old trees here have none.
}

test('diffDir then patchDir rebuild the new tree entry by entry, in every call form', async (t) => {
  const f = pair(t);
  assert.strictEqual(vorlix.diffDir(f.oldDir, f.newDir, f.p('sync.vdir')), f.p('sync.vdir'));
  assert.strictEqual(vorlix.patchDir(f.oldDir, f.p('sync.vdir'), f.p('out-sync')), f.p('out-sync'));
  assertSameTree(f.p('out-sync'), f.newDir);

  await new Promise((resolve, reject) => vorlix.diffDir(f.oldDir, f.newDir, f.p('cb.vdir'), { threads: 2 }, (error, out) => {
    if (error) return reject(error);
    assert.strictEqual(out, f.p('cb.vdir'));
    vorlix.patchDir(f.oldDir, out, f.p('out-cb'), (patchError) => (patchError ? reject(patchError) : resolve()));
  }));
  assertSameTree(f.p('out-cb'), f.newDir);
  assert.ok(fs.readFileSync(f.p('cb.vdir')).equals(fs.readFileSync(f.p('sync.vdir'))), 'the same bytes whatever the threads');

  const url = new URL(`file://${f.p('out-promise')}`);
  await vorlix.promises.diffDir(f.oldDir, f.newDir, f.p('p.vdir'));
  assert.strictEqual(await vorlix.promises.patchDir(f.oldDir, f.p('p.vdir'), url), url);
  assertSameTree(f.p('out-promise'), f.newDir);
  assert.deepStrictEqual(stagingNames(f.dir), []);
  assert.strictEqual(fs.readFileSync(f.p('sync.vdir')).toString('latin1', 0, 10), 'VORLIXTREE');
});

test('the window matcher makes a tree diff that rebuilds the same tree', async (t) => {
  const f = pair(t);
  await vorlix.promises.diffDir(f.oldDir, f.newDir, f.p('w.vdir'), { windowSize: 4096, threads: 2 });
  await vorlix.promises.patchDir(f.oldDir, f.p('w.vdir'), f.p('out'));
  assertSameTree(f.p('out'), f.newDir);
});

test('an update in place needs only the old files the diff reads; a wrong one changes nothing', async (t) => {
  const f = pair(t);
  vorlix.diffDir(f.oldDir, f.newDir, f.p('d.vdir'));
  const install = f.p('install');
  copyTree(f.oldDir, install);
  const before = () => listTree(install);
  // A damaged diff: refused, the old tree stays whole.
  const damaged = fs.readFileSync(f.p('d.vdir'));
  damaged[damaged.length - 20] ^= 0x55;
  fs.writeFileSync(f.p('damaged.vdir'), damaged);
  const original = before();
  await assert.rejects(vorlix.promises.patchDir(install, f.p('damaged.vdir'), install), (e) => e.code !== undefined);
  assert.deepStrictEqual(before(), original);
  // An old file the diff reads, changed: named, and nothing changes.
  fs.appendFileSync(path.join(install, 'lib/b.js'), '// edited by hand\n');
  const edited = before();
  assert.throws(() => vorlix.patchDir(install, f.p('d.vdir'), install), (e) => {
    assert.strictEqual(e.code, 'ERR_VORLIX_OLD_MISMATCH');
    assert.match(e.message, /'lib\/b\.js'/);
    assert.strictEqual(e.path, path.join(install, 'lib/b.js'));
    return true;
  });
  assert.deepStrictEqual(before(), edited);
  // With it, an entry the diff does not list missing too; alone, one the patch cannot name.
  fs.rmSync(path.join(install, 'lib/part2.js'));
  assert.throws(() => vorlix.patchDir(install, f.p('d.vdir'), install), /'lib\/b\.js' is not the one .*\(2 entries differ in all\)/);
  fs.copyFileSync(path.join(f.oldDir, 'lib/b.js'), path.join(install, 'lib/b.js'));
  assert.throws(() => vorlix.patchDir(install, f.p('d.vdir'), install),
    { code: 'ERR_VORLIX_OLD_MISMATCH', message: 'the old tree lacks 1 of the entries this diff needs' });
  // Files the diff does not need may be missing, and others added: the result is the new tree.
  fs.rmSync(install, { recursive: true });
  copyTree(f.oldDir, install);
  fs.rmSync(path.join(install, 'lib/removed.js'));
  fs.writeFileSync(path.join(install, 'lib/added-by-the-user.js'), 'x');
  fs.mkdirSync(path.join(install, 'cache/deep'), { recursive: true });
  assert.strictEqual(vorlix.patchDir(install, f.p('d.vdir'), install), install);
  assertSameTree(install, f.newDir);
  assert.deepStrictEqual(stagingNames(f.dir), []);
});

test('an existing output directory is replaced whole; a file in its place is refused', (t) => {
  const f = pair(t);
  vorlix.diffDir(f.oldDir, f.newDir, f.p('d.vdir'));
  fs.mkdirSync(f.p('out/stale'), { recursive: true });
  vorlix.patchDir(f.oldDir, f.p('d.vdir'), f.p('out'));
  assertSameTree(f.p('out'), f.newDir);
  fs.writeFileSync(f.p('file'), 'a file');
  assert.throws(() => vorlix.patchDir(f.oldDir, f.p('d.vdir'), f.p('file')), { code: 'ENOTDIR' });
  assert.strictEqual(fs.readFileSync(f.p('file'), 'utf8'), 'a file');
  // A name at the file system's limit: the staging directory's name is cut short to fit.
  const long = f.p('x'.repeat(255));
  vorlix.patchDir(f.oldDir, f.p('d.vdir'), long);
  vorlix.patchDir(f.oldDir, f.p('d.vdir'), long);
  assertSameTree(long, f.newDir);
  assert.throws(() => vorlix.patchDir(f.oldDir, f.p('d.vdir'), f.p('y'.repeat(256))), { code: 'ENAMETOOLONG' });
  assert.deepStrictEqual(fs.readdirSync(f.dir).filter((n) => n.includes('vlx')), []);
});

test('a tree that holds a socket is refused, naming its path', async (t) => {
  const f = pair(t);
  const socketPath = path.join(f.newDir, 'lib', 'app.sock');
  const server = net.createServer().listen(socketPath);
  await new Promise((resolve) => server.once('listening', resolve));
  t.after(() => server.close());
  assert.throws(() => vorlix.diffDir(f.oldDir, f.newDir, f.p('d.vdir')), (e) => {
    assert.strictEqual(e.code, 'ERR_VORLIX_INVALID_PATH');
    assert.strictEqual(e.path, socketPath);
    assert.match(e.message, /app\.sock' is not a regular file, directory or symbolic link/);
    return true;
  });
  assert.ok(!fs.existsSync(f.p('d.vdir')));
});

test('info() describes a tree diff and patchFile() applies it as patchDir does', async (t) => {
  const f = pair(t);
  vorlix.diffDir(f.oldDir, f.newDir, f.p('d.vdir'));
  const bytes = fs.readFileSync(f.p('d.vdir'));
  const i = vorlix.info(f.p('d.vdir'));
  assert.deepStrictEqual(vorlix.info(bytes), i);
  assert.strictEqual(i.format, 'tree');
  assert.strictEqual(i.diffSize, bytes.length);
  const contentPos = i.headerSize + (i.manifestStoredSize || i.manifestSize);
  assert.strictEqual(contentPos + i.contentDiffSize, bytes.length);
  assert.strictEqual(vorlix.info(bytes.subarray(contentPos)).newDataSize, i.newDataSize,
    'the content diff is a single compressed diff of its own');
  assert.strictEqual(i.flags, 1, 'in memory, the content diff may copy from the new stream as written');
  const entries = [...listTree(f.newDir).values()];
  // Kept entries are not described: the others and they make the new tree.
  assert.strictEqual(i.keptEntries + i.directories + i.symlinks + i.files + i.hardLinks, entries.length);
  assert.ok(i.keptEntries > 0 && i.knownOldEntries >= i.keptEntries);
  assert.strictEqual(i.streamFiles + i.oldCopies + i.newCopies, i.files);
  assert.ok(i.oldStreamFiles > 0 && i.extraEntries > 0);
  assert.deepStrictEqual(i.trailer, { present: false, valid: false, algorithm: null, newDigest: null, oldDigest: null });
  assert.throws(() => vorlix.info(bytes.subarray(0, bytes.length - 1)), { code: 'ERR_VORLIX_CORRUPT_DIFF' });

  assert.strictEqual(vorlix.patchFile(f.oldDir, f.p('d.vdir'), f.p('out-sync')), f.p('out-sync'));
  assertSameTree(f.p('out-sync'), f.newDir);
  await vorlix.promises.patchFile(f.oldDir, f.p('d.vdir'), f.p('out-promise'), { signal: new AbortController().signal });
  assertSameTree(f.p('out-promise'), f.newDir);
  assert.throws(() => vorlix.patchFile(f.oldDir, f.p('d.vdir'), f.p('x'), { maxOutputBytes: 10 }),
    { code: 'ERR_VORLIX_OUTPUT_LIMIT', reason: 'output_limit' });
  assert.ok(!fs.existsSync(f.p('x')));
  assert.deepStrictEqual(stagingNames(f.dir), []);
});

test('each patcher names the function that applies a diff of another format', (t) => {
  const f = pair(t);
  vorlix.diffDir(f.oldDir, f.newDir, f.p('d.vdir'));
  fs.writeFileSync(f.p('single.diff'), vorlix.diff(Buffer.from('old'), Buffer.from('new')));
  const file = path.join(f.oldDir, 'README.md');
  assert.throws(() => vorlix.patchSingleStream(file, f.p('d.vdir'), f.p('x')),
    { code: 'ERR_VORLIX_DIFF_FORMAT', patchWith: 'patchDir' });
  assert.throws(() => vorlix.patchDir(f.oldDir, f.p('single.diff'), f.p('x')),
    { code: 'ERR_VORLIX_DIFF_FORMAT', patchWith: 'patchSingleStream', message: 'invalid tree diff.' });
  assert.throws(() => vorlix.patchDir(f.oldDir, file, f.p('x')), { code: 'ERR_VORLIX_INVALID_DIFF' });
  assert.ok(!fs.existsSync(f.p('x')));
});

test('patchDir holds a diff to its limits before anything is written', (t) => {
  const f = pair(t);
  vorlix.diffDir(f.oldDir, f.newDir, f.p('d.vdir'));
  const total = [...listTree(f.newDir).values()].reduce((sum, e) => sum + (e.bytes ? e.bytes.length : 0), 0);
  const cases = [
    [{ maxEntries: 10 }, 'ERR_VORLIX_OUTPUT_LIMIT', 'entry_limit'],
    [{ maxPathLength: 8 }, 'ERR_VORLIX_OUTPUT_LIMIT', 'path_length_limit'],
    [{ maxOutputBytes: 1000 }, 'ERR_VORLIX_OUTPUT_LIMIT', 'output_limit'],
    [{ maxWorkingMemoryBytes: 100 }, 'ERR_VORLIX_MEMORY_LIMIT', 'manifest_memory_limit'],
  ];
  for (const [options, code, reason] of cases) {
    assert.throws(() => vorlix.patchDir(f.oldDir, f.p('d.vdir'), f.p('out'), options), { code, reason },
      JSON.stringify(options));
  }
  assert.ok(!fs.existsSync(f.p('out')));
  // The total of the new tree's file bytes is the most maxOutputBytes needs to allow (hard links
  // are one file).
  vorlix.patchDir(f.oldDir, f.p('d.vdir'), f.p('out'), { maxOutputBytes: total });
  assertSameTree(f.p('out'), f.newDir);
});

test('wrong arguments are TypeErrors naming the argument', () => {
  const cases = [
    [() => vorlix.diffDir('a', 'b'), 'Invalid arguments: expected (oldDir, newDir, outDiffPath).',
      'ERR_MISSING_ARGS', 'outDiffPath'],
    [() => vorlix.patchDir(1, 'b', 'c'), 'Invalid arguments: expected (oldDir, diffPath, outDir).',
      'ERR_INVALID_ARG_TYPE', 'oldDir'],
    [() => vorlix.patchDir('a', 'b', 'c', { maxEntries: 0 }),
      'Invalid maxEntries: expected an integer from 1 to 4294967295.', 'ERR_OUT_OF_RANGE', 'options.maxEntries'],
    [() => vorlix.patchDir('a', 'b', 'c', { maxPathLength: '9' }),
      'Invalid maxPathLength: expected an integer from 1 to 1048576.', 'ERR_INVALID_ARG_TYPE', 'options.maxPathLength'],
    [() => vorlix.diffDir('a', 'b', 'c', { checksum: true }), undefined, 'ERR_INVALID_ARG_VALUE', 'options.checksum'],
    [() => vorlix.diffDir('a', 'b', 'c', { signal: AbortSignal.abort() }), undefined, 'ERR_INVALID_ARG_VALUE',
      'options.signal'],
  ];
  for (const [call, message, code, argument] of cases) {
    assert.throws(call, (e) => {
      assert.strictEqual(e.constructor, TypeError);
      if (message) assert.strictEqual(e.message, message);
      assert.strictEqual(e.code, code);
      assert.strictEqual(e.argument, argument);
      return true;
    });
  }
  assert.throws(() => vorlix.diffDir('a', 'b', 'c', { windowSize: 63 }), { code: 'ERR_VORLIX_INVALID_OPTION' });
});

test('an abort stops either call with an AbortError and leaves nothing behind; progress ends at its total', async (t) => {
  const f = pair(t);
  // A larger tree, so that the calls run long enough to be stopped on the way.
  for (let i = 0; i < 40; i++) fs.writeFileSync(path.join(f.newDir, `lib/gen${i}.js`), text(100 + i, 3000));
  const reports = [];
  await vorlix.promises.diffDir(f.oldDir, f.newDir, f.p('d.vdir'), { onProgress: (p) => reports.push(p) });
  assert.ok(reports.length > 0);
  assert.strictEqual(reports.at(-1).done, reports.at(-1).total);
  const patchReports = [];
  await vorlix.promises.patchDir(f.oldDir, f.p('d.vdir'), f.p('out'), { onProgress: (p) => patchReports.push(p) });
  assert.strictEqual(patchReports.at(-1).done, patchReports.at(-1).total);
  fs.rmSync(f.p('out'), { recursive: true });

  const aborted = (e) => e.name === 'AbortError' && e.code === 'ABORT_ERR';
  await assert.rejects(vorlix.promises.patchDir(f.oldDir, f.p('d.vdir'), f.p('out'), { signal: AbortSignal.abort() }),
    aborted);
  for (const call of [
    (signal) => vorlix.promises.diffDir(f.oldDir, f.newDir, f.p('e.vdir'), { signal }),
    (signal) => vorlix.promises.patchDir(f.oldDir, f.p('d.vdir'), f.p('out'), { signal }),
  ]) {
    const controller = new AbortController();
    const promise = call(controller.signal);
    setImmediate(() => controller.abort());
    await promise.then(() => {}, (e) => assert.ok(aborted(e), e.message));  // or it was done before the abort
  }
  fs.rmSync(f.p('out'), { recursive: true, force: true });
  assert.deepStrictEqual(fs.readdirSync(f.dir).sort(), ['d.vdir', 'new', 'old'].concat(fs.existsSync(f.p('e.vdir')) ? ['e.vdir'] : []).sort());
});

test('a patch killed while it works leaves a staging directory that the next patch removes', (t) => {
  const f = pair(t);
  // Enough files that the patch runs for a while.
  for (let i = 0; i < 1500; i++) fs.writeFileSync(path.join(f.newDir, `lib/many${i}.js`), text(1000 + i, 60));
  vorlix.diffDir(f.oldDir, f.newDir, f.p('d.vdir'));
  const child = `
    const fs = require('node:fs');
    const vorlix = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const dir = ${JSON.stringify(f.dir)};
    const timer = setInterval(() => {
      if (fs.readdirSync(dir).some((n) => n.endsWith('.vlxtmp') && fs.existsSync(dir + '/' + n + '/lib'))) {
        process.kill(process.pid, 'SIGKILL');
      }
    }, 1);
    vorlix.promises.patchDir(${JSON.stringify(f.oldDir)}, ${JSON.stringify(f.p('d.vdir'))}, ${JSON.stringify(f.p('out'))})
      .finally(() => clearInterval(timer));
  `;
  const r = spawnSync(process.execPath, ['-e', child]);
  assert.strictEqual(r.signal, 'SIGKILL', `the patch ended first: ${r.stderr}`);
  assert.strictEqual(stagingNames(f.dir).length, 1);
  assert.ok(!fs.existsSync(f.p('out')));
  vorlix.patchDir(f.oldDir, f.p('d.vdir'), f.p('out'));
  assertSameTree(f.p('out'), f.newDir);
  assert.deepStrictEqual(stagingNames(f.dir), []);
});

test('a write that fails on the way (the file size limit here, as a full disk would) leaves the target as it was', (t) => {
  const f = pair(t);
  fs.writeFileSync(path.join(f.newDir, 'lib/large.bin'), Buffer.alloc(300000, 7));
  vorlix.diffDir(f.oldDir, f.newDir, f.p('d.vdir'));
  fs.mkdirSync(f.p('out'));
  fs.writeFileSync(f.p('out/mine'), 'mine');
  const child = `
    process.on('SIGXFSZ', () => {});
    const vorlix = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    try {
      vorlix.patchDir(${JSON.stringify(f.oldDir)}, ${JSON.stringify(f.p('d.vdir'))}, ${JSON.stringify(f.p('out'))});
    } catch (e) {
      console.log(JSON.stringify({ code: e.code, message: e.message, path: e.path }));
    }
  `;
  const r = spawnSync('sh', ['-c', `ulimit -f 200 && exec "${process.execPath}" -e "$0"`, child], { encoding: 'utf8' });
  const outcome = JSON.parse(r.stdout);
  assert.strictEqual(outcome.code, 'EFBIG', r.stdout + r.stderr);
  assert.match(outcome.message, /^(write new file failed|copy file failed): /);
  assert.deepStrictEqual(fs.readdirSync(f.p('out')), ['mine']);
  assert.deepStrictEqual(stagingNames(f.dir), []);
});

// An install may hold what the old tree did not, up to what the diff can set aside; an entry the
// diff keeps must be there as it was, in kind, mode, target and bytes.
test('an install with extra entries patches; one whose kept entries changed is refused, named', (t) => {
  const f = pair(t);
  vorlix.diffDir(f.oldDir, f.newDir, f.p('d.vdir'));
  vorlix.diffDir(f.oldDir, f.newDir, f.p('wide.vdir'), { extraEntries: 16, extraDirectories: 4 });
  const install = f.p('install');
  const files = (n, dir = '') => () => {
    for (let k = 0; k < n; k++) fs.writeFileSync(path.join(install, dir, `user-${k}`), `${k}`);
  };
  const dirs = (names) => () => {
    for (const name of names) {
      fs.mkdirSync(path.join(install, name, 'deep/deeper'), { recursive: true });
      fs.writeFileSync(path.join(install, name, 'deep/deeper/file'), 'x');
    }
  };
  const tolerated = [
    ['eight extra entries, across directories', () => { files(4)(); files(3, 'lib')(); fs.symlinkSync('x', path.join(install, 'docs/l')); }],
    ['two extra directories at a depth, whatever they hold', dirs(['cache', 'plugins'])],
    ['extra directories at several depths', dirs(['cache', 'lib/more', 'private/p'])],
  ];
  for (const [name, edit] of tolerated) {
    fs.rmSync(install, { recursive: true, force: true });
    copyTree(f.oldDir, install);
    edit();
    assert.strictEqual(vorlix.patchDir(install, f.p('d.vdir'), install), install, name);
    assertSameTree(install, f.newDir);
  }
  const tooMany = /in more entries than the diff can tell apart/;
  const refused = [
    ['nine extra entries', files(9), tooMany],
    ['three extra directories at a depth', dirs(['cache', 'plugins', 'tmp']), tooMany],
    ['a kept file with other bytes', () => fs.writeFileSync(path.join(install, 'bin/tool'), text(4, 99)), /'bin\/tool'/],
    ['a kept file with another mode', () => fs.chmodSync(path.join(install, 'private/secret'), 0o644), /'private\/secret'/],
    ['a kept directory with another mode', () => fs.chmodSync(path.join(install, 'empty-dir'), 0o700), /'empty-dir'/],
    ['a kept file made a directory', () => { fs.rmSync(path.join(install, 'docs/guide.md')); fs.mkdirSync(path.join(install, 'docs/guide.md')); }, /'docs\/guide\.md'/],
    ['a kept file gone', () => fs.rmSync(path.join(install, 'private/secret')), /lacks 1 of the entries/],
    ['a kept file gone, two of the user\'s added', () => {
      fs.rmSync(path.join(install, 'private/secret'));
      files(2)();
    }, /^the old tree lacks 1 of the entries this diff needs, and holds 2 it does not expect, such as '/],
  ];
  for (const [name, edit, message] of refused) {
    fs.rmSync(install, { recursive: true, force: true });
    copyTree(f.oldDir, install);
    edit();
    const before = listTree(install);
    assert.throws(() => vorlix.patchDir(install, f.p('d.vdir'), install), (e) => {
      assert.strictEqual(e.code, 'ERR_VORLIX_OLD_MISMATCH', `${name}: ${e.message}`);
      assert.match(e.message, message, name);
      return true;
    });
    assert.deepStrictEqual(listTree(install), before, name);
  }
  // A diff made to set more aside takes what the default refuses.
  for (const edit of [files(9), dirs(['cache', 'plugins', 'tmp'])]) {
    fs.rmSync(install, { recursive: true, force: true });
    copyTree(f.oldDir, install);
    edit();
    vorlix.patchDir(install, f.p('wide.vdir'), install);
    assertSameTree(install, f.newDir);
  }
  assert.ok(fs.statSync(f.p('wide.vdir')).size > fs.statSync(f.p('d.vdir')).size);
  // A diff that keeps nothing still reads the install's root: its extras are set aside there too.
  fs.mkdirSync(f.p('other'));
  fs.writeFileSync(f.p('other/only'), 'nothing kept');
  vorlix.diffDir(f.oldDir, f.p('other'), f.p('none-kept.vdir'));
  fs.rmSync(install, { recursive: true, force: true });
  copyTree(f.oldDir, install);
  files(8)();
  vorlix.patchDir(install, f.p('none-kept.vdir'), install);
  assertSameTree(install, f.p('other'));
  assert.deepStrictEqual(stagingNames(f.dir), []);
});
