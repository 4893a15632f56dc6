#!/usr/bin/env node
'use strict';
// vorlix command-line tool: make, apply and inspect binary diffs of files.

const fs = require('node:fs');
const crypto = require('node:crypto');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { parseDiffHeader, DiffHeaderError, kMaxHeaderSize } = require('../lib/diff_header');
const { payloadEnd, parseChecksumTrailer, kTrailerSize } = require('../lib/checksum_trailer');
const { ProgressBar } = require('../lib/progress_bar');

const kCommands = {
  diff: `  vorlix diff [--format single|compressed|window] [--window-size N] [--threads N] [--compression-threads 1|2]
              [--checksum on|off] OLD NEW DIFF

  Writes the diff of OLD to NEW into DIFF.
    --format single      (default) single compressed diff, matched in memory: the smallest diff;
                         needs about 6 bytes of memory per old byte
    --format window      single compressed diff matched window by window: bounded memory for
                         files too large for memory; --window-size sets the old window in
                         bytes (default 2 MiB, at least 64)
    --format compressed  compressed diff, matched by block digests with bounded memory
    --threads N          threads for the whole diff, 1 to the core count (default: the core
                         count); more than 1 makes the same covers faster and compresses
                         a large payload in blocks (a diff up to about 1% larger)
    --compression-threads 1|2  at least this many compression threads (default 1)
    --checksum on|off    a checksum trailer after a single compressed diff's payload, so that
                         patching checks the old file and the result (default on; the
                         compressed format has none)`,
  patch: `  vorlix patch [--max-output-bytes N] [--max-working-memory-bytes N] OLD DIFF|- NEW

  Applies DIFF to OLD and writes NEW; the patcher is chosen from the diff's format. DIFF '-'
  reads a single compressed diff from standard input, patching as it arrives.
    --max-output-bytes N            refuse diffs declaring more new data (default 16 GiB)
    --max-working-memory-bytes N    refuse diffs declaring more working memory (default 256 MiB)`,
  info: `  vorlix info DIFF

  Prints what the header of DIFF declares.`,
  demo: `  vorlix demo [OLD NEW]

  Diffs OLD to NEW, patches OLD with that diff and checks the result is NEW, in a temporary
  folder; without files, on the sample pair shipped with vorlix.`,
};

const kUsage = `Usage:
${Object.values(kCommands).join('\n\n')}

  vorlix --help | vorlix COMMAND --help | vorlix --version

Outputs are written to a temporary file next to the target and renamed over it only on success.
On a terminal, a diff or patch that runs for more than a second shows a progress bar on stderr;
Ctrl-C stops it, leaving nothing behind (exit code 130).`;

const commandUsage = (command) => `Usage:\n${kCommands[command]}`;

class UsageError extends Error {}
// The call was stopped by Ctrl-C.
const kInterruptedExitCode = 130;

function parseCount(name, text) {
  if (!/^[0-9]+$/.test(text)) throw new UsageError(`${name} expects a non-negative integer, got '${text}'`);
  const value = Number(text);
  if (!Number.isSafeInteger(value)) throw new UsageError(`${name} is too large: ${text}`);
  return value;
}

// Splits argv into options (each taking one value) and positional arguments.
function parseCommandLine(argv, optionNames, positionalNames) {
  const options = {};
  const positional = [];
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      positional.push(...argv.slice(i + 1));
      break;
    }
    if (arg.startsWith('--')) {
      const eq = arg.indexOf('=');
      const name = eq < 0 ? arg : arg.slice(0, eq);
      if (!optionNames.includes(name)) throw new UsageError(`unknown option ${name}`);
      const value = eq < 0 ? argv[++i] : arg.slice(eq + 1);
      if (value === undefined) throw new UsageError(`${name} needs a value`);
      options[name] = value;
    } else {
      positional.push(arg);
    }
  }
  if (positional.length !== positionalNames.length) {
    throw new UsageError(`expected ${positionalNames.join(' ')}`);
  }
  return { options, positional };
}

// Writes bytes to target the way the module writes its file outputs: a fresh temporary file in the
// target's directory, flushed to disk, then renamed over the target.
function writeFileAtomic(target, bytes) {
  const tmp = `${target}.${crypto.randomBytes(8).toString('hex')}.vlxtmp`;
  const fd = fs.openSync(tmp, 'wx', 0o644);
  try {
    try {
      fs.writeSync(fd, bytes);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, target);
  } catch (error) {
    fs.rmSync(tmp, { force: true });
    throw error;
  }
}

function fileSize(file) {
  return fs.statSync(file).size;
}

const kMiB = 1024 * 1024;

function formatBytes(n) {
  return `${n.toLocaleString('en-US')} B`;
}

function summary(verb, parts, newSize, seconds) {
  const rate = seconds > 0 ? (newSize / kMiB / seconds).toFixed(1) : 'inf';
  return `${verb}: ${parts} in ${seconds.toFixed(2)} s, ${rate} MiB/s`;
}

// Runs one long call of the module with the command's watch: its progress bar and its signal.
async function watched(watch, label, call) {
  const bar = watch.bar(label);
  try {
    return await call({ signal: watch.signal, onProgress: (progress) => bar.update(progress) });
  } finally {
    bar.clear();
  }
}

async function runDiff(vorlix, argv, watch) {
  const { options, positional } = parseCommandLine(
    argv,
    ['--format', '--window-size', '--threads', '--compression-threads', '--checksum'],
    ['OLD', 'NEW', 'DIFF'],
  );
  const [oldPath, newPath, diffPath] = positional;
  const format = options['--format'] ?? 'single';
  if (!['single', 'compressed', 'window'].includes(format)) throw new UsageError(`unknown --format '${format}'`);
  const cores = Math.min(os.availableParallelism(), os.cpus().length || 1);
  const diffOptions = { threads: cores };
  if (options['--threads'] !== undefined) {
    const threads = parseCount('--threads', options['--threads']);
    if (threads < 1 || threads > cores) throw new UsageError(`--threads expects 1 to ${cores}`);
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

  const start = process.hrtime.bigint();
  const run = (call) => watched(watch, 'diff', (callOptions) => call({ ...diffOptions, ...callOptions }));
  if (format === 'single') {
    const [oldData, newData] = [fs.readFileSync(oldPath), fs.readFileSync(newPath)];
    // On a terminal the diff runs on the pool, watched: a progress bar, and Ctrl-C stops it. Elsewhere
    // the synchronous form works on the bytes as read, without copying them; Ctrl-C then ends the
    // process, which has written nothing yet.
    const result = watch.isInteractive
      ? await run((o) => vorlix.promises.diff(oldData, newData, o))
      : vorlix.diff(oldData, newData, diffOptions);
    writeFileAtomic(diffPath, result);
  } else if (format === 'window') {
    await run((o) => vorlix.promises.diffWindow(oldPath, newPath, diffPath, o));
  } else {
    await run((o) => vorlix.promises.diffStream(oldPath, newPath, diffPath, o));
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const newSize = fileSize(newPath);
  const diffSize = fileSize(diffPath);
  const percent = newSize > 0 ? ((100 * diffSize) / newSize).toFixed(2) : '0.00';
  return summary(
    `diff ${format}`,
    `old ${formatBytes(fileSize(oldPath))}, new ${formatBytes(newSize)} -> diff ${formatBytes(diffSize)} (${percent}% of new)`,
    newSize,
    seconds,
  );
}

// The header of the diff file, which must be one.
function readDiffHeader(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const buf = Buffer.alloc(kMaxHeaderSize);
    const n = fs.readSync(fd, buf, 0, buf.length, 0);
    return parseDiffHeader(buf.subarray(0, n));
  } catch (error) {
    if (error instanceof DiffHeaderError) error.message = `${file}: ${error.message}`;
    throw error;
  } finally {
    fs.closeSync(fd);
  }
}

async function runPatch(vorlix, argv, watch) {
  const { options, positional } = parseCommandLine(
    argv,
    ['--max-output-bytes', '--max-working-memory-bytes'],
    ['OLD', 'DIFF', 'NEW'],
  );
  const [oldPath, diffPath, newPath] = positional;
  const limits = {};
  if (options['--max-output-bytes'] !== undefined) {
    limits.maxOutputBytes = parseCount('--max-output-bytes', options['--max-output-bytes']);
  }
  if (options['--max-working-memory-bytes'] !== undefined) {
    limits.maxWorkingMemoryBytes = parseCount('--max-working-memory-bytes', options['--max-working-memory-bytes']);
  }
  const start = process.hrtime.bigint();
  let format = 'single';
  let diffSize;
  if (diffPath === '-') {
    const diff = await diffFromStdin();
    // Progress counts the new data written, against the size the diff's header declares.
    await watched(watch, 'patch', (o) => vorlix.patchFromStream(oldPath, diff.chunks, newPath, { ...limits, ...o }));
    diffSize = diff.size();
  } else {
    format = readDiffHeader(diffPath).format;
    const patcher = format === 'single' ? vorlix.promises.patchSingleStream : vorlix.promises.patchStream;
    await watched(watch, 'patch', (o) => patcher(oldPath, diffPath, newPath, { ...limits, ...o }));
    diffSize = fileSize(diffPath);
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const newSize = fileSize(newPath);
  return summary(
    `patch ${format}`,
    `old ${formatBytes(fileSize(oldPath))} + diff ${formatBytes(diffSize)} -> new ${formatBytes(newSize)}`,
    newSize,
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
  return stored === 0n ? `${plain} bytes, stored` : `${plain} bytes, compressed to ${stored}`;
}

// The checksum line of a single compressed diff: what follows its payload.
function describeChecksum(file, header) {
  const end = payloadEnd(header);
  const size = BigInt(fileSize(file));
  if (size < end) return 'checksum: none (the payload is cut short)';
  const tailSize = size - end;
  const tail = Buffer.alloc(Number(tailSize > BigInt(kTrailerSize) ? kTrailerSize + 1 : tailSize));
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, tail, 0, tail.length, Number(end));
  } finally {
    fs.closeSync(fd);
  }
  const t = parseChecksumTrailer(tail);
  if (!t.present) return tailSize === 0n ? 'checksum: none' : `checksum: none (${tailSize} bytes after the payload, ignored)`;
  if (t.damaged) return `checksum: damaged trailer (${tailSize} bytes after the payload)`;
  return `checksum: ${t.algorithm} trailer, new data ${t.newDigest}, old data ${t.oldDigest}`;
}

function runInfo(argv) {
  const { positional } = parseCommandLine(argv, [], ['DIFF']);
  const h = readDiffHeader(positional[0]);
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
      describeChecksum(positional[0], h),
    );
  } else {
    lines.push(
      `covers section: ${describeSection(h.coversSize, h.coversStoredSize)}`,
      `rle control section: ${describeSection(h.rleCtrlSize, h.rleCtrlStoredSize)}`,
      `rle code section: ${describeSection(h.rleCodeSize, h.rleCodeStoredSize)}`,
      `new data section: ${describeSection(h.newDataDiffSize, h.newDataDiffStoredSize)}`,
    );
  }
  return lines.join('\n');
}

// The sample pair: a small firmware-like image and its next release (an edited routine, an inserted
// one, a removed block, a table of shifted offsets).
const kSamplePair = [path.join(__dirname, '..', 'sample', 'old.bin'), path.join(__dirname, '..', 'sample', 'new.bin')];

async function runDemo(vorlix, argv, watch) {
  const { positional } = parseCommandLine(argv, [], argv.length === 0 ? [] : ['OLD', 'NEW']);
  const [oldPath, newPath] = positional.length === 0 ? kSamplePair : positional;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-demo-'));
  try {
    const diffPath = path.join(dir, 'demo.diff');
    const patchedPath = path.join(dir, 'patched');
    const lines = [
      `demo: ${oldPath} -> ${newPath}`,
      await runDiff(vorlix, [oldPath, newPath, diffPath], watch),
      await runPatch(vorlix, [oldPath, diffPath, patchedPath], watch),
    ];
    if (!fs.readFileSync(patchedPath).equals(fs.readFileSync(newPath))) throw new Error('demo: the patched file differs from NEW.');
    lines.push('demo: the patched file is identical to NEW.');
    return lines.join('\n');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const isHelp = (arg) => arg === '--help' || arg === '-h';

async function main(argv, watch) {
  const [command, ...rest] = argv;
  if (command === undefined) throw new UsageError(kUsage, { cause: 'usage' });
  if (isHelp(command) || command === 'help') return kUsage;
  if (command === '--version' || command === '-V') return `vorlix ${require('../package.json').version}`;
  if (!Object.hasOwn(kCommands, command)) throw new UsageError(`unknown command '${command}'`);
  if (rest.some(isHelp)) return commandUsage(command);
  if (command === 'info') return runInfo(rest);
  // The native module is loaded only for the commands that need it.
  const vorlix = require('..');
  if (command === 'diff') return runDiff(vorlix, rest, watch);
  if (command === 'patch') return runPatch(vorlix, rest, watch);
  return runDemo(vorlix, rest, watch);
}

// One error line, the same for a failure of the module, of Node's fs and of the tool itself:
// a failed system call says what it could not do to which file and why, with the error's code;
// any other failure gives its message and code.
function errorLine(error) {
  if (error.syscall && error.path !== undefined && error.errno !== undefined) {
    const text = util.getSystemErrorMap().get(error.errno)?.[1] ?? error.systemMessage ?? error.code;
    return `cannot ${error.syscall} '${error.path}': ${text} (${error.code})`;
  }
  return error.code ? `${error.message} (${error.code})` : error.message;
}

// What the running command is watched by. While a watched call runs, Ctrl-C aborts it (a second
// one ends the process at once); on a terminal its progress shows as a bar.
function commandWatch() {
  const controller = new AbortController();
  const stream = process.stderr;
  // How long a call runs before its bar appears (the tests shorten it).
  const delayMs = Number(process.env.VORLIX_PROGRESS_DELAY_MS ?? 1000);
  let calls = 0;
  const onInterrupt = () => {
    if (controller.signal.aborted) process.exit(kInterruptedExitCode);
    controller.abort();
  };
  return {
    signal: controller.signal,
    isInteractive: Boolean(stream.isTTY),
    bar(label) {
      if (calls++ === 0) process.on('SIGINT', onInterrupt);
      const bar = new ProgressBar(stream.isTTY ? stream : null, label, delayMs);
      return {
        update: (progress) => bar.update(progress),
        clear: () => {
          bar.clear();
          if (--calls === 0) process.off('SIGINT', onInterrupt);
        },
      };
    },
  };
}

const watch = commandWatch();
main(process.argv.slice(2), watch).then(
  (output) => console.log(output),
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
);
