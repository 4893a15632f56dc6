#!/usr/bin/env node
'use strict';
// vorlix command-line tool: make, apply and inspect binary diffs of files.

const fs = require('node:fs');
const crypto = require('node:crypto');
const util = require('node:util');
const { parseDiffHeader, DiffHeaderError, kMaxHeaderSize } = require('../lib/diff_header');
const { ProgressBar } = require('../lib/progress_bar');

const kCommands = {
  diff: `  vorlix diff [--format single|compressed|window] [--window-size N] [--threads 1|2] OLD NEW DIFF

  Writes the diff of OLD to NEW into DIFF.
    --format single      (default) single compressed diff, matched in memory: the smallest diff;
                         needs about 6 bytes of memory per old byte
    --format window      single compressed diff matched window by window: bounded memory for
                         files too large for memory; --window-size sets the old window in
                         bytes (default 2 MiB, at least 64)
    --format compressed  compressed diff, matched by block digests with bounded memory
    --threads 1|2        compression threads (default 1)`,
  patch: `  vorlix patch [--max-output-bytes N] [--max-working-memory-bytes N] OLD DIFF NEW

  Applies DIFF to OLD and writes NEW; the patcher is chosen from the diff's format.
    --max-output-bytes N            refuse diffs declaring more new data (default 16 GiB)
    --max-working-memory-bytes N    refuse diffs declaring more working memory (default 256 MiB)`,
  info: `  vorlix info DIFF

  Prints what the header of DIFF declares.`,
};

const kUsage = `Usage:
${Object.values(kCommands).join('\n\n')}

  vorlix --help | vorlix COMMAND --help | vorlix --version

Outputs are written to a temporary file next to the target and renamed over it only on success.
On a terminal, a call that runs for more than a second shows a progress bar on stderr; Ctrl-C
stops it, leaving nothing behind (exit code 130).`;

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
  const { options, positional } = parseCommandLine(argv, ['--format', '--window-size', '--threads'], ['OLD', 'NEW', 'DIFF']);
  const [oldPath, newPath, diffPath] = positional;
  const format = options['--format'] ?? 'single';
  if (!['single', 'compressed', 'window'].includes(format)) throw new UsageError(`unknown --format '${format}'`);
  const diffOptions = {};
  if (options['--threads'] !== undefined) {
    if (!['1', '2'].includes(options['--threads'])) throw new UsageError('--threads expects 1 or 2');
    diffOptions.compressionThreads = Number(options['--threads']);
  }
  if (options['--window-size'] !== undefined) {
    if (format !== 'window') throw new UsageError('--window-size needs --format window');
    diffOptions.windowSize = parseCount('--window-size', options['--window-size']);
  }

  const start = process.hrtime.bigint();
  const run = (call) => watched(watch, 'diff', (callOptions) => call({ ...diffOptions, ...callOptions }));
  if (format === 'single') {
    const [oldData, newData] = [fs.readFileSync(oldPath), fs.readFileSync(newPath)];
    const result = await run((o) => vorlix.promises.diff(oldData, newData, o));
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
  const { format } = readDiffHeader(diffPath);

  const start = process.hrtime.bigint();
  const patcher = format === 'single' ? vorlix.promises.patchSingleStream : vorlix.promises.patchStream;
  await watched(watch, 'patch', (o) => patcher(oldPath, diffPath, newPath, { ...limits, ...o }));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const newSize = fileSize(newPath);
  return summary(
    `patch ${format}`,
    `old ${formatBytes(fileSize(oldPath))} + diff ${formatBytes(fileSize(diffPath))} -> new ${formatBytes(newSize)}`,
    newSize,
    seconds,
  );
}

function describeSection(plain, stored) {
  return stored === 0n ? `${plain} bytes, stored` : `${plain} bytes, compressed to ${stored}`;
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
    lines.push(`step memory: ${h.stepMemSize}`, `payload: ${describeSection(h.uncompressedSize, h.compressedSize)}`);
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
  return runPatch(vorlix, rest, watch);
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

// What the running command is watched by: Ctrl-C aborts its call (a second one ends the process at
// once), and on a terminal its calls show a progress bar.
function commandWatch() {
  const controller = new AbortController();
  process.on('SIGINT', () => {
    if (controller.signal.aborted) process.exit(kInterruptedExitCode);
    controller.abort();
  });
  const stream = process.stderr;
  // How long a call runs before its bar appears (the tests shorten it).
  const delayMs = Number(process.env.VORLIX_PROGRESS_DELAY_MS ?? 1000);
  return {
    signal: controller.signal,
    bar: (label) => new ProgressBar(stream.isTTY ? stream : null, label, delayMs),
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
