'use strict';
// Patching while the diff arrives: createPatchStream fed by a slow local HTTP server, a destroy
// midway, failures of the diff and of the source, a write larger than the patcher's ring, the
// limits, and the arguments.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const { pipeline } = require('node:stream/promises');
const vorlix = require('../..');
const { openFilesIn } = require('./helpers');

function fixture(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-stream-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const p = (name) => path.join(dir, name);
  // Text-like data, so that the payload is LZMA2-compressed, with 300 KB of new text: a diff of
  // about 100 KB.
  const line = (i) => `${i} ${crypto.createHash('md5').update(String(i)).digest('hex')}\n`;
  const oldData = Buffer.from(Array.from({ length: 20_000 }, (_, i) => line(i)).join(''));
  const novel = Buffer.from(Array.from({ length: 8_000 }, (_, i) => line(-i - 1)).join(''));
  const newData = Buffer.concat([oldData.subarray(0, 300_000), novel, oldData.subarray(250_000)]);
  fs.writeFileSync(p('old'), oldData);
  const diff = vorlix.diff(oldData, newData, { checksum: true });
  const contents = () => fs.readdirSync(dir).sort();
  return { dir, p, oldData, newData, diff, contents };
}

// A server on 127.0.0.1 that sends body in chunks of chunkSize bytes, waiting delayMs after each;
// with stopAt it sends that many bytes and then holds the response open.
async function slowServer(t, body, { chunkSize, delayMs, stopAt = body.length }) {
  const server = http.createServer(async (req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    for (let pos = 0; pos < stopAt && !res.destroyed; pos += chunkSize) {
      res.write(body.subarray(pos, Math.min(pos + chunkSize, stopAt)));
      await new Promise((resolve) => setTimeout(resolve, delayMs));
    }
    if (stopAt === body.length) res.end();
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  return `http://127.0.0.1:${server.address().port}/diff`;
}

// Unlike once(stream, 'close'), which rejects when 'error' comes first.
const closed = (stream) => new Promise((resolve) => stream.on('close', resolve));

async function get(url) {
  const req = http.get(url);
  const [res] = await once(req, 'response');
  return res;
}

test('a diff sent by a local HTTP server in small, slow chunks patches into the exact file', async (t) => {
  const f = fixture(t);
  assert.ok(f.diff.length > 50_000);
  const url = await slowServer(t, f.diff, { chunkSize: 1400, delayMs: 1 });
  const sink = vorlix.createPatchStream(f.p('old'), f.p('new'));
  await pipeline(await get(url), sink);
  assert.ok(fs.readFileSync(f.p('new')).equals(f.newData));
  assert.deepStrictEqual(f.contents(), ['new', 'old']);
});

test('progress counts the new data written, only rises, and ends at the declared size just before the end', async (t) => {
  const f = fixture(t);
  const url = await slowServer(t, f.diff, { chunkSize: 1400, delayMs: 5 });
  const events = [];
  const onProgress = (progress) => events.push(progress);
  const sink = vorlix.createPatchStream(f.p('old'), f.p('new'), { onProgress });
  sink.on('finish', () => events.push('finish'));
  await pipeline(await get(url), sink);
  await new Promise((resolve) => setTimeout(resolve, 300)); // no report after the end
  assert.strictEqual(events.at(-1), 'finish');
  const reports = events.slice(0, -1);
  assert.deepStrictEqual(reports.at(-1), { done: f.newData.length, total: f.newData.length });
  for (let i = 0; i < reports.length; i++) {
    assert.strictEqual(reports[i].total, f.newData.length);
    if (i > 0) assert.ok(reports[i].done > reports[i - 1].done);
  }
});

test('destroying the stream midway emits an error, closes after the patch stopped, and leaves no file', async (t) => {
  const f = fixture(t);
  const url = await slowServer(t, f.diff, { chunkSize: 1400, delayMs: 1, stopAt: f.diff.length >> 1 });
  const res = await get(url);
  const sink = vorlix.createPatchStream(f.p('old'), f.p('new'));
  const errors = [];
  sink.on('error', (error) => errors.push(error));
  let received = 0;
  res.on('data', (chunk) => {
    received += chunk.length;
    sink.write(chunk);
    if (received > f.diff.length / 4 && !sink.destroyed) sink.destroy();
  });
  await closed(sink);
  res.destroy();
  assert.strictEqual(errors.length, 1);
  assert.strictEqual(errors[0].name, 'AbortError');
  assert.strictEqual(errors[0].code, 'ABORT_ERR');
  assert.deepStrictEqual(f.contents(), ['old']);

  // A destroy with an error reports that error.
  const other = vorlix.createPatchStream(f.p('old'), f.p('new'));
  other.write(f.diff.subarray(0, 1000));
  let error;
  other.on('error', (e) => (error = e));
  other.destroy(new Error('download failed'));
  await closed(other);
  assert.strictEqual(error.message, 'download failed');
  assert.deepStrictEqual(f.contents(), ['old']);

  // An abort of the stream's signal destroys it with Node's AbortError.
  const controller = new AbortController();
  const aborted = vorlix.createPatchStream(f.p('old'), f.p('new'), { signal: controller.signal });
  aborted.write(f.diff.subarray(0, 1000));
  aborted.on('error', (e) => (error = e));
  controller.abort('user');
  await closed(aborted);
  assert.strictEqual(error.name, 'AbortError');
  assert.strictEqual(error.cause, 'user');
  assert.deepStrictEqual(f.contents(), ['old']);
});

test('a signal aborted already gives the AbortError at once and starts no patch', async (t) => {
  const f = fixture(t);
  const reason = new Error('not wanted');
  const signal = AbortSignal.abort(reason);
  const isNodeAbortError = (error) =>
    error.name === 'AbortError' && error.code === 'ABORT_ERR' && error.cause === reason;
  const errors = Array.from({ length: 20 }, () =>
    once(vorlix.createPatchStream(f.p('old'), f.p('new'), { signal }), 'error'));
  for (const [error] of await Promise.all(errors)) assert.ok(isNodeAbortError(error), error.stack);
  await assert.rejects(vorlix.patchFromStream(f.p('old'), [f.diff], f.p('new'), { signal }), isNodeAbortError);
  // A patch that had started would hold the old file open, waiting for bytes.
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepStrictEqual(openFilesIn(process.pid, f.dir), []);
  assert.deepStrictEqual(f.contents(), ['old']);
});

test('idleTimeoutMs fails a patch whose source stalls, and not one whose bytes keep coming', async (t) => {
  const f = fixture(t);
  fs.writeFileSync(f.p('new'), 'previous');
  // A download that sends a few chunks and then holds the response open.
  const url = await slowServer(t, f.diff, { chunkSize: 1400, delayMs: 1, stopAt: 3 * 1400 });
  await assert.rejects(vorlix.patchFromStream(f.p('old'), await get(url), f.p('new'), { idleTimeoutMs: 200 }), {
    code: 'ERR_VORLIX_IDLE_TIMEOUT', message: 'diff stream idle for longer than idleTimeoutMs.',
  });
  assert.strictEqual(fs.readFileSync(f.p('new'), 'latin1'), 'previous');
  assert.deepStrictEqual(f.contents(), ['new', 'old']);
  // Slow but steady: ten pieces 50 ms apart, each well within the timeout; the whole takes longer.
  const pieceSize = Math.ceil(f.diff.length / 10);
  const steady = (async function* () {
    for (let pos = 0; pos < f.diff.length; pos += pieceSize) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      yield f.diff.subarray(pos, pos + pieceSize);
    }
  })();
  await vorlix.patchFromStream(f.p('old'), steady, f.p('new'), { idleTimeoutMs: 400 });
  assert.ok(fs.readFileSync(f.p('new')).equals(f.newData));
});

test('a bad diff, a source that fails and a missing old file all reject and leave nothing behind', async (t) => {
  const f = fixture(t);
  fs.writeFileSync(f.p('new'), 'previous');
  const half = f.diff.subarray(0, f.diff.length >> 1);
  const cases = [
    { name: 'a truncated diff', oldPath: f.p('old'), source: [half], message: 'patch_single_stream() failed!' },
    { name: 'not a diff', oldPath: f.p('old'), source: [Buffer.alloc(5000, 7)], message: 'patch_single_stream() failed!' },
    { name: 'a missing old file', oldPath: f.p('missing'), source: [f.diff], message: 'open old file failed.' },
    {
      name: 'a source that throws',
      oldPath: f.p('old'),
      source: (async function* () {
        yield half;
        throw new Error('connection reset');
      })(),
      message: 'connection reset',
    },
  ];
  for (const c of cases) {
    await assert.rejects(vorlix.patchFromStream(c.oldPath, c.source, f.p('new')), { message: c.message }, c.name);
    assert.strictEqual(fs.readFileSync(f.p('new'), 'latin1'), 'previous', c.name);
    assert.deepStrictEqual(f.contents(), ['new', 'old'], c.name);
  }
});

test('a compressed diff is named as patchSingleStream names it, in chunks of any size', async (t) => {
  const f = fixture(t);
  fs.writeFileSync(f.p('new'), f.oldData);
  vorlix.diffStream(f.p('old'), f.p('new'), f.p('compressed.diff'));
  const compressed = fs.readFileSync(f.p('compressed.diff'));
  const expected = { message: 'patch_single_stream() failed!', code: 'ERR_VORLIX_DIFF_FORMAT', patchWith: 'patchStream' };
  assert.throws(() => vorlix.patchSingleStream(f.p('old'), f.p('compressed.diff'), f.p('out')), expected);
  for (const chunks of [[compressed], [compressed.subarray(0, 3), compressed.subarray(3)], [compressed.subarray(0, 8)]]) {
    await assert.rejects(vorlix.patchFromStream(f.p('old'), chunks, f.p('out')), expected, `${chunks.length} chunks`);
  }
  assert.deepStrictEqual(f.contents(), ['compressed.diff', 'new', 'old']);
});

test('patchFromStream resolves to its output path as given, as the file functions return it', async (t) => {
  const f = fixture(t);
  const url = new URL(`file://${f.p('from-url')}`);
  const buffer = Buffer.from(f.p('from-buffer'));
  for (const target of [f.p('from-string'), url, buffer]) {
    assert.strictEqual(await vorlix.patchFromStream(f.p('old'), [f.diff], target), target);
  }
  assert.ok(fs.readFileSync(f.p('from-url')).equals(f.newData));
  assert.ok(fs.readFileSync(f.p('from-buffer')).equals(f.newData));
});

test('one write far larger than the ring, diffs without a trailer, and the limits of patchSingleStream', async (t) => {
  const f = fixture(t);
  // The ring takes 256 KiB at a time: a 3 MiB stored diff in one write is taken in turns.
  const novel = crypto.randomBytes(3 << 20);
  const big = vorlix.diff(f.oldData, Buffer.concat([novel, f.oldData]));
  const sink = vorlix.createPatchStream(f.p('old'), f.p('big'));
  assert.strictEqual(sink.write(big), false);
  sink.end();
  await once(sink, 'finish');
  assert.ok(fs.readFileSync(f.p('big')).equals(Buffer.concat([novel, f.oldData])));

  const plain = vorlix.diff(f.oldData, f.newData);
  assert.strictEqual(await vorlix.promises.patchFromStream(f.p('old'), [plain], f.p('new')), f.p('new'));
  assert.ok(fs.readFileSync(f.p('new')).equals(f.newData));

  await assert.rejects(vorlix.patchFromStream(f.p('old'), [f.diff], f.p('limited'), { maxOutputBytes: f.newData.length - 1 }), {
    message: 'declared new data size exceeds maxOutputBytes limit.',
  });
  assert.strictEqual(await vorlix.patchFromStream(f.p('old'), [f.diff], f.p('limited'), { maxOutputBytes: f.newData.length }), f.p('limited'));
  await assert.rejects(vorlix.patchFromStream(f.p('old'), [f.diff], f.p('x'), { maxWorkingMemoryBytes: 1 }), {
    message: 'declared stepMemSize exceeds maxWorkingMemoryBytes limit.',
  });
  assert.deepStrictEqual(f.contents(), ['big', 'limited', 'new', 'old']);
});

test('arguments are checked before anything starts', async () => {
  const kArguments = 'Invalid arguments: expected (oldPath, outNewPath).';
  // [arguments, code, argument], as the seven functions name them.
  for (const [args, code, argument] of [
    [[], 'ERR_MISSING_ARGS', 'oldPath'],
    [['old'], 'ERR_MISSING_ARGS', 'outNewPath'],
    [[42, 'x'], 'ERR_INVALID_ARG_TYPE', 'oldPath'],
    [['old', 5], 'ERR_INVALID_ARG_TYPE', 'outNewPath'],
    [['old', 'out\0x'], 'ERR_INVALID_ARG_VALUE', 'outNewPath'],
    [[new URL('http://host/old'), 'out'], 'ERR_INVALID_URL_SCHEME', 'oldPath'],
  ]) {
    assert.throws(() => vorlix.createPatchStream(...args), { name: 'TypeError', message: kArguments, code, argument });
  }
  assert.throws(() => vorlix.createPatchStream('old', 'out', { maxOutputBytes: 0 }), {
    name: 'TypeError', message: 'Invalid maxOutputBytes: expected a positive safe integer.',
  });
  assert.throws(() => vorlix.createPatchStream('old', 'out', null), {
    name: 'TypeError', message: 'Invalid patch options: expected an object.',
  });
  for (const [options, message] of [
    [{ onProgress: 5 }, 'Invalid onProgress: expected a function.'],
    [{ signal: {} }, 'Invalid signal: expected an AbortSignal.'],
  ]) {
    assert.throws(() => vorlix.createPatchStream('old', 'out', options), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message });
  }
  const kIdleTimeout = 'Invalid idleTimeoutMs: expected an integer from 1 to 2147483647.';
  for (const [idleTimeoutMs, code] of [[0, 'ERR_OUT_OF_RANGE'], [1.5, 'ERR_OUT_OF_RANGE'], [2 ** 31, 'ERR_OUT_OF_RANGE'],
    ['100', 'ERR_INVALID_ARG_TYPE'], [null, 'ERR_INVALID_ARG_TYPE']]) {
    assert.throws(() => vorlix.createPatchStream('old', 'out', { idleTimeoutMs }), {
      name: 'TypeError', code, message: kIdleTimeout, argument: 'options.idleTimeoutMs',
    });
  }
  for (const source of [Buffer.from('diff'), 'diff', null, 5]) {
    await assert.rejects(vorlix.patchFromStream('old', source, 'out'),
      { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', argument: 'source' });
  }
  await assert.rejects(vorlix.patchFromStream('old', [], 42), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', argument: 'outNewPath' });
});

test('a patch waiting for bytes never outlives its stream: not at the end of the process, not at process.exit, not when collected', (t) => {
  const f = fixture(t);
  fs.writeFileSync(f.p('diff'), f.diff);
  const { spawnSync } = require('node:child_process');
  // Each script hands over half the diff and then leaves the stream waiting.
  const script = (ending) => `
    const vorlix = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const fs = require('node:fs');
    let sink = vorlix.createPatchStream(${JSON.stringify(f.p('old'))}, ${JSON.stringify(f.p('new'))});
    sink.on('error', () => {});
    sink.write(fs.readFileSync(${JSON.stringify(f.p('diff'))}).subarray(0, ${f.diff.length >> 1}));
    ${ending}`;
  const endings = {
    'the end of the process': '',
    'process.exit()': 'setTimeout(() => process.exit(0), 100);',
    // Once the patch has its temporary file, the stream is dropped: collecting it stops the patch.
    collection: `
      // The temporary output is open in the directory, unnamed where the file system allows it.
      const hasTemp = () => fs.readdirSync('/proc/self/fd').some((fd) => {
        try {
          const link = fs.readlinkSync('/proc/self/fd/' + fd);
          return link.startsWith(${JSON.stringify(f.dir + '/')}) && !link.endsWith('/old');
        } catch {
          return false;
        }
      });
      const timer = setInterval(() => {
        if (sink !== null) {
          if (hasTemp()) sink = null;
          return;
        }
        gc();
        if (!hasTemp()) {
          clearInterval(timer);
          console.log('stopped');
        }
      }, 20);
      setTimeout(() => clearInterval(timer), 5000);`,
  };
  for (const [name, ending] of Object.entries(endings)) {
    const r = spawnSync(process.execPath, ['--expose-gc', '-e', script(ending)], { encoding: 'utf8', timeout: 20_000 });
    assert.strictEqual(r.status, 0, `${name}: ${r.stderr}`);
    if (name === 'collection') assert.match(r.stdout, /stopped/);
    assert.deepStrictEqual(f.contents(), ['diff', 'old'], name);
  }
});

test('a stream awaited only through its own listeners is not collected while a large write is taken', (t) => {
  const f = fixture(t);
  const newData = Buffer.concat([crypto.randomBytes(3 << 20), f.oldData]);
  fs.writeFileSync(f.p('diff'), vorlix.diff(f.oldData, newData));
  const { spawnSync } = require('node:child_process');
  // Nothing but the awaited 'finish' holds each stream; collections run all along.
  const script = `
    const vorlix = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const fs = require('node:fs');
    const { once } = require('node:events');
    const diff = fs.readFileSync(${JSON.stringify(f.p('diff'))});
    setInterval(() => gc(), 1).unref();
    (async () => {
      for (let i = 0; i < 5; i++) {
        const sink = vorlix.createPatchStream(${JSON.stringify(f.p('old'))}, ${JSON.stringify(f.p('new'))});
        sink.write(diff);
        sink.end();
        await once(sink, 'finish');
      }
      console.log('finished');
    })();`;
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 60_000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /finished/);
  assert.ok(fs.readFileSync(f.p('new')).equals(newData));
});
