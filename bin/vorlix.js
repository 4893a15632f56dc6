#!/usr/bin/env node
'use strict';
// vorlix command-line tool: make, apply and inspect binary diffs of files and of directory trees.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { UsageError, commandLineWords, parseCommandLine, display, isHelp } = require('../lib/command_line');
const { CommandWatch } = require('../lib/command_watch');

const kCommands = {
  diff: `  vorlix diff [--format single|compressed|window] [--window-size N] [--threads N] [--compression-threads 1|2]
              [--checksum on|off] OLD NEW DIFF|-
  vorlix diff [--window-size N] [--threads N] [--compression-threads 1|2] [--extra-directories N]
              [--extra-entries N] OLD_DIR NEW_DIR DIFF|-

  Writes the diff of OLD to NEW into DIFF; DIFF '-' writes it to standard output. Of two
  directories it writes a tree diff (diffDir), whose digests are always there; --window-size
  makes it window by window, and --threads defaults to the core count; an install may hold up to
  --extra-directories directories at each depth (default 2) and --extra-entries other entries
  (default 8, each 0 to 64) that the old tree did not, which the patch sets aside.
    --format single      (default) single compressed diff, matched in memory: the smallest diff;
                         needs about 5 bytes of memory per old byte, plus the new file and
                         60 MiB (up to 6.5 per old byte above 64 MiB of old data)
    --format window      single compressed diff matched window by window: bounded memory for
                         files too large for memory; --window-size sets the old window in
                         bytes (default 2 MiB, at least 64)
    --format compressed  compressed diff, matched by block digests with bounded memory
    --threads N          threads for the whole diff, 1 to the core count (default: 1 for single,
                         the core count for window and compressed); more than 1 makes the same
                         covers faster (window, compressed) and compresses a payload of more
                         than 4 MiB in blocks (faster; a diff up to about 3% larger); each
                         thread holds memory of its own (docs/api.md, Threads)
    --compression-threads 1|2  at least this many compression threads (default 1)
    --checksum on|off    a checksum trailer after a single compressed diff's payload, so that
                         patching checks the old file and the result (default on; the
                         compressed format has none)`,
  patch: `  vorlix patch [--max-output-bytes N] [--max-working-memory-bytes N] OLD DIFF|- NEW
  vorlix patch [--max-output-bytes N] [--max-working-memory-bytes N] [--max-entries N]
               [--max-path-length N] OLD_DIR DIFF OUT_DIR

  Applies DIFF to OLD and writes NEW; the patcher is chosen from the diff's format. DIFF '-'
  reads a single compressed diff from standard input, patching as it arrives. A tree diff
  builds the new tree beside OUT_DIR and then replaces OUT_DIR whole (it may be OLD_DIR).
    --max-output-bytes N            refuse diffs declaring more new data (default 16 GiB)
    --max-working-memory-bytes N    refuse diffs declaring more working memory (default 256 MiB)
    --max-entries N                 refuse tree diffs of more entries (default 1,000,000)
    --max-path-length N             refuse tree diffs with a longer path (default 4096 bytes)`,
  info: `  vorlix info [--json] DIFF

  Prints what the header of DIFF declares and whether a checksum trailer follows it; of a
  tree diff, what the new tree holds; --json prints it as the JSON of the module's info().`,
  demo: `  vorlix demo [OLD NEW]

  Diffs OLD to NEW, patches OLD with that diff and checks the result is NEW, in a temporary
  folder; without files, on the sample pair shipped with vorlix.`,
};

const kUsage = `Usage:
${Object.values(kCommands).join('\n\n')}

  vorlix --help | vorlix COMMAND --help | vorlix --version

File names come after the options; after '--' every argument is a file name ('-h' included).
Outputs are written to a temporary file next to the target and renamed over it only on success.
On a terminal, a diff or patch shows a progress bar on stderr from its first second; Ctrl-C stops
it, leaving nothing behind (exit code 130), and a second Ctrl-C ends vorlix at once.`;

const commandUsage = (command) => `Usage:\n${kCommands[command]}`;

// The call was stopped by Ctrl-C.
const kInterruptedExitCode = 130;
// The standard streams as a file name.
const kStandardStream = '-';

function parseCount(name, text) {
  if (!/^[0-9]+$/.test(text)) throw new UsageError(`${name} expects a non-negative integer, got '${text}'`);
  const value = Number(text);
  if (!Number.isSafeInteger(value)) throw new UsageError(`${name} is too large: ${text}`);
  return value;
}

function fileSize(file) {
  return fs.statSync(file).size;
}

// The size of a file the module is about to open and report on itself; 0 when it has none.
function sizeIfAny(file) {
  try {
    return fs.statSync(file).size;
  } catch {
    return 0;
  }
}

const kMiB = 1024 * 1024;

function formatBytes(n) {
  return `${n.toLocaleString('en-US')} B`;
}

function summary(verb, parts, newSize, seconds) {
  const rate = seconds > 0 ? (newSize / kMiB / seconds).toFixed(1) : 'inf';
  return `${verb}: ${parts} in ${seconds.toFixed(2)} s, ${rate} MiB/s`;
}

// The callback form of a native function, as a Promise.
const called = (fn, ...args) => new Promise((resolve, reject) => fn(...args, (e, r) => (e ? reject(e) : resolve(r))));

// Runs one long call of the module with the command's watch: its progress bar and its signal.
async function watched(watch, bar, call) {
  try {
    return await call({ signal: watch.signal, onProgress: (progress) => bar.update(progress) });
  } finally {
    bar.clear();
  }
}

const cores = () => Math.min(os.availableParallelism(), os.cpus().length || 1);

// The threads each format gains from, by default. single's search does not get faster with more
// (its suffix sort runs on one thread): only compressing a large payload in blocks does, which
// costs the size single is chosen for. window's windows and compressed's digest index are matched
// on all of them, faster up to the last core on large pairs.
const kDefaultThreads = { single: () => 1, window: cores, compressed: cores };

function diffOptionsOf(options, format) {
  const diffOptions = { threads: kDefaultThreads[format]() };
  if (options['--threads'] !== undefined) {
    const threads = parseCount('--threads', options['--threads']);
    if (threads < 1 || threads > cores()) throw new UsageError(`--threads expects 1 to ${cores()}`);
    diffOptions.threads = threads;
  }
  if (options['--compression-threads'] !== undefined) {
    if (!['1', '2'].includes(options['--compression-threads'])) throw new UsageError('--compression-threads expects 1 or 2');
    diffOptions.compressionThreads = Number(options['--compression-threads']);
  }
  if (options['--window-size'] !== undefined) {
    if (format !== 'window') throw new UsageError('--window-size needs --format window');
    diffOptions.windowSize = parseCount('--window-size', options['--window-size']);
  }
  const checksum = options['--checksum'] ?? (format === 'compressed' ? 'off' : 'on');
  if (!['on', 'off'].includes(checksum)) throw new UsageError('--checksum expects on or off');
  if (checksum === 'on') {
    if (format === 'compressed') throw new UsageError('--checksum on needs a single compressed diff (--format single or window)');
    diffOptions.checksum = true;
  }
  return diffOptions;
}

// A tree diff's options: its digests are always there, and every format's search runs on all cores
// while its files are hashed on all of them.
function treeDiffOptionsOf(options) {
  if (options['--format'] !== undefined) throw new UsageError('--format does not apply to directories');
  if (options['--checksum'] !== undefined) {
    throw new UsageError('--checksum does not apply to directories: a tree diff always carries its digests');
  }
  const diffOptions = diffOptionsOf({ ...options, '--window-size': undefined, '--checksum': 'off' }, 'window');
  if (options['--window-size'] !== undefined) diffOptions.windowSize = parseCount('--window-size', options['--window-size']);
  for (const [flag, name] of [['--extra-directories', 'extraDirectories'], ['--extra-entries', 'extraEntries']]) {
    if (options[flag] === undefined) continue;
    diffOptions[name] = parseCount(flag, options[flag]);
    if (diffOptions[name] > 64) throw new UsageError(`${flag} expects 0 to 64`);
  }
  return diffOptions;
}

function isDirectory(p) {
  try {
    return fs.statSync(p).isDirectory();
  } catch {
    return false;
  }
}

// The regular files below dir and their bytes, as a tree diff counts them (links not followed).
function treeFiles(dir) {
  let files = 0;
  let bytes = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    files++;
    bytes += fs.lstatSync(path.join(entry.parentPath ?? entry.path, entry.name)).size;
  }
  return { files, bytes };
}

const describeTree = ({ files, bytes }) => `${files.toLocaleString('en-US')} files, ${formatBytes(bytes)}`;

// The function of each format: all three read the files themselves and commit the diff as the
// module commits every file output (single: the native module's diffFilesInMemory, the tool's own).
const kDiffFunctions = {
  single: () => require('../lib/native').diffFilesInMemory,
  window: (vorlix) => vorlix.diffWindow,
  compressed: (vorlix) => vorlix.diffStream,
  tree: (vorlix) => vorlix.diffDir,
};

// Writes file to standard output, as a whole, or fails with the write's error.
async function copyToStdout(file, watch) {
  watch.isOutputStarted = true;
  for await (const chunk of fs.createReadStream(file)) {
    await new Promise((resolve, reject) => process.stdout.write(chunk, (error) => (error ? reject(error) : resolve())));
  }
}

async function runDiff(vorlix, words, watch) {
  const { options, positional } = parseCommandLine(words, {
    options: ['--format', '--window-size', '--threads', '--compression-threads', '--checksum', '--extra-directories',
      '--extra-entries'],
    positional: ['OLD', 'NEW', 'DIFF'],
  });
  const [oldPath, newPath, diffPath] = positional;
  const isTree = [oldPath, newPath].map(isDirectory);
  if (isTree[0] !== isTree[1]) throw new UsageError('OLD and NEW must be two files or two directories');
  const format = isTree[0] ? 'tree' : options['--format'] ?? 'single';
  if (!isTree[0] && !Object.hasOwn(kDiffFunctions, format)) throw new UsageError(`unknown --format '${format}'`);
  for (const flag of ['--extra-directories', '--extra-entries']) {
    if (!isTree[0] && options[flag] !== undefined) throw new UsageError(`${flag} applies to directories only`);
  }
  const diffOptions = isTree[0] ? treeDiffOptionsOf(options) : diffOptionsOf(options, format);
  const toStdout = diffPath === kStandardStream;
  if (toStdout && process.stdout.isTTY) throw new UsageError('will not write a diff to a terminal: redirect it, or give DIFF');

  const start = process.hrtime.bigint();
  // A diff for standard output is made in a folder of the command's own first.
  const dir = toStdout ? fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-diff-')) : null;
  try {
    if (dir) watch.guardDirectory(dir);
    const target = dir ? path.join(dir, 'diff') : diffPath;
    watch.guardOutput(target);
    const oldSize = isTree[0] ? 0 : sizeIfAny(oldPath);
    // The old file is indexed first: a phase the bar names, since the suffix sort reports nothing.
    const bar = watch.bar('diff', (progress) => (oldSize > 0 && (progress?.done ?? 0) < oldSize ? 'indexing' : ''));
    await watched(watch, bar, (o) => called(kDiffFunctions[format](vorlix), oldPath, newPath, target, { ...diffOptions, ...o }));
    const diffSize = fileSize(target);
    if (dir) await copyToStdout(target, watch);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const [oldTree, newTree] = isTree[0] ? [treeFiles(oldPath), treeFiles(newPath)] : [];
    const newSize = isTree[0] ? newTree.bytes : fileSize(newPath);
    const percent = newSize > 0 ? ((100 * diffSize) / newSize).toFixed(2) : '0.00';
    const [oldWhat, newWhat] = isTree[0] ? [describeTree(oldTree), describeTree(newTree)] : [formatBytes(oldSize), formatBytes(newSize)];
    const line = summary(
      `diff ${format}`,
      `old ${oldWhat}, new ${newWhat} -> diff ${formatBytes(diffSize)} (${percent}% of new)`,
      newSize,
      seconds,
    );
    // Standard output holds the diff: the summary goes beside it, to a terminal only.
    return toStdout ? { stderr: process.stderr.isTTY ? line : '' } : line;
  } finally {
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
}

const kTreeMagic = 'VORLIXTREE';

// Whether the file is a regular file that begins as a tree diff does (opened without waiting: a FIFO
// is the module's to refuse).
function isTreeDiff(file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch {
    return false;  // the module says why it cannot be opened
  }
  try {
    if (!fs.fstatSync(fd).isFile()) return false;
    const head = Buffer.alloc(kTreeMagic.length);
    return fs.readSync(fd, head, 0, head.length, 0) === head.length && head.toString('latin1') === kTreeMagic;
  } finally {
    fs.closeSync(fd);
  }
}

// What a tree diff declares, from info() (which reads it with the patcher's checks).
function describeTreeDiff(i) {
  const n = (value) => value.toLocaleString('en-US');
  return [
    `format: tree diff (VORLIXTREE, version ${i.version})`,
    `new tree: ${n(i.keptEntries)} entries kept; ${n(i.files)} files (${n(i.streamFiles)} from the content diff, ` +
      `${n(i.oldCopies)} copied from old files, ${n(i.newCopies)} from new ones), ${n(i.hardLinks)} hard links, ` +
      `${n(i.symlinks)} symlinks, ${n(i.directories)} directories; root mode ${i.rootMode.toString(8)}`,
    `old tree: ${n(i.knownOldEntries)} entries found by walking it, ${n(i.listedOldFiles)} files opened by path, ` +
      `${n(i.removedEntries)} entries removed; ${n(i.oldStreamFiles)} files in the content diff's old stream; ` +
      `an install may hold ${n(i.extraEntries)} entries and ${n(i.extraDirectories)} directories a depth more`,
    `manifest: ${describeSection(i.manifestSize, i.manifestStoredSize)}`,
    `content diff: ${n(i.contentDiffSize)} bytes (MORDUSF20), old stream ${n(i.oldDataSize - (i.flags & 1 ? i.newDataSize : 0))} bytes` +
      `${i.flags & 1 ? ' then the new stream as written' : ''}, ` +
      `new stream ${n(i.newDataSize)} bytes, ${n(i.coverCount)} covers, ` +
      `payload ${describeSection(i.uncompressedSize, i.compressedSize)}`,
  ].join('\n');
}

// A path the module's info() reads as the file given: a name that is not UTF-8 (a Buffer, which
// info() would take for a diff's bytes) through a descriptor opened without waiting (a FIFO is then
// refused by info itself).
function infoOfFile(vorlix, file) {
  if (typeof file === 'string') return withFileName(() => vorlix.info(file), file);
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    return withFileName(() => vorlix.info(`/proc/self/fd/${fd}`), file);
  } finally {
    fs.closeSync(fd);
  }
}

// A diff that is none, or whose header does not read, is named in the message.
function withFileName(read, file) {
  try {
    return read();
  } catch (error) {
    if (error.code === 'ERR_VORLIX_INVALID_DIFF') error.message = `${display(file)}: ${error.message}`;
    else if (Buffer.isBuffer(file) && error.path?.startsWith('/proc/self/fd/')) error.path = display(file);
    throw error;
  }
}

const kTreeLimitOptions = { '--max-entries': 'maxEntries', '--max-path-length': 'maxPathLength' };

async function runPatch(vorlix, words, watch) {
  const { options, positional } = parseCommandLine(words, {
    options: ['--max-output-bytes', '--max-working-memory-bytes', ...Object.keys(kTreeLimitOptions)],
    positional: ['OLD', 'DIFF', 'NEW'],
  });
  const [oldPath, diffPath, newPath] = positional;
  const limits = {};
  if (options['--max-output-bytes'] !== undefined) {
    limits.maxOutputBytes = parseCount('--max-output-bytes', options['--max-output-bytes']);
  }
  if (options['--max-working-memory-bytes'] !== undefined) {
    limits.maxWorkingMemoryBytes = parseCount('--max-working-memory-bytes', options['--max-working-memory-bytes']);
  }
  const start = process.hrtime.bigint();
  watch.guardOutput(newPath);
  const bar = watch.bar('patch');
  let format = 'single';
  let diffSize;
  if (diffPath !== kStandardStream && isTreeDiff(diffPath)) {
    return runPatchDir(vorlix, positional, options, limits, { start, bar, watch, diffSize: fileSize(diffPath) });
  }
  for (const name of Object.keys(kTreeLimitOptions)) {
    if (options[name] !== undefined) throw new UsageError(`${name} applies to tree diffs only`);
  }
  // Taken before the patch, which may replace the old file in place.
  const oldSize = sizeIfAny(oldPath);
  if (diffPath === kStandardStream) {
    const diff = await diffFromStdin();
    // Progress counts the new data written, against the size the diff's header declares.
    await watched(watch, bar, (o) => vorlix.patchFromStream(oldPath, diff.chunks, newPath, { ...limits, ...o }));
    diffSize = diff.size();
  } else {
    ({ format, diffSize } = infoOfFile(vorlix, diffPath));
    await watched(watch, bar, (o) => called(vorlix.patchFile, oldPath, diffPath, newPath, { ...limits, ...o }));
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const newSize = fileSize(newPath);
  return summary(
    `patch ${format}`,
    `old ${formatBytes(oldSize)} + diff ${formatBytes(diffSize)} -> new ${formatBytes(newSize)}`,
    newSize,
    seconds,
  );
}

async function runPatchDir(vorlix, [oldDir, diffPath, outDir], options, limits, { start, bar, watch, diffSize }) {
  for (const [name, key] of Object.entries(kTreeLimitOptions)) {
    if (options[name] !== undefined) limits[key] = parseCount(name, options[name]);
  }
  // Counted before the patch, which may replace the old tree in place. A tree that cannot be read is
  // left for the patch to report.
  let oldTree;
  try {
    oldTree = treeFiles(oldDir);
  } catch {}
  await watched(watch, bar, (o) => called(vorlix.patchDir, oldDir, diffPath, outDir, { ...limits, ...o }));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const newTree = treeFiles(outDir);
  return summary(
    'patch tree',
    `old ${describeTree(oldTree ?? treeFiles(oldDir))} + diff ${formatBytes(diffSize)} -> new ${describeTree(newTree)}`,
    newTree.bytes,
    seconds,
  );
}

// The diff on standard input, as chunks for patchFromStream, counted. Only a single compressed
// diff can be patched as it arrives: a compressed diff is refused from its first bytes.
async function diffFromStdin() {
  const input = process.stdin[Symbol.asyncIterator]();
  const head = [];
  let size = 0;
  while (size < 'MORDU13&'.length) {
    const { value, done } = await input.next();
    if (done) break;
    head.push(value);
    size += value.length;
  }
  const first = Buffer.concat(head);
  if (first.toString('latin1', 0, 8) === 'MORDU13&') {
    throw new UsageError("a compressed diff (MORDU13) cannot be read from '-': give its path");
  }
  if (first.toString('latin1', 0, 8) === 'VORLIXTR') {
    throw new UsageError("a tree diff (VORLIXTREE) cannot be read from '-': give its path");
  }
  async function* chunks() {
    yield first;
    for (;;) {
      const { value, done } = await input.next();
      if (done) return;
      size += value.length;
      yield value;
    }
  }
  return { chunks: chunks(), size: () => size };
}

function describeSection(plain, stored) {
  return stored === 0 ? `${plain} bytes, stored` : `${plain} bytes, compressed to ${stored}`;
}

// The checksum line of a single compressed diff: what follows its payload.
function describeChecksum(h) {
  if (h.truncated) return 'checksum: none (the payload is cut short)';
  const t = h.trailer;
  const tailSize = h.diffSize - h.headerSize - (h.compressedSize || h.uncompressedSize);
  if (!t.present) return tailSize === 0 ? 'checksum: none' : `checksum: none (${tailSize} bytes after the payload, ignored)`;
  if (!t.valid) return `checksum: damaged trailer (${tailSize} bytes after the payload)`;
  return `checksum: ${t.algorithm} trailer, new data ${t.newDigest}, old data ${t.oldDigest}`;
}

// What follows a compressed diff's sections, which is nothing in a whole one.
function describeSectionsEnd(h) {
  if (h.truncated) return ['end: the sections are cut short'];
  if (!h.trailer.present) return [];
  const sections = [h.coversSize, h.rleCtrlSize, h.rleCodeSize, h.newDataDiffSize];
  const stored = [h.coversStoredSize, h.rleCtrlStoredSize, h.rleCodeStoredSize, h.newDataDiffStoredSize];
  const end = h.headerSize + sections.reduce((sum, size, i) => sum + (stored[i] || size), 0);
  return [`end: ${h.diffSize - end} bytes after the sections`];
}

function runInfo(vorlix, words) {
  const { options, positional } = parseCommandLine(words, { flags: ['--json'], positional: ['DIFF'] });
  const h = infoOfFile(vorlix, positional[0]);
  if (options['--json']) return JSON.stringify(h, null, 2);
  if (h.format === 'tree') return describeTreeDiff(h);
  const lines = [
    h.format === 'single' ? 'format: single compressed diff (MORDUSF20)' : 'format: compressed diff (MORDU13)',
    `compression type: ${h.compressType === '' ? '(none)' : h.compressType}`,
    `old size: ${h.oldDataSize}`,
    `new size: ${h.newDataSize}`,
    `covers: ${h.coverCount}`,
  ];
  if (h.format === 'single') {
    lines.push(
      `step memory: ${h.stepMemSize}`,
      `payload: ${describeSection(h.uncompressedSize, h.compressedSize)}`,
      describeChecksum(h),
    );
  } else {
    lines.push(
      `covers section: ${describeSection(h.coversSize, h.coversStoredSize)}`,
      `rle control section: ${describeSection(h.rleCtrlSize, h.rleCtrlStoredSize)}`,
      `rle code section: ${describeSection(h.rleCodeSize, h.rleCodeStoredSize)}`,
      `new data section: ${describeSection(h.newDataDiffSize, h.newDataDiffStoredSize)}`,
      ...describeSectionsEnd(h),
    );
  }
  return lines.join('\n');
}

// The sample pair: a small firmware-like image and its next release (an edited routine, an inserted
// one, a removed block, a table of shifted offsets).
const kSamplePair = [path.join(__dirname, '..', 'sample', 'old.bin'), path.join(__dirname, '..', 'sample', 'new.bin')];

async function runDemo(vorlix, words, watch) {
  const { positional } = parseCommandLine(words, { positional: words.length === 0 ? [] : ['OLD', 'NEW'] });
  const [oldPath, newPath] = positional.length === 0 ? kSamplePair : positional;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-demo-'));
  try {
    watch.guardDirectory(dir);
    const diffPath = path.join(dir, 'demo.diff');
    const patchedPath = path.join(dir, 'patched');
    const lines = [
      `demo: ${display(oldPath)} -> ${display(newPath)}`,
      await runDiff(vorlix, ['--', oldPath, newPath, diffPath], watch),
      await runPatch(vorlix, ['--', oldPath, diffPath, patchedPath], watch),
    ];
    if (!fs.readFileSync(patchedPath).equals(fs.readFileSync(newPath))) throw new Error('demo: the patched file differs from NEW.');
    lines.push('demo: the patched file is identical to NEW.');
    return lines.join('\n');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const kRunners = { diff: runDiff, patch: runPatch, info: runInfo, demo: runDemo };

async function main(argv, watch) {
  const [command, ...rest] = argv;
  if (command === undefined) throw new UsageError(kUsage, { cause: 'usage' });
  if (isHelp(command) || command === 'help') return kUsage;
  if (command === '--version' || command === '-V') return `vorlix ${require('../package.json').version}`;
  if (typeof command !== 'string' || !Object.hasOwn(kCommands, command)) {
    throw new UsageError(`unknown command '${display(command)}'`);
  }
  // -h and --help ask for the usage only among the options, before '--'.
  const end = rest.indexOf('--');
  if (rest.slice(0, end < 0 ? rest.length : end).some(isHelp)) return commandUsage(command);
  // The native module is loaded only for the commands that need it.
  return kRunners[command](require('..'), rest, watch);
}

// One error line, the same for a failure of the module, of Node's fs and of the tool itself:
// a failed system call says what it could not do to which file and why, with the error's code;
// any other failure gives its message and code.
function errorLine(error) {
  if (error.syscall && error.errno !== undefined) {
    const text = util.getSystemErrorMap().get(error.errno)?.[1] ?? error.systemMessage ?? error.code;
    const what = error.path !== undefined ? `'${display(error.path)}'` : 'to standard output';
    return `cannot ${error.syscall} ${what}: ${text} (${error.code})`;
  }
  return error.code ? `${error.message} (${error.code})` : error.message;
}

// How long a call runs before its bar appears (the tests shorten it).
const watch = new CommandWatch(process.stderr, Number(process.env.VORLIX_PROGRESS_DELAY_MS ?? 1000));
watch.start();
// A reader of standard output that goes away fails the copy with EPIPE; it is reported there.
process.stdout.on('error', () => {});
Promise.resolve()
  .then(() => main(commandLineWords(), watch))
  .then(
    (output) => {
      if (typeof output === 'string') console.log(output);
      else if (output.stderr) process.stderr.write(`${output.stderr}\n`);
    },
    (error) => {
      if (error instanceof UsageError) {
        process.stderr.write(error.cause === 'usage' ? `${error.message}\n` : `vorlix: ${error.message} (see 'vorlix --help')\n`);
        process.exitCode = 2;
      } else if (error.name === 'AbortError' && watch.signal.aborted) {
        process.stderr.write('vorlix: interrupted; nothing was written\n');
        process.exitCode = kInterruptedExitCode;
      } else {
        process.stderr.write(`vorlix: ${errorLine(error)}\n`);
        process.exitCode = 1;
      }
    },
  )
  .finally(() => watch.stop());
