// Compile-only check of the type declarations: every form a user writes must type-check, and the
// wrong ones (marked @ts-expect-error) must not.
import * as vorlix from 'vorlix';
import promises = require('vorlix/promises');

const oldData = Buffer.from('old');
const newData = new Uint8Array([1, 2, 3]);
const view = new DataView(new ArrayBuffer(8));

const d: Buffer = vorlix.diff(oldData, newData);
vorlix.diff(oldData, view, { compressionThreads: 2 });
const none: undefined = vorlix.diff(oldData, newData, (err: Error | null, result: Buffer) => void [err, result]);
vorlix.diff(oldData, newData, { compressionThreads: 1 }, (err, result) => void [err, result.length]);
const n: Buffer = vorlix.patch(oldData, d, { maxOutputBytes: 1 << 20, maxWorkingMemoryBytes: 1 << 24 });

const p1: string = vorlix.diffStream('a', 'b', 'c');
const p2: string = vorlix.patchStream('a', 'c', 'b', { maxOutputBytes: 100 });
const p3: string = vorlix.diffSingleStream('a', 'b', 'c', { compressionThreads: 2, checksum: true });
vorlix.diff(oldData, newData, { checksum: true });
vorlix.diffWindow('a', 'b', 'c', { windowSize: 65536, checksum: false });
const sink: import('node:stream').Writable = vorlix.createPatchStream('a', 'b', { maxOutputBytes: 1 << 30 });
const watchedSink = vorlix.createPatchStream('a', 'b', { signal: new AbortController().signal, onProgress: ({ done, total }) => void (done <= total) });
const timedSink = vorlix.createPatchStream('a', 'b', { idleTimeoutMs: 30_000 });
const p5: string = vorlix.diffStream('a', 'b', 'c', { threads: 8, compressionThreads: 2 });
vorlix.diff(oldData, newData, { threads: 4 }, (err, result) => void [err, result.length]);
const p4: string = vorlix.patchSingleStream('a', 'c', 'b');
const w1: string = vorlix.diffWindow('a', 'b', 'c');
const w2: string = vorlix.diffWindow('a', 'b', 'c', 4096);
const w3: string = vorlix.diffWindow('a', 'b', 'c', { windowSize: 65536 });
vorlix.diffWindow('a', 'b', 'c', 4096, { compressionThreads: 2 }, (err, out: string) => void [err, out]);
vorlix.diffWindow('a', 'b', 'c', { windowSize: 65536, threads: 2 });
vorlix.patchSingleStream('a', 'c', 'b', (err, out) => void [err, out.length]);

// Paths as fs takes them; the result is the output path as given.
const url = new URL('file:///tmp/out.diff');
const u1: URL = vorlix.diffStream(Buffer.from('a'), new URL('file:///tmp/b'), url);
const u2: Buffer = vorlix.patchSingleStream('a', new Uint8Array(2), Buffer.from('out'));

// Watching and stopping the asynchronous forms; errors a program branches on.
const controller = new AbortController();
const watch = { signal: controller.signal, onProgress: (p: vorlix.Progress) => void [p.done, p.total] };
vorlix.diff(oldData, newData, { ...watch, compressionThreads: 2 }, (err, result) => {
  if (err && err.code === 'ABORT_ERR') return;
  if (err?.code === 'ENOENT') void [err.errno, err.syscall, err.path, err.systemMessage];
  if (err?.code === 'ERR_VORLIX_DIFF_FORMAT') void err.patchWith;
  void result;
});
vorlix.patchStream('a', 'c', 'b', { signal: AbortSignal.timeout(1000), maxOutputBytes: 100 }, (err, out: string) => void [err, out]);
vorlix.diffWindow('a', 'b', 'c', { onProgress() {} }, (err) => void err);
vorlix.diff(oldData, newData, { threads: undefined, checksum: undefined, signal: undefined }, (err) => void err);

async function usePromises(): Promise<void> {
  const watched: Buffer = await vorlix.promises.diff(oldData, newData, { signal: controller.signal });
  const pw: string = await promises.patchSingleStream('a', 'c', 'b', { onProgress: ({ done }) => void done });
  const pu: URL = await promises.diffWindow('a', 'b', url, { windowSize: 4096 });
  void [watched, pw, pu];
  const a: Buffer = await vorlix.promises.diff(oldData, newData);
  const b: Buffer = await promises.patch(oldData, a, { maxOutputBytes: 10 });
  const c: string = await promises.diffWindow('a', 'b', 'c', 4096, { compressionThreads: 1 });
  const e: string = await vorlix.promises.patchStream('a', 'c', 'b');
  const f: string = await vorlix.patchFromStream('a', [Buffer.from('diff')], 'b', { maxWorkingMemoryBytes: 1 << 20 });
  const g: string = await promises.patchFromStream('a', (async function* () { yield new Uint8Array(4); })(), 'b');
  await vorlix.patchFromStream('a', [Buffer.from('diff')], 'b', { signal: controller.signal });
  const h: URL = await vorlix.patchFromStream('a', [Buffer.from('diff')], url);
  const i: Buffer = await promises.patchFromStream('a', [Buffer.from('diff')], Buffer.from('b'));
  const j: string = await promises.patchFile('a', 'c', 'b', { signal: controller.signal });
  const k: vorlix.DiffInfo = await vorlix.promises.info(new URL('file:///tmp/c'));
  void [b, c, e, f, g, h, i, j, k];
}

// info() tells the formats apart by `format`.
const described = vorlix.info(d);
if (described.format === 'single') void [described.stepMemSize, described.trailer.valid, described.trailer.newDigest];
else if (described.format === 'compressed') void described.newDataDiffStoredSize;
else void [described.manifestSize, described.keptEntries, described.stepMemSize];
vorlix.info('c', (err, result) => void [err, result.diffSize, result.truncated]);
const pf: Buffer = vorlix.patchFile('a', 'c', Buffer.from('b'), { maxOutputBytes: 100 });
vorlix.patchFile('a', 'c', 'b', { onProgress() {} }, (err, out: string) => void [err, out]);

// @ts-expect-error info has no options
vorlix.info(d, {});
// @ts-expect-error a compressed diff's info has no step memory
void vorlix.info(d).stepMemSize;
// The directory diffs (vorlix's own).
const dd: string = vorlix.diffDir('old', 'new', 'tree.vdir', { threads: 4, windowSize: 0, extraDirectories: 4, extraEntries: 32 });
const pd: URL = vorlix.patchDir('old', 'tree.vdir', url, { maxEntries: 10000, maxPathLength: 1024 });
vorlix.patchDir('old', 'tree.vdir', 'old', { ...watch, maxOutputBytes: 1 << 30 }, (err, out: string) => {
  if (err?.code === 'ERR_VORLIX_OLD_MISMATCH') void err.path;
  void out;
});
async function useDirectoryPromises(): Promise<void> {
  const a: string = await promises.diffDir('old', 'new', 'tree.vdir', { signal: controller.signal });
  const b: string = await vorlix.promises.patchDir('old', 'tree.vdir', 'out', { maxWorkingMemoryBytes: 1 << 26 });
  void [a, b];
}
// @ts-expect-error a tree diff has no checksum option: its digests are always there
vorlix.diffDir('old', 'new', 'tree.vdir', { checksum: true });

// @ts-expect-error threads is a number
vorlix.diff(oldData, newData, { threads: '8' });
// @ts-expect-error compressionThreads is 1 or 2
vorlix.diff(oldData, newData, { compressionThreads: 3 });
// @ts-expect-error an ArrayBuffer is not a byte input
vorlix.diff(new ArrayBuffer(4), newData);
// @ts-expect-error windowSize belongs to diffWindow only
vorlix.diffStream('a', 'b', 'c', { windowSize: 1 });
// @ts-expect-error paths are strings, Buffers, Uint8Arrays or URLs
vorlix.patchStream(1, 'b', 'c');
// @ts-expect-error the synchronous forms cannot be stopped
vorlix.diffStream('a', 'b', 'c', { signal: controller.signal });
// @ts-expect-error nor watched
vorlix.patch(oldData, d, { onProgress() {} });
// @ts-expect-error a signal is an AbortSignal
vorlix.diff(oldData, newData, { signal: true }, () => {});
// @ts-expect-error the compressed format has no checksum trailer
vorlix.diffStream('a', 'b', 'c', { checksum: true });
// @ts-expect-error undefined in the options position is refused: pass the callback there instead
vorlix.diff(oldData, newData, undefined, (err) => void err);
// @ts-expect-error and so is undefined in the window size's place
vorlix.diffWindow('a', 'b', 'c', undefined, { onProgress() {} }, (err) => void err);
// @ts-expect-error and in the directory functions' options position
vorlix.patchDir('old', 'tree.vdir', 'out', undefined, (err) => void err);

void [n, none, p1, p2, p3, p4, p5, w1, w2, w3, u1, u2, pf, sink, watchedSink, timedSink, usePromises, dd, pd, useDirectoryPromises];
