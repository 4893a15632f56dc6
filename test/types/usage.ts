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
const p5: string = vorlix.diffStream('a', 'b', 'c', { threads: 8, compressionThreads: 2 });
vorlix.diff(oldData, newData, { threads: 4 }, (err, result) => void [err, result.length]);
const p4: string = vorlix.patchSingleStream('a', 'c', 'b');
const w1: string = vorlix.diffWindow('a', 'b', 'c');
const w2: string = vorlix.diffWindow('a', 'b', 'c', 4096);
const w3: string = vorlix.diffWindow('a', 'b', 'c', { windowSize: 65536 });
vorlix.diffWindow('a', 'b', 'c', 4096, { compressionThreads: 2 }, (err, out: string) => void [err, out]);
vorlix.diffWindow('a', 'b', 'c', { windowSize: 65536, threads: 2 });
vorlix.patchSingleStream('a', 'c', 'b', (err, out) => void [err, out.length]);

async function usePromises(): Promise<void> {
  const a: Buffer = await vorlix.promises.diff(oldData, newData);
  const b: Buffer = await promises.patch(oldData, a, { maxOutputBytes: 10 });
  const c: string = await promises.diffWindow('a', 'b', 'c', 4096, { compressionThreads: 1 });
  const e: string = await vorlix.promises.patchStream('a', 'c', 'b');
  const f: string = await vorlix.patchFromStream('a', [Buffer.from('diff')], 'b', { maxWorkingMemoryBytes: 1 << 20 });
  const g: string = await promises.patchFromStream('a', (async function* () { yield new Uint8Array(4); })(), 'b');
  void [b, c, e, f, g];
}

// @ts-expect-error threads is a number
vorlix.diff(oldData, newData, { threads: '8' });
// @ts-expect-error compressionThreads is 1 or 2
vorlix.diff(oldData, newData, { compressionThreads: 3 });
// @ts-expect-error an ArrayBuffer is not a byte input
vorlix.diff(new ArrayBuffer(4), newData);
// @ts-expect-error windowSize belongs to diffWindow only
vorlix.diffStream('a', 'b', 'c', { windowSize: 1 });
// @ts-expect-error paths are strings
vorlix.patchStream(1, 'b', 'c');
// @ts-expect-error the compressed format has no checksum trailer
vorlix.diffStream('a', 'b', 'c', { checksum: true });

void [n, none, p1, p2, p3, p4, p5, w1, w2, w3, sink, usePromises];
