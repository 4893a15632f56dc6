// Compile-only check of the ESM declarations: named and default imports of both entry points.
import vorlix, { diff, patch, diffWindow as diffWindowSync, info, patchFile as patchFileSync, diffDir, promises } from 'vorlix';
import promisesDefault, { diffWindow, patchSingleStream, patchFile, patchDir } from 'vorlix/promises';

const oldData = Buffer.from('old');
const d: Buffer = diff(oldData, Buffer.from('new'));
const n: Buffer = patch(oldData, d, { maxOutputBytes: 1 << 20 });
const w: string = diffWindowSync('a', 'b', 'c', 4096);
const s: Buffer = vorlix.diff(oldData, n);
const p: Promise<string> = diffWindow('a', 'b', 'c', { windowSize: 65536 });
const q: Promise<string> = patchSingleStream('a', 'c', 'b', { maxOutputBytes: 64 * 2 ** 30 });
const r: Promise<Buffer> = promisesDefault.diff(oldData, n);
const t: Promise<Buffer> = promises.patch(oldData, d);
const i: 'single' | 'compressed' | 'tree' = info(d).format;
const f: string = patchFileSync('a', 'c', 'b');
const g: Promise<string> = patchFile('a', 'c', 'b');
const dd: string = diffDir('old', 'new', 'tree.vdir');
const pd: Promise<string> = patchDir('old', 'tree.vdir', 'out');

// @ts-expect-error windowSize belongs to diffWindow only
diff(oldData, n, { windowSize: 1 });

void [w, s, p, q, r, t, i, f, g, dd, pd];
