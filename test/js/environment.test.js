'use strict';
// The module in hostile surroundings: a worker_threads Worker that goes away while its calls are in
// flight, inputs in shared memory that another thread writes, inputs that are not files, targets
// with modes of their own, a process killed while it writes, and a file system that fills up.
// Whatever could hang or crash runs in a child process with a kill timeout.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const vorlix = require('../..');
const { openFilesIn } = require('./helpers');
const { zeroDiffs } = require('./zero_diffs');

const root = path.join(__dirname, '..', '..');
const kTempName = /\.[0-9a-f]{16}\.vlxtmp$/;
const kMiB = 1024 * 1024;
// A child that does not end by then hangs.
const kKillMs = 60000;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-env-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const leftoverTempFiles = (dir) => fs.readdirSync(dir).filter((f) => kTempName.test(f));

// Runs a script with `require('.')` available in a child process; returns what spawnSync returns.
function runScript(script, timeout = kKillMs) {
  return spawnSync(process.execPath, ['-e', script], { cwd: root, encoding: 'utf8', timeout, killSignal: 'SIGKILL' });
}

// A pair whose diff takes the diff functions a while: new data of incompressible bytes.
function writeSlowPair(dir) {
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  fs.writeFileSync(oldPath, crypto.randomBytes(2 * kMiB));
  fs.writeFileSync(newPath, crypto.randomBytes(8 * kMiB));
  return { oldPath, newPath };
}

test('a Worker terminated or exiting while its calls are in flight leaves the process running and publishes nothing', (t) => {
  const dir = tempDir(t);
  const { oldPath, newPath } = writeSlowPair(dir);
  for (const ending of ['worker.terminate()', 'process.exit() in the worker']) {
    const out = path.join(dir, 'out.diff');
    const script = `
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(\`
        const { parentPort } = require('node:worker_threads');
        const v = require(${JSON.stringify(root)});
        v.diffSingleStream(${JSON.stringify(oldPath)}, ${JSON.stringify(newPath)}, ${JSON.stringify(out)}, () => {});
        v.diff(Buffer.alloc(1 << 20, 1), Buffer.alloc(1 << 20, 2), () => {});
        parentPort.postMessage('started');
        parentPort.on('message', () => process.exit(0));
      \`, { eval: true });
      worker.on('message', () => setTimeout(() => {
        if (${JSON.stringify(ending)} === 'worker.terminate()') worker.terminate();
        else worker.postMessage('exit');
      }, 50));
      worker.on('exit', () => console.log('worker gone'));`;
    const r = runScript(script);
    assert.strictEqual(r.status, 0, `${ending}: ${r.signal || ''} ${r.stderr}`);
    assert.match(r.stdout, /worker gone/, ending);
    assert.ok(!fs.existsSync(out), `${ending}: an output nobody hears of is not published`);
    assert.deepStrictEqual(leftoverTempFiles(dir), [], ending);
  }
});

test('a Worker terminated during a synchronous call, or while a patch stream runs, leaves the process running', (t) => {
  const dir = tempDir(t);
  const file = (name) => JSON.stringify(path.join(dir, name));
  const zeros = 256 * kMiB;  // a patch of them writes for a few hundred ms
  fs.writeFileSync(path.join(dir, 'zeros'), '');
  fs.truncateSync(path.join(dir, 'zeros'), zeros);
  for (const [name, declared] of [['zero', zeros], ['short', zeros + 1]]) {
    const { single, compressed } = zeroDiffs(zeros, declared);
    fs.writeFileSync(path.join(dir, `${name}.single`), single);
    fs.writeFileSync(path.join(dir, `${name}.compressed`), compressed);
  }
  fs.writeFileSync(path.join(dir, 'old'), crypto.randomBytes(kMiB));
  fs.writeFileSync(path.join(dir, 'new'), crypto.randomBytes(2 * kMiB));
  // Each call runs in a Worker of its own, terminated 20 ms after it began. A failing file diff
  // fails at its commit: its output's directory is removed before the Worker is terminated.
  const out = (name) => {
    fs.mkdirSync(path.join(dir, name));
    return JSON.stringify(path.join(dir, name, 'out'));
  };
  const diffFiles = `${file('old')}, ${file('new')}`;
  const cases = [
    ['diff', `v.diff(fs.readFileSync(${file('old')}), fs.readFileSync(${file('new')}))`],
    ['patch', `v.patch(Buffer.alloc(${zeros}), fs.readFileSync(${file('zero.single')}))`],
    ['patch, failing', `v.patch(Buffer.alloc(${zeros}), fs.readFileSync(${file('short.single')}))`],
    ['patchSingleStream', `v.patchSingleStream(${file('zeros')}, ${file('zero.single')}, ${out('a')})`],
    ['patchSingleStream, failing', `v.patchSingleStream(${file('zeros')}, ${file('short.single')}, ${out('b')})`],
    ['patchStream', `v.patchStream(${file('zeros')}, ${file('zero.compressed')}, ${out('c')})`],
    ['patchStream, failing', `v.patchStream(${file('zeros')}, ${file('short.compressed')}, ${out('d')})`],
    ...['diffSingleStream', 'diffStream', 'diffWindow'].flatMap((fn) => [
      [fn, `v.${fn}(${diffFiles}, ${out(`${fn}.ok`)})`],
      [`${fn}, failing`, `v.${fn}(${diffFiles}, ${out(`${fn}.failing`)})`, path.join(dir, `${fn}.failing`)],
    ]),
    ['createPatchStream, patching', `v.createPatchStream(${file('zeros')}, ${out('e')}).end(fs.readFileSync(${file('zero.single')}))`],
    ['patchFromStream, waiting for bytes',
      `v.patchFromStream(${file('zeros')}, (async function* () { yield Buffer.from('MORDU'); await new Promise(() => {}); })(), ${out('f')})`],
  ];
  const script = `
    const { Worker } = require('node:worker_threads');
    const fs = require('node:fs');
    (async () => {
      for (const [name, call, removedDir] of ${JSON.stringify(cases)}) {
        const worker = new Worker(\`
          const v = require(${JSON.stringify(root)});
          const fs = require('node:fs');
          require('node:worker_threads').parentPort.postMessage('calling');
          try { \${call}; } catch {}
        \`, { eval: true });
        worker.on('message', () => setTimeout(() => {
          if (removedDir) fs.rmSync(removedDir, { recursive: true, force: true });
          worker.terminate();
        }, 20));
        await new Promise((resolve) => worker.on('exit', resolve));
        console.log(name + ': gone');
      }
    })();`;
  const r = runScript(script);
  assert.strictEqual(r.status, 0, `${r.signal || ''} after ${r.stdout} ${r.stderr}`);
  assert.deepStrictEqual(r.stdout.trim().split('\n'), cases.map(([name]) => `${name}: gone`));
});

test('inputs in a SharedArrayBuffer that another thread writes are copied: each call ends with a result or an Error', () => {
  const script = `
    const v = require('.');
    const { Worker } = require('node:worker_threads');
    const shared = new SharedArrayBuffer(2 << 20);
    const bytes = new Uint8Array(shared);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 2654435761) >>> 27;
    const steady = Buffer.from(bytes);
    const diff = v.diff(steady, Buffer.concat([steady.subarray(7), Buffer.from('tail')]));
    // Unwritten shared memory gives what a Buffer of the same bytes gives.
    if (!v.diff(bytes, steady).equals(v.diff(steady, steady))) throw new Error('shared input read differently');
    const writer = new Worker(\`
      const a = new Uint8Array(require('node:worker_threads').workerData);
      for (let x = 1;; x = (x * 1103515245 + 12345) >>> 0) a[x % a.length] = x >>> 24;
    \`, { eval: true, workerData: shared });
    let ended = 0;
    for (let k = 0; k < 3; k++) {
      for (const call of [() => v.diff(bytes, steady), () => v.diff(steady, new DataView(shared)),
                          () => v.patch(bytes, diff)]) {
        try { if (!Buffer.isBuffer(call())) throw new Error('no Buffer'); } catch (e) { if (!(e instanceof Error)) throw e; }
        ended++;
      }
    }
    writer.terminate();
    console.log('ended', ended);`;
  const r = runScript(script);
  assert.strictEqual(r.status, 0, `${r.signal || ''} ${r.stderr}`);
  assert.match(r.stdout, /ended 9/);
});

test('a FIFO, a character device or a socket as an input is refused at once, without blocking in its open', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'some bytes of data');
  const fifo = path.join(dir, 'fifo');
  const made = spawnSync('mkfifo', [fifo]);
  if (made.status !== 0) return t.skip('mkfifo is not available');
  const out = path.join(dir, 'out');
  const kRefused = (what) => `open ${what} file failed: not a regular file or block device.`;
  const cases = [
    ['patchSingleStream', [fifo, file, out], kRefused('old')],
    ['patchSingleStream', [file, fifo, out], kRefused('diff')],
    ['patchStream', [file, fifo, out], kRefused('diff')],
    ['diffSingleStream', [fifo, file, out], kRefused('old')],
    ['diffStream', [file, '/dev/zero', out], kRefused('new')],
    ['diffWindow', [file, fifo, out], kRefused('new')],
    ['patchFile', [file, fifo, out], kRefused('diff')],
    ['info', [fifo], kRefused('diff')],
  ];
  const script = `
    const v = require('.');
    for (const [fn, args] of ${JSON.stringify(cases)}) {
      try { v[fn](...args); console.log(fn + ': no error'); } catch (e) { console.log(fn + ': ' + e.message); }
    }`;
  const r = runScript(script, 20000);
  assert.strictEqual(r.status, 0, `blocked or crashed: ${r.signal || ''} ${r.stderr}`);
  const lines = r.stdout.trim().split('\n');
  cases.forEach(([fn, , message], i) => assert.strictEqual(lines[i], `${fn}: ${message}`));
  assert.ok(!fs.existsSync(out));
  assert.deepStrictEqual(leftoverTempFiles(dir), []);
});

test('an output keeps the mode of the target it replaces; a new one gets 0666 minus the umask', (t) => {
  const dir = tempDir(t);
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  fs.writeFileSync(oldPath, 'old data, old data, old data, old data');
  fs.writeFileSync(newPath, 'new data, old data, new data, old data');
  const single = path.join(dir, 'single.diff');
  const compressed = path.join(dir, 'compressed.diff');
  vorlix.diffSingleStream(oldPath, newPath, single);
  vorlix.diffStream(oldPath, newPath, compressed);
  const calls = {
    diffSingleStream: (target) => vorlix.diffSingleStream(oldPath, newPath, target),
    patchSingleStream: (target) => vorlix.patchSingleStream(oldPath, single, target),
    patchStream: (target) => vorlix.patchStream(oldPath, compressed, target),
  };
  const modeOf = (p) => fs.statSync(p).mode & 0o7777;
  for (const [name, call] of Object.entries(calls)) {
    for (const mode of [0o600, 0o755, 0o640]) {
      const target = path.join(dir, `${name}.${mode.toString(8)}`);
      fs.writeFileSync(target, 'previous');
      fs.chmodSync(target, mode);
      call(target);
      assert.strictEqual(modeOf(target), mode, `${name} over a ${mode.toString(8)} target`);
    }
    const fresh = path.join(dir, `${name}.new`);
    call(fresh);
    assert.strictEqual(modeOf(fresh), 0o666 & ~process.umask(), `${name}, new target`);
  }
});

test('set-id bits stay only while the owner and group stay the target\'s; under root the output keeps them', (t) => {
  if (process.getuid() !== 0) return t.skip('needs root, to make targets of other owners');
  const dir = tempDir(t);
  fs.chmodSync(dir, 0o777);  // the unprivileged patcher below may replace files in it
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  const diffPath = path.join(dir, 'diff');
  fs.writeFileSync(oldPath, 'old data, old data, old data, old data');
  fs.writeFileSync(newPath, 'new data, old data, new data, old data');
  vorlix.diffSingleStream(oldPath, newPath, diffPath);
  const nobody = 65534;
  const asNobody = (script) => spawnSync(process.execPath, ['-e', script], { cwd: root, encoding: 'utf8', uid: nobody, gid: nobody });
  // A clone in a private folder (mktemp -d makes it 0700) cannot be loaded by another user.
  const nobodyLoads = asNobody("require('.')").status === 0;
  if (!nobodyLoads) t.diagnostic(`user nobody cannot load the package in ${root}: its cases are skipped`);
  // [who patches, target's owner and group, its mode, what the output must be]
  const cases = [
    ['root', [nobody, nobody], 0o6755, [nobody, nobody, 0o6755]],
    ['root', [12345, 54321], 0o4750, [12345, 54321, 0o4750]],
    ['nobody', [0, 0], 0o6755, [nobody, nobody, 0o755]],
    ['nobody', [nobody, 0], 0o2755, [nobody, nobody, 0o755]],
    ['nobody', [nobody, nobody], 0o6755, [nobody, nobody, 0o6755]],
  ].filter(([patcher]) => patcher === 'root' || nobodyLoads);
  cases.forEach(([patcher, [uid, gid], mode, expected], i) => {
    const target = path.join(dir, `target${i}`);
    fs.writeFileSync(target, 'previous');
    fs.chownSync(target, uid, gid);
    fs.chmodSync(target, mode);
    const where = `${patcher} over ${uid}:${gid} ${mode.toString(8)}`;
    if (patcher === 'root') {
      vorlix.patchSingleStream(oldPath, diffPath, target);
    } else {
      const r = asNobody(`require('.').patchSingleStream(...${JSON.stringify([oldPath, diffPath, target])})`);
      assert.strictEqual(r.status, 0, `${where}: ${r.stderr}`);
    }
    const st = fs.statSync(target);
    assert.deepStrictEqual([st.uid, st.gid, st.mode & 0o7777], expected, where);
    assert.strictEqual(fs.readFileSync(target, 'utf8'), 'new data, old data, new data, old data', where);
  });
});

test('a target name of 232 to 255 bytes is written; a longer one is refused before the work', async (t) => {
  const dir = tempDir(t);
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  fs.writeFileSync(oldPath, 'old data, old data, old data, old data');
  fs.writeFileSync(newPath, 'new data, old data, new data, old data');
  const single = vorlix.diff(fs.readFileSync(oldPath), fs.readFileSync(newPath));
  fs.writeFileSync(path.join(dir, 'single.diff'), single);
  vorlix.diffStream(oldPath, newPath, path.join(dir, 'compressed.diff'));
  const calls = {
    diffSingleStream: (target) => vorlix.promises.diffSingleStream(oldPath, newPath, target),
    diffStream: (target) => vorlix.promises.diffStream(oldPath, newPath, target),
    diffWindow: (target) => vorlix.promises.diffWindow(oldPath, newPath, target),
    patchSingleStream: (target) => vorlix.promises.patchSingleStream(oldPath, path.join(dir, 'single.diff'), target),
    patchStream: (target) => vorlix.promises.patchStream(oldPath, path.join(dir, 'compressed.diff'), target),
    patchFromStream: (target) => vorlix.patchFromStream(oldPath, [single], target),
  };
  for (const [name, call] of Object.entries(calls)) {
    for (const length of [232, 255]) {
      const target = path.join(dir, 'n'.repeat(length));
      assert.strictEqual(await call(target), target, `${name}, ${length} bytes`);
      fs.rmSync(target);
    }
    await assert.rejects(call(path.join(dir, 'n'.repeat(256))), (e) => {
      assert.strictEqual(e.code, 'ENAMETOOLONG', `${name}: ${e.message}`);
      assert.strictEqual(e.message, 'create temp output file failed: File name too long', name);
      return true;
    });
    assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['compressed.diff', 'new', 'old', 'single.diff'], name);
  }
});

function packUInt(value) {
  const groups = [];
  let v = BigInt(value);
  do {
    groups.unshift(Number(v & 0x7fn));
    v >>= 7n;
  } while (v > 0n);
  return Buffer.from(groups.map((g, i) => (i < groups.length - 1 ? g | 0x80 : g)));
}

// A single compressed diff from empty old data to `size` literal bytes, stored plain: patching it
// copies the diff's bytes to the output.
function literalDiff(size) {
  const step = Buffer.concat([packUInt(2 + packUInt(size).length), packUInt(1), Buffer.from([0]), packUInt(size),
    Buffer.from([0, 0])]);
  const payloadSize = step.length + size;
  const header = Buffer.concat([Buffer.from('MORDUSF20&\0'), packUInt(size), packUInt(0), packUInt(1),
    packUInt(2 + packUInt(size).length + 1), packUInt(payloadSize), packUInt(0)]);
  return Buffer.concat([header, step, Buffer.alloc(size, 0x5a)]);
}

test('a process killed while it writes an output leaves the target intact, and no temporary file where the file system has unnamed ones', async (t) => {
  if (!fs.existsSync('/proc/self/fd')) return t.skip('no /proc to watch the patch');
  const dir = tempDir(t);
  const oldPath = path.join(dir, 'old');
  const diffPath = path.join(dir, 'diff');
  const target = path.join(dir, 'target');
  fs.writeFileSync(oldPath, '');
  fs.writeFileSync(diffPath, literalDiff(256 * kMiB));
  fs.writeFileSync(target, 'previous content');
  const child = spawn(process.execPath,
    ['-e', `require('.').patchSingleStream(${JSON.stringify(oldPath)}, ${JSON.stringify(diffPath)}, ${JSON.stringify(target)})`],
    { cwd: root, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  // Kill it once it writes: its temporary output is open, in the target's directory.
  let temp = [];
  for (const until = Date.now() + kKillMs; temp.length === 0 && Date.now() < until;) {
    temp = openFilesIn(child.pid, dir).filter((link) => !link.endsWith('/old') && !link.endsWith('/diff'));
    if (temp.length === 0) await new Promise((resolve) => setTimeout(resolve, 2));
  }
  child.kill('SIGKILL');
  await exited;
  assert.ok(temp.length > 0, 'the patch was not seen writing');
  assert.strictEqual(fs.readFileSync(target, 'utf8'), 'previous content');
  const unnamed = temp[0].endsWith(' (deleted)');
  if (unnamed) assert.deepStrictEqual(leftoverTempFiles(dir), []);
  else t.diagnostic(`no unnamed temporary files here (${temp[0]}): a killed process leaves its temporary file`);
});

test('a full file system: the system error text is in the message and nothing is left behind', (t) => {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-env-'));
  const mountPoint = path.join(base, 'small');
  fs.mkdirSync(mountPoint);
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=256k', 'tmpfs', mountPoint], { encoding: 'utf8' });
  t.after(() => {
    if (mounted.status === 0) spawnSync('umount', [mountPoint]);
    fs.rmSync(base, { recursive: true, force: true });
  });
  if (mounted.status !== 0) return t.skip(`cannot mount a small tmpfs here: ${(mounted.stderr || mounted.error || '').toString().trim()}`);
  const oldPath = path.join(base, 'old');
  const newPath = path.join(base, 'new');
  fs.writeFileSync(oldPath, crypto.randomBytes(64 * 1024));
  fs.writeFileSync(newPath, crypto.randomBytes(kMiB));  // incompressible: its diff does not fit either
  const single = path.join(base, 'single.diff');
  const compressed = path.join(base, 'compressed.diff');
  vorlix.diffSingleStream(oldPath, newPath, single);
  vorlix.diffStream(oldPath, newPath, compressed);
  const cases = {
    patchSingleStream: [oldPath, single],
    patchStream: [oldPath, compressed],
    diffSingleStream: [oldPath, newPath],
    diffStream: [oldPath, newPath],
  };
  for (const [fn, inputs] of Object.entries(cases)) {
    const target = path.join(mountPoint, 'target');
    fs.writeFileSync(target, 'previous');
    assert.throws(() => vorlix[fn](...inputs, target), (e) => {
      assert.match(e.message, /No space left on device/, fn);
      return true;
    });
    assert.deepStrictEqual(fs.readdirSync(mountPoint), ['target'], fn);
    assert.strictEqual(fs.readFileSync(target, 'utf8'), 'previous', fn);
  }
});
