'use strict';
// Watching and stopping long calls: { signal } ends a call soon after its abort with Node's
// AbortError, leaving no file behind and freeing its pool thread; { onProgress } reports
// { done, total } on the JavaScript thread, monotonic and ending at the total; the synchronous
// forms take neither.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const events = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const vorlix = require('../..');
const { kFunctions, assertTypeError } = require('./helpers');
const { zeroDiffs } = require('./zero_diffs');

const promises = vorlix.promises;
const kSkipLarge = Boolean(process.env.VORLIX_SKIP_LARGE_TESTS);

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-signals-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const leftovers = (dir) => fs.readdirSync(dir).filter((name) => name.endsWith('.vlxtmp'));

// Old data of random bytes, new data whose first half is old data and second half new random
// bytes: matching finds half, and LZMA2 spends its time on the other half, so a diff of a few MiB
// runs for a second or more.
function longPair(t, size) {
  const dir = tempDir(t);
  const oldData = crypto.randomBytes(size);
  const newData = Buffer.concat([oldData.subarray(0, size / 2), crypto.randomBytes(size / 2)]);
  const oldPath = path.join(dir, 'old');
  const newPath = path.join(dir, 'new');
  fs.writeFileSync(oldPath, oldData);
  fs.writeFileSync(newPath, newData);
  return { dir, oldData, newData, oldPath, newPath };
}

// A sparse old file of `size` zero bytes and both zero diffs for it.
function zeroPatchFiles(t, size) {
  const dir = tempDir(t);
  const oldPath = path.join(dir, 'old');
  fs.writeFileSync(oldPath, '');
  fs.truncateSync(oldPath, size);
  const { single, compressed } = zeroDiffs(size);
  const singlePath = path.join(dir, 'single.diff');
  const compressedPath = path.join(dir, 'compressed.diff');
  fs.writeFileSync(singlePath, single);
  fs.writeFileSync(compressedPath, compressed);
  return { dir, oldPath, singlePath, compressedPath };
}

// Runs call(options) with a fresh signal and records the progress it reports. abortWhen(progress)
// is asked at every report that leaves work to do (and with null right after the call was made)
// and aborts when true. The report with done === total comes after the last piece of work, when an
// abort changes nothing, so it is never an abort point.
async function runAbortedOnce(call, abortWhen) {
  const controller = new AbortController();
  const reports = [];
  let abortedAt = null;
  const abort = (progress) => {
    if (abortedAt || (progress !== null && progress.done === progress.total) || !abortWhen(progress)) return;
    abortedAt = { progress, time: process.hrtime.bigint() };
    controller.abort();
  };
  const onProgress = (progress) => {
    reports.push(progress);
    abort(progress);
  };
  const pending = call({ signal: controller.signal, onProgress });
  abort(null);
  let error = null;
  try {
    await pending;
  } catch (e) {
    error = e;
  }
  const reportsAtEnd = reports.length;
  await new Promise((resolve) => setTimeout(resolve, 300));  // no report may come after the end
  assert.strictEqual(reports.length, reportsAtEnd, 'a report after the call ended');
  return { error, abortedAt, reports, reason: controller.signal.reason };
}

// The reports come on a timer, so on a busy machine a run may end before one falls where the abort
// is due: such a run succeeds as it should, and is made again, up to three times.
async function runAborted(call, abortWhen) {
  let run;
  for (let attempt = 0; attempt < 3; attempt++) {
    run = await runAbortedOnce(call, abortWhen);
    if (run.abortedAt) return run;
    assert.strictEqual(run.error, null, 'a call that was not aborted failed');
  }
  return run;
}

function assertAbortError(run, where) {
  assert.ok(run.abortedAt, `${where}: in three runs no progress report came at the abort point`);
  assert.ok(run.error, `${where}: the call succeeded after its abort`);
  assert.strictEqual(run.error.name, 'AbortError', `${where}: ${run.error.message}`);
  assert.strictEqual(run.error.code, 'ABORT_ERR', where);
  assert.strictEqual(run.error.message, 'The operation was aborted', where);
  assert.strictEqual(run.error.cause, run.reason, where);
  assert.ok(run.error instanceof Error, where);
}

// Where the tests abort: at once, at the first report, and once the call has passed `fraction` of
// its total (by then it is encoding).
const abortPoints = (fraction) => ({
  'right after the call': (progress) => progress === null,
  'at the first progress report': (progress) => progress !== null,
  [`past ${fraction} of the total`]: (progress) => progress !== null && progress.done >= fraction * progress.total,
});

test('a long diff in memory ends with an AbortError wherever it is aborted', async (t) => {
  // Some 1.5 s of work here, so that several reports come while it encodes.
  const f = longPair(t, 8 << 20);
  // Indexing the old data is a quarter of the total, matching and encoding the next two.
  for (const [point, abortWhen] of Object.entries(abortPoints(0.5))) {
    const run = await runAborted((options) => promises.diff(f.oldData, f.newData, options), abortWhen);
    assertAbortError(run, point);
  }
});

test('a long file diff ends with an AbortError wherever it is aborted, and leaves no file', async (t) => {
  const f = longPair(t, 8 << 20);
  const target = path.join(f.dir, 'target');
  fs.writeFileSync(target, 'previous content');
  for (const name of ['diffSingleStream', 'diffStream', 'diffWindow']) {
    for (const [point, abortWhen] of Object.entries(abortPoints(0.6))) {
      const where = `${name}, ${point}`;
      const run = await runAborted((options) => promises[name](f.oldPath, f.newPath, target, options), abortWhen);
      assertAbortError(run, where);
      assert.deepStrictEqual(leftovers(f.dir), [], where);
      assert.strictEqual(fs.readFileSync(target, 'utf8'), 'previous content', where);
    }
  }
});

test('a long patch ends with an AbortError wherever it is aborted, and leaves no file', { skip: kSkipLarge }, async (t) => {
  // 1 GiB of new data from a sparse old file: the patch writes about 1 GiB/s, and is aborted long
  // before its end.
  const f = zeroPatchFiles(t, 1 << 30);
  const target = path.join(f.dir, 'target');
  fs.writeFileSync(target, 'previous content');
  const points = {
    'right after the call': (progress) => progress === null,
    'at the first progress report': (progress) => progress !== null,
  };
  for (const [name, diffPath] of [['patchSingleStream', f.singlePath], ['patchStream', f.compressedPath]]) {
    for (const [point, abortWhen] of Object.entries(points)) {
      const where = `${name}, ${point}`;
      const run = await runAborted((options) => promises[name](f.oldPath, diffPath, target, options), abortWhen);
      assertAbortError(run, where);
      assert.deepStrictEqual(leftovers(f.dir), [], where);
      assert.strictEqual(fs.readFileSync(target, 'utf8'), 'previous content', where);
    }
  }
});

test('an aborted signal ends every call before any work, from the next tick', async (t) => {
  const f = longPair(t, 1 << 16);
  const args = {
    diff: [f.oldData, f.newData],
    patch: [f.oldData, vorlix.diff(f.oldData, f.newData)],
    diffStream: [f.oldPath, f.newPath, path.join(f.dir, 'out')],
    patchStream: [f.oldPath, f.oldPath, path.join(f.dir, 'out')],
    diffSingleStream: [f.oldPath, f.newPath, path.join(f.dir, 'out')],
    diffWindow: [f.oldPath, f.newPath, path.join(f.dir, 'out')],
    patchSingleStream: [f.oldPath, f.oldPath, path.join(f.dir, 'out')],
    patchFile: [f.oldPath, f.oldPath, path.join(f.dir, 'out')],
  };
  for (const { name, fn } of kFunctions) {
    const signal = AbortSignal.abort(new Error(`stop ${name}`));
    const onProgress = () => assert.fail(`${name} reported progress`);
    const error = await new Promise((resolve) => {
      let isReturned = false;
      fn(...args[name], { signal, onProgress }, (...received) => {
        assert.ok(isReturned, `${name} called back before returning`);
        assert.strictEqual(received.length, 1, name);
        resolve(received[0]);
      });
      isReturned = true;
    });
    assertAbortError({ abortedAt: true, error, reason: signal.reason }, name);
    await assert.rejects(promises[name](...args[name], { signal }), { name: 'AbortError', cause: signal.reason });
  }
  assert.deepStrictEqual(fs.readdirSync(f.dir).sort(), ['new', 'old']);
});

test('an aborted call frees its pool thread: the next call runs at once', (t) => {
  // One pool thread only, and a call that would run for longer than the watchdog waits: the small
  // call queued after the abort can only run if the aborted one gave its thread back.
  const dir = tempDir(t);
  const script = `
    const fs = require('fs'), crypto = require('crypto'), path = require('path');
    const { promises: v } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const dir = ${JSON.stringify(dir)};
    fs.writeFileSync(path.join(dir, 'old'), crypto.randomBytes(1 << 20));
    fs.writeFileSync(path.join(dir, 'new'), crypto.randomBytes(64 << 20));  // some 40 s of LZMA2
    const watchdog = setTimeout(() => { console.log('stuck'); process.exit(1); }, 20000);
    const controller = new AbortController();
    v.diffStream(path.join(dir, 'old'), path.join(dir, 'new'), path.join(dir, 'out'), {
      signal: controller.signal, onProgress: () => controller.abort(),
    }).catch(async (error) => {
      const small = await v.diff(Buffer.from('old data'), Buffer.from('new data'));
      clearTimeout(watchdog);
      console.log(error.name, small.length > 0);
    });`;
  const r = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8', env: { ...process.env, UV_THREADPOOL_SIZE: '1' },
  });
  assert.strictEqual(r.stdout, 'AbortError true\n', r.stderr);
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['new', 'old']);
});

// Runs call(options) to its end and returns its progress reports and how long it took.
async function runToEnd(call) {
  const reports = [];
  const start = process.hrtime.bigint();
  let isEnded = false;
  await call({
    onProgress: (progress) => {
      assert.ok(!isEnded, 'a report after the call ended');
      reports.push(progress);
    },
  });
  isEnded = true;
  return { reports, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

function assertProgress({ reports, seconds }, total, where) {
  assert.ok(reports.length > 0, where);
  // At most four reports a second, and the final one.
  assert.ok(reports.length <= seconds * 4 + 2, `${where}: ${reports.length} reports in ${seconds} s`);
  let done = -1;
  for (const report of reports) {
    assert.deepStrictEqual(Object.keys(report), ['done', 'total'], where);
    assert.strictEqual(report.total, total, where);
    assert.ok(report.done > done && report.done <= total, `${where}: ${JSON.stringify(reports)}`);
    done = report.done;
  }
  assert.strictEqual(done, total, where);
}

test('progress counts the passes over the inputs, rises, and ends at the total before the callback', async (t) => {
  const f = longPair(t, 2 << 20);
  const oldSize = f.oldData.length;
  const newSize = f.newData.length;
  // Indexing the old data; matching, encoding and verifying the new data (diffWindow matches twice).
  const diffTotal = oldSize + 3 * newSize;
  const out = path.join(f.dir, 'out');
  const cases = [
    ['diff', (options) => promises.diff(f.oldData, f.newData, options), diffTotal],
    ['diffSingleStream', (options) => promises.diffSingleStream(f.oldPath, f.newPath, out, options), diffTotal],
    ['diffStream', (options) => promises.diffStream(f.oldPath, f.newPath, out, options), diffTotal],
    ['diffWindow', (options) => promises.diffWindow(f.oldPath, f.newPath, out, options), diffTotal + newSize],
  ];
  for (const [name, call, total] of cases) assertProgress(await runToEnd(call), total, name);

  // Patching counts the new data it writes.
  vorlix.diffSingleStream(f.oldPath, f.newPath, out);
  const patched = await runToEnd((options) => promises.patch(f.oldData, fs.readFileSync(out), options));
  assertProgress(patched, newSize, 'patch');
  // The callback form reports the same way.
  const callbackReports = [];
  await new Promise((resolve, reject) => vorlix.patchSingleStream(f.oldPath, out, path.join(f.dir, 'new2'), {
    onProgress: (progress) => callbackReports.push(progress),
  }, (error) => (error ? reject(error) : resolve())));
  assert.deepStrictEqual(callbackReports.at(-1), { done: newSize, total: newSize });
});

test('an onProgress that throws on the final report fails no call: the call succeeds, the exception is uncaught', (t) => {
  const f = longPair(t, 1 << 16);
  const diffPath = path.join(f.dir, 'diff');
  vorlix.diffSingleStream(f.oldPath, f.newPath, diffPath, { checksum: true });
  const compressedPath = path.join(f.dir, 'compressed');
  vorlix.diffStream(f.oldPath, f.newPath, compressedPath);
  const target = path.join(f.dir, 'target');
  // Each call runs with a target holding 'previous'; its outcome, the exceptions that went
  // uncaught, and whether the target was replaced are printed.
  const script = `
    const v = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const fs = require('node:fs');
    const { pipeline } = require('node:stream/promises');
    const [oldPath, newPath, diffPath, compressedPath, target] = ${JSON.stringify([f.oldPath, f.newPath, diffPath,
      compressedPath, target])};
    const oldData = fs.readFileSync(oldPath), newData = fs.readFileSync(newPath), diff = fs.readFileSync(diffPath);
    let uncaught = 0;
    process.on('uncaughtException', (e) => { if (e.message !== 'listener failed') throw e; uncaught++; });
    const onProgress = ({ done, total }) => { if (done === total) throw new Error('listener failed'); };
    const p = v.promises;
    const calls = {
      diff: () => p.diff(oldData, newData, { onProgress }),
      patch: () => p.patch(oldData, diff, { onProgress }),
      diffStream: () => p.diffStream(oldPath, newPath, target, { onProgress }),
      patchStream: () => p.patchStream(oldPath, compressedPath, target, { onProgress }),
      diffSingleStream: () => p.diffSingleStream(oldPath, newPath, target, { onProgress }),
      diffWindow: () => p.diffWindow(oldPath, newPath, target, { onProgress }),
      patchSingleStream: () => p.patchSingleStream(oldPath, diffPath, target, { onProgress }),
      patchFile: () => p.patchFile(oldPath, diffPath, target, { onProgress }),
      createPatchStream: () => pipeline([diff], v.createPatchStream(oldPath, target, { onProgress })),
      patchFromStream: () => v.patchFromStream(oldPath, [diff], target, { onProgress }),
    };
    (async () => {
      for (const [name, call] of Object.entries(calls)) {
        fs.writeFileSync(target, 'previous');
        uncaught = 0;
        const outcome = await call().then(() => 'succeeded', (e) => 'failed: ' + e.message);
        await new Promise((resolve) => setTimeout(resolve, 50));
        const replaced = fs.readFileSync(target, 'latin1') !== 'previous';
        console.log(name + ' ' + outcome + ', uncaught ' + uncaught + (replaced ? ', replaced' : ''));
      }
    })();`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60_000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.stdout.trim().split('\n'), kFunctions.map(({ name }) => name)
    .concat(['createPatchStream', 'patchFromStream'])
    .map((name) => `${name} succeeded, uncaught 1${['diff', 'patch'].includes(name) ? '' : ', replaced'}`));
});

test('a long patch reports its progress while it runs', { skip: kSkipLarge }, async (t) => {
  const size = 512 << 20;
  const f = zeroPatchFiles(t, size);
  for (const [name, diffPath] of [['patchSingleStream', f.singlePath], ['patchStream', f.compressedPath]]) {
    const target = path.join(f.dir, `${name}.out`);
    const run = await runToEnd((options) => promises[name](f.oldPath, diffPath, target, options));
    assertProgress(run, size, name);
    assert.strictEqual(fs.statSync(target).size, size, name);
    fs.rmSync(target);
  }
});

test('the synchronous forms refuse signal and onProgress; wrong kinds are refused in every form', () => {
  const { signal } = new AbortController();
  for (const f of kFunctions) {
    assertTypeError(() => f.fn(...f.fixed(), { signal }), 'signal is only supported with a callback or a Promise.',
      { code: 'ERR_INVALID_ARG_VALUE', argument: 'options.signal' });
    assertTypeError(() => f.fn(...f.fixed(), { onProgress() {} }),
      'onProgress is only supported with a callback or a Promise.',
      { code: 'ERR_INVALID_ARG_VALUE', argument: 'options.onProgress' });
    for (const form of [[], [() => assert.fail('called back')]]) {
      for (const bad of [{}, 'signal', { aborted: false }, new EventTarget()]) {
        assertTypeError(() => f.fn(...f.fixed(), { signal: bad }, ...form), 'Invalid signal: expected an AbortSignal.',
          { code: 'ERR_INVALID_ARG_TYPE', argument: 'options.signal' });
      }
      for (const bad of [{}, 'onProgress', 1, null]) {
        assertTypeError(() => f.fn(...f.fixed(), { onProgress: bad }, ...form),
          'Invalid onProgress: expected a function.', { code: 'ERR_INVALID_ARG_TYPE', argument: 'options.onProgress' });
      }
    }
    // Present but undefined, they are absent, as the declarations allow.
    assert.doesNotThrow(() => {
      try {
        f.fn(...f.fixed(), { signal: undefined, onProgress: undefined });
      } catch (e) {
        if (e instanceof TypeError) throw e;
      }
    }, f.name);
  }
});

test('a signal shared by many calls keeps no listener once they are over', async () => {
  const { signal } = new AbortController();
  const warnings = [];
  const onWarning = (warning) => warnings.push(warning);
  process.on('warning', onWarning);
  const oldData = Buffer.from('old data '.repeat(100));
  const newData = Buffer.from('new data '.repeat(100));
  await Promise.all(Array.from({ length: 40 }, () => promises.diff(oldData, newData, { signal })));
  await assert.rejects(promises.patch(oldData, Buffer.alloc(8), { signal }), { code: 'ERR_VORLIX_INVALID_DIFF' });
  assert.strictEqual(events.getEventListeners(signal, 'abort').length, 0);
  await new Promise(setImmediate);
  process.off('warning', onWarning);
  assert.deepStrictEqual(warnings, []);
});

test('aborting one signal stops the calls it watches and no other', async (t) => {
  const f = longPair(t, 2 << 20);
  const stopped = new AbortController();
  const other = new AbortController();
  const out = (name) => path.join(f.dir, name);
  const calls = [
    promises.diffStream(f.oldPath, f.newPath, out('a'), { signal: stopped.signal }),
    promises.diffSingleStream(f.oldPath, f.newPath, out('b'), { signal: stopped.signal }),
    promises.diffStream(f.oldPath, f.newPath, out('c'), { signal: other.signal }),
  ];
  stopped.abort();
  const outcomes = await Promise.allSettled(calls);
  assert.deepStrictEqual(outcomes.map((o) => o.status), ['rejected', 'rejected', 'fulfilled']);
  assert.strictEqual(outcomes[0].reason.name, 'AbortError');
  assert.strictEqual(outcomes[2].value, out('c'));
  assert.deepStrictEqual(fs.readdirSync(f.dir).sort(), ['c', 'new', 'old']);
});

test('patchFromStream stops on its signal: an AbortError, and no file left', async (t) => {
  const { PassThrough } = require('node:stream');
  const size = 1 << 20;
  const f = zeroPatchFiles(t, size);
  const diff = fs.readFileSync(f.singlePath);
  const target = path.join(f.dir, 'target');
  // A source that sends the diff's first bytes and then waits, as a slow download would.
  const controller = new AbortController();
  const source = new PassThrough();
  source.write(diff.subarray(0, 8));
  setImmediate(() => controller.abort());
  await assert.rejects(vorlix.patchFromStream(f.oldPath, source, target, { signal: controller.signal }),
    { name: 'AbortError', code: 'ABORT_ERR' });
  await assert.rejects(vorlix.patchFromStream(f.oldPath, [diff], target, { signal: AbortSignal.abort() }),
    { name: 'AbortError' });
  assert.deepStrictEqual(leftovers(f.dir), []);
  assert.ok(!fs.existsSync(target));
  // A signal that is never aborted changes nothing.
  assert.strictEqual(await vorlix.patchFromStream(f.oldPath, [diff], target, { signal: new AbortController().signal }),
    target);
  assert.strictEqual(fs.statSync(target).size, size);
});
