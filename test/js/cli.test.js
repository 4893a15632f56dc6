'use strict';
// The command-line tool: diff, patch and info on files, its summary line, errors and exit codes.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { openFilesIn } = require('./helpers');

const kSkipLarge = Boolean(process.env.VORLIX_SKIP_LARGE_TESTS);
const kCli = path.join(__dirname, '..', '..', 'bin', 'vorlix.js');
// --threads defaults to, and goes up to, the core count.
const kCores = Math.min(os.availableParallelism(), os.cpus().length || 1);

function cli(...args) {
  const r = spawnSync(process.execPath, [kCli, ...args], { encoding: 'utf8' });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

function fixture(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const oldData = Buffer.from(Array.from({ length: 30000 }, (_, i) => (i * 7919) % 251));
  const newData = Buffer.concat([oldData.subarray(0, 12000), Buffer.from('inserted text'), oldData.subarray(12500)]);
  const p = (name) => path.join(dir, name);
  fs.writeFileSync(p('old'), oldData);
  fs.writeFileSync(p('new'), newData);
  return { dir, p, newData };
}

test('diff in each format, then patch with the patcher its magic names, rebuilds the new file', (t) => {
  const f = fixture(t);
  for (const format of ['single', 'compressed', 'window']) {
    const diffPath = f.p(`${format}.diff`);
    const extra = format === 'window' ? ['--window-size', '4096'] : [];
    const d = cli('diff', '--format', format, ...extra, '--threads', '2', '--compression-threads', '2', f.p('old'), f.p('new'), diffPath);
    assert.strictEqual(d.code, 0, d.stderr);
    assert.match(d.stdout, new RegExp(`^diff ${format}: old 30,000 B, new 29,513 B -> diff [0-9,]+ B \\([0-9.]+% of new\\) in [0-9.]+ s, [0-9.]+ MiB/s\\n$`));
    const out = f.p(`${format}.out`);
    const r = cli('patch', '--max-output-bytes', '29513', f.p('old'), diffPath, out);
    assert.strictEqual(r.code, 0, r.stderr);
    assert.match(r.stdout, new RegExp(`^patch ${format === 'compressed' ? 'compressed' : 'single'}: `));
    assert.ok(fs.readFileSync(out).equals(f.newData), format);
  }
  assert.deepStrictEqual(fs.readdirSync(f.dir).filter((n) => n.endsWith('.vlxtmp')), []);
});

test('info prints the header of both formats', (t) => {
  const f = fixture(t);
  cli('diff', f.p('old'), f.p('new'), f.p('single.diff'));
  cli('diff', '--format', 'compressed', f.p('old'), f.p('new'), f.p('compressed.diff'));
  const single = cli('info', f.p('single.diff'));
  assert.strictEqual(single.code, 0, single.stderr);
  assert.match(single.stdout, /^format: single compressed diff \(MORDUSF20\)\ncompression type: (lzma2|\(none\))\nold size: 30000\nnew size: 29513\ncovers: \d+\nstep memory: \d+\npayload: \d+ bytes, (stored|compressed to \d+)\nchecksum: XXH3-128 trailer, new data [0-9a-f]{32}, old data [0-9a-f]{32}\n$/);
  const compressed = cli('info', f.p('compressed.diff'));
  assert.strictEqual(compressed.code, 0, compressed.stderr);
  assert.match(compressed.stdout, /^format: compressed diff \(MORDU13\)\ncompression type: lzma2\nold size: 30000\nnew size: 29513\n/);
  assert.match(compressed.stdout, /new data section: \d+ bytes, (stored|compressed to \d+)\n$/);
});

test('failures are one line on stderr with exit code 1; usage errors exit with 2', (t) => {
  const f = fixture(t);
  cli('diff', f.p('old'), f.p('new'), f.p('d'));
  cli('diff', '--format', 'compressed', f.p('old'), f.p('new'), f.p('dc'));
  const cases = [
    [['patch', '--max-output-bytes', '100', f.p('old'), f.p('d'), f.p('out')], 1,
      'vorlix: declared new data size exceeds maxOutputBytes limit. (ERR_VORLIX_OUTPUT_LIMIT)'],
    [['patch', f.p('new'), f.p('d'), f.p('out')], 1, 'vorlix: patch_single_stream() failed! (ERR_VORLIX_OLD_SIZE_MISMATCH)'],
    [['patch', f.p('new'), f.p('dc'), f.p('out')], 1, 'vorlix: Old data size mismatch! (ERR_VORLIX_OLD_SIZE_MISMATCH)'],
    [['diff', '--checksum', 'on', '--format', 'compressed', f.p('old'), f.p('new'), f.p('d2')], 2,
      "vorlix: --checksum on needs a single compressed diff (--format single or window) (see 'vorlix --help')"],
    [['info', f.p('old')], 1, `vorlix: ${f.p('old')}: not a vorlix diff. (ERR_VORLIX_INVALID_DIFF)`],
    [['patch', f.p('old'), f.p('new'), f.p('out')], 1, `vorlix: ${f.p('new')}: not a vorlix diff. (ERR_VORLIX_INVALID_DIFF)`],
    [['patch', f.p('old'), f.p('missing'), f.p('out')], 1,
      `vorlix: cannot open '${f.p('missing')}': no such file or directory (ENOENT)`],
    [['diff', '--format', 'window', '--window-size', '10', f.p('old'), f.p('new'), f.p('d2')], 1,
      'vorlix: windowSize must be 0 (the default) or at least 64. (ERR_VORLIX_INVALID_OPTION)'],
    [['frobnicate'], 2, "vorlix: unknown command 'frobnicate' (see 'vorlix --help')"],
    [['diff', f.p('old'), f.p('new')], 2, "vorlix: expected OLD NEW DIFF (see 'vorlix --help')"],
    [['diff', '--format', 'zip', f.p('old'), f.p('new'), f.p('d2')], 2, "vorlix: unknown --format 'zip' (see 'vorlix --help')"],
    [['diff', '--window-size', '4096', f.p('old'), f.p('new'), f.p('d2')], 2,
      "vorlix: --window-size needs --format window (see 'vorlix --help')"],
    [['diff', '--threads', '0', f.p('old'), f.p('new'), f.p('d2')], 2, `vorlix: --threads expects 1 to ${kCores} (see 'vorlix --help')`],
    [['diff', '--threads', String(kCores + 1), f.p('old'), f.p('new'), f.p('d2')], 2,
      `vorlix: --threads expects 1 to ${kCores} (see 'vorlix --help')`],
    [['diff', '--compression-threads', '3', f.p('old'), f.p('new'), f.p('d2')], 2,
      "vorlix: --compression-threads expects 1 or 2 (see 'vorlix --help')"],
    [['patch', '--max-output-bytes', '-1', f.p('old'), f.p('d'), f.p('out')], 2,
      "vorlix: --max-output-bytes expects a non-negative integer, got '-1' (see 'vorlix --help')"],
    [['patch', '--bogus', '1', f.p('old'), f.p('d'), f.p('out')], 2, "vorlix: unknown option --bogus (see 'vorlix --help')"],
  ];
  for (const [args, code, message] of cases) {
    const r = cli(...args);
    assert.strictEqual(r.code, code, `${args.join(' ')}: ${r.stderr}`);
    assert.strictEqual(r.stdout, '');
    const lines = r.stderr.split('\n').filter((l) => l.startsWith('vorlix: '));
    assert.strictEqual(lines.length, 1, r.stderr);
    if (message instanceof RegExp) assert.match(lines[0], message);
    else assert.strictEqual(lines[0], message);
  }
  assert.ok(!fs.existsSync(f.p('out')) && !fs.existsSync(f.p('d2')));
});

test('diff adds a checksum trailer unless told not to, info shows it, and patch reads a diff from standard input', (t) => {
  const f = fixture(t);
  for (const format of ['single', 'window']) {
    assert.strictEqual(cli('diff', '--format', format, f.p('old'), f.p('new'), f.p('on.diff')).code, 0);
    assert.strictEqual(cli('diff', '--format', format, '--checksum', 'off', f.p('old'), f.p('new'), f.p('off.diff')).code, 0);
    const on = fs.readFileSync(f.p('on.diff'));
    const off = fs.readFileSync(f.p('off.diff'));
    assert.ok(on.subarray(0, off.length).equals(off) && on.length === off.length + 45, format);
    assert.match(cli('info', f.p('off.diff')).stdout, /\nchecksum: none\n$/);
    fs.writeFileSync(f.p('cut.diff'), on.subarray(0, on.length - 1));
    assert.match(cli('info', f.p('cut.diff')).stdout, /\nchecksum: damaged trailer \(44 bytes after the payload\)\n$/);
    fs.writeFileSync(f.p('junk.diff'), Buffer.concat([off, Buffer.from('junk')]));
    assert.match(cli('info', f.p('junk.diff')).stdout, /\nchecksum: none \(4 bytes after the payload, ignored\)\n$/);

    const fromStdin = spawnSync(process.execPath, [kCli, 'patch', f.p('old'), '-', f.p('out')], { input: on, encoding: 'utf8' });
    assert.strictEqual(fromStdin.status, 0, fromStdin.stderr);
    assert.match(fromStdin.stdout, new RegExp(`^patch single: old 30,000 B \\+ diff ${on.length.toLocaleString('en-US')} B -> new 29,513 B`));
    assert.ok(fs.readFileSync(f.p('out')).equals(f.newData));
  }
  // In place, the summary still gives the old file's size.
  fs.copyFileSync(f.p('old'), f.p('in-place'));
  const inPlace = cli('patch', f.p('in-place'), f.p('on.diff'), f.p('in-place'));
  assert.match(inPlace.stdout, /^patch single: old 30,000 B \+ diff [0-9,]+ B -> new 29,513 B/, inPlace.stderr);
  assert.ok(fs.readFileSync(f.p('in-place')).equals(f.newData));
  cli('diff', '--format', 'compressed', f.p('old'), f.p('new'), f.p('c.diff'));
  const compressed = spawnSync(process.execPath, [kCli, 'patch', f.p('old'), '-', f.p('out2')], {
    input: fs.readFileSync(f.p('c.diff')), encoding: 'utf8',
  });
  assert.strictEqual(compressed.status, 2);
  assert.match(compressed.stderr, /^vorlix: a compressed diff \(MORDU13\) cannot be read from '-': give its path/);
  assert.ok(!fs.existsSync(f.p('out2')));
});

test('demo round-trips the shipped sample pair, or the two files given, and reports each step', (t) => {
  const f = fixture(t);
  for (const args of [[], [f.p('old'), f.p('new')]]) {
    const r = cli('demo', ...args);
    assert.strictEqual(r.code, 0, r.stderr);
    const lines = r.stdout.trim().split('\n');
    assert.strictEqual(lines.length, 4, r.stdout);
    assert.match(lines[1], /^diff single: old [\d,]+ B, new [\d,]+ B -> diff [\d,]+ B/);
    assert.match(lines[2], /^patch single: /);
    assert.strictEqual(lines[3], 'demo: the patched file is identical to NEW.');
  }
  assert.strictEqual(cli('demo', f.p('old')).code, 2);
});

test('a failed system call reads the same whatever the format, with no line of the module\'s own', (t) => {
  const f = fixture(t);
  for (const format of ['single', 'compressed', 'window']) {
    const r = cli('diff', '--format', format, f.p('missing'), f.p('new'), f.p('d'));
    assert.strictEqual(r.code, 1, format);
    assert.strictEqual(r.stderr, `vorlix: cannot open '${f.p('missing')}': no such file or directory (ENOENT)\n`, format);
  }
});

test('usage: in full with --help or without arguments, per command with COMMAND --help; --version', () => {
  const help = cli('--help');
  assert.strictEqual(help.code, 0);
  assert.match(help.stdout, /^Usage:\n {2}vorlix diff \[--format single\|compressed\|window\]/);
  const bare = cli();
  assert.strictEqual(bare.code, 2);
  assert.strictEqual(bare.stdout, '');
  assert.strictEqual(bare.stderr, help.stdout);
  for (const command of ['diff', 'patch', 'info', 'demo']) {
    for (const flag of ['--help', '-h']) {
      const r = cli(command, flag);
      assert.strictEqual(r.code, 0, `${command} ${flag}: ${r.stderr}`);
      assert.match(r.stdout, new RegExp(`^Usage:\n {2}vorlix ${command} `));
      assert.ok(help.stdout.includes(r.stdout.slice('Usage:\n'.length, -1)), command);
    }
  }
  const version = cli('--version');
  assert.strictEqual(version.code, 0);
  assert.strictEqual(version.stdout, `vorlix ${require('../../package.json').version}\n`);
});

// A pair whose diff runs for seconds: LZMA2 spends them on 8 MiB of random bytes.
function longFixture(t) {
  const f = fixture(t);
  fs.writeFileSync(f.p('old'), require('node:crypto').randomBytes(1 << 20));
  fs.writeFileSync(f.p('new'), require('node:crypto').randomBytes(8 << 20));
  return f;
}

const leftovers = (dir) => fs.readdirSync(dir).filter((n) => n.endsWith('.vlxtmp'));

test('a progress bar on a terminal, and none when stderr is not one', (t) => {
  const f = fixture(t);
  // The bar shows once a call has run for VORLIX_PROGRESS_DELAY_MS (1000 by default); at 0 even a
  // short call draws its last report, 100%, before wiping the line.
  const env = { ...process.env, VORLIX_PROGRESS_DELAY_MS: '0' };
  const args = [kCli, 'diff', '--format', 'compressed', f.p('old'), f.p('new'), f.p('d')];
  const command = [process.execPath, ...args].map((a) => `'${a}'`).join(' ');
  const tty = spawnSync('script', ['-qec', command, '/dev/null'], { encoding: 'utf8', env });
  if (tty.error) return t.skip('script (util-linux) is not installed');
  assert.strictEqual(tty.status, 0, tty.stdout);
  assert.match(tty.stdout, /\rdiff \[#{10,40}\] 100% [0-9.]+ s\x1b\[K\r\x1b\[Kdiff compressed: /);
  const piped = spawnSync(process.execPath, args, { encoding: 'utf8', env });
  assert.strictEqual(piped.status, 0, piped.stderr);
  assert.strictEqual(piped.stderr, '');
  assert.match(piped.stdout, /^diff compressed: /);
});

test('Ctrl-C stops a long call: exit code 130, and no temporary file or output is left', async (t) => {
  const f = longFixture(t);
  for (const format of ['compressed', 'window']) {
    const child = spawn(process.execPath, [kCli, 'diff', '--format', format, f.p('old'), f.p('new'), f.p('d')]);
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    // The temporary file is open as soon as the call has opened its inputs (unnamed where the file
    // system has such files, so it is looked for among the child's descriptors).
    const writing = () => leftovers(f.dir).length > 0 ||
      openFilesIn(child.pid, f.dir).some((link) => !link.endsWith('/old') && !link.endsWith('/new'));
    while (!writing() && child.exitCode === null) await new Promise((r) => setTimeout(r, 5));
    child.kill('SIGINT');
    const code = await new Promise((resolve) => child.on('close', resolve));
    assert.strictEqual(code, 130, `${format}: ${stderr}`);
    assert.strictEqual(stderr, 'vorlix: interrupted; nothing was written\n', format);
    assert.deepStrictEqual(leftovers(f.dir), [], format);
    assert.ok(!fs.existsSync(f.p('d')), format);
  }
});

// Runs the tool, as `vorlix`, in a shell script in dir, so that arguments may hold any bytes
// (printf's octal escapes).
function cliBytes(dir, script) {
  const r = spawnSync('sh', ['-c', `vorlix() { '${process.execPath}' '${kCli}' "$@"; }\n${script}`], {
    cwd: dir, encoding: 'utf8', timeout: 20000,
  });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr, timedOut: r.error?.code === 'ETIMEDOUT' };
}

test('the diff on standard output round-trips through patch from standard input', (t) => {
  const f = fixture(t);
  for (const format of ['single', 'window']) {
    const r = cliBytes(f.dir, `vorlix diff --format ${format} old new - > piped.diff && vorlix diff --format ${format} old new file.diff >/dev/null &&
      vorlix diff --format ${format} old new - | vorlix patch old - out`);
    assert.strictEqual(r.code, 0, r.stderr);
    assert.ok(fs.readFileSync(f.p('piped.diff')).equals(fs.readFileSync(f.p('file.diff'))), format);
    assert.ok(fs.readFileSync(f.p('out')).equals(f.newData), format);
    // Standard output holds the diff; the summary goes to stderr only on a terminal.
    assert.strictEqual(r.stderr, '', format);
    assert.match(r.stdout, /^patch single: /);
  }
  const compressed = cliBytes(f.dir, 'vorlix diff --format compressed old new - > c.diff && vorlix patch old c.diff out2');
  assert.strictEqual(compressed.code, 0, compressed.stderr);
  assert.ok(fs.readFileSync(f.p('out2')).equals(f.newData));
  assert.ok(!fs.existsSync(f.p('-')));
  // Never to a terminal.
  const tty = spawnSync('script', ['-qec', `'${process.execPath}' '${kCli}' diff old new -`, '/dev/null'], { cwd: f.dir, encoding: 'utf8' });
  if (tty.error) return t.skip('script (util-linux) is not installed');
  assert.strictEqual(tty.status, 2);
  assert.match(tty.stdout, /^vorlix: will not write a diff to a terminal: redirect it, or give DIFF/);
});

test('file names: -h and --help after --, and names that are not UTF-8, are files like any other', (t) => {
  const f = fixture(t);
  const r = cliBytes(f.dir, `vorlix diff -- old new -h && vorlix patch -- old -h --help && vorlix info -- -h >/dev/null &&
    vorlix diff old new "$(printf 'out\\376')" && vorlix diff --checksum off old new "$(printf 'out\\377')" &&
    vorlix patch old "$(printf 'out\\376')" "$(printf 'new\\376')"`);
  assert.strictEqual(r.code, 0, r.stderr);
  assert.ok(fs.readFileSync(f.p('--help')).equals(f.newData));
  assert.ok(fs.readFileSync(f.p('-h')).length > 0);
  const names = fs.readdirSync(f.dir, { encoding: 'buffer' }).map((n) => n.toString('latin1'));
  for (const name of ['out\xfe', 'out\xff', 'new\xfe']) assert.ok(names.includes(name), `${JSON.stringify(name)} in ${names}`);
  const file = (latin1) => path.join(f.dir, latin1);
  const bytesOf = (latin1) => fs.readFileSync(Buffer.from(file(latin1), 'latin1'));
  assert.strictEqual(bytesOf('out\xfe').length, bytesOf('out\xff').length + 45);
  assert.ok(bytesOf('new\xfe').equals(f.newData));
  // Before '--', -h is still the usage.
  assert.match(cli('diff', f.p('old'), f.p('new'), '-h').stdout, /^Usage:\n {2}vorlix diff /);
});

test('inputs the module refuses are refused at once: a character device, a FIFO', (t) => {
  const f = fixture(t);
  if (spawnSync('mkfifo', [f.p('fifo')]).status !== 0) return t.skip('mkfifo is not available');
  cli('diff', f.p('old'), f.p('new'), f.p('d'));
  const refused = (what) => `vorlix: open ${what} file failed: not a regular file or block device. (ERR_VORLIX_INVALID_PATH)\n`;
  const cases = [
    [['diff', '/dev/zero', 'new', 'out'], refused('old')],
    [['diff', 'old', 'fifo', 'out'], refused('new')],
    [['patch', 'old', 'fifo', 'out'], refused('diff')],
    [['patch', 'fifo', 'd', 'out'], refused('old')],
    [['info', 'fifo'], refused('diff')],
  ];
  for (const [args, stderr] of cases) {
    const r = cliBytes(f.dir, `vorlix ${args.join(' ')}`);
    assert.ok(!r.timedOut, `${args.join(' ')}: blocked`);
    assert.deepStrictEqual([r.code, r.stderr], [1, stderr], args.join(' '));
  }
  assert.ok(!fs.existsSync(f.p('out')));
});

test('info says a trailer whose check bytes are wrong is damaged; --json prints the module\'s info()', (t) => {
  const f = fixture(t);
  cli('diff', f.p('old'), f.p('new'), f.p('d'));
  const d = fs.readFileSync(f.p('d'));
  d[d.length - 1] ^= 0xff;
  fs.writeFileSync(f.p('bad'), d);
  assert.match(cli('info', f.p('bad')).stdout, /\nchecksum: damaged trailer \(45 bytes after the payload\)\n$/);
  const json = cli('info', '--json', f.p('bad'));
  assert.strictEqual(json.code, 0, json.stderr);
  const parsed = JSON.parse(json.stdout);
  assert.deepStrictEqual(parsed, require('../..').info(d));
  assert.deepStrictEqual([parsed.format, parsed.trailer.present, parsed.trailer.valid], ['single', true, false]);
});

test('diff keeps the mode of the target it replaces, in every format', (t) => {
  const f = fixture(t);
  for (const format of ['single', 'window', 'compressed']) {
    fs.writeFileSync(f.p('d'), 'old contents');
    fs.chmodSync(f.p('d'), 0o600);
    assert.strictEqual(cli('diff', '--format', format, f.p('old'), f.p('new'), f.p('d')).code, 0);
    assert.strictEqual(fs.statSync(f.p('d')).mode & 0o777, 0o600, format);
    assert.notStrictEqual(fs.readFileSync(f.p('d'), 'utf8'), 'old contents');
  }
});

test('on a full disk nothing is committed and the exit code is 1', (t) => {
  const f = fixture(t);
  const small = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-full-'));
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', small], { encoding: 'utf8' });
  t.after(() => {
    if (mounted.status === 0) spawnSync('umount', [small]);
    fs.rmSync(small, { recursive: true, force: true });
  });
  if (mounted.status !== 0) return t.skip(`cannot mount a 1 MiB tmpfs (root only): ${(mounted.stderr || mounted.error?.message || '').trim()}`);
  // A new file of random bytes: its diff and the patched file are each larger than the tmpfs.
  fs.writeFileSync(f.p('new'), require('node:crypto').randomBytes(3 << 19));
  cli('diff', f.p('old'), f.p('new'), f.p('d'));
  const target = path.join(small, 'target');
  const runs = [
    ['diff', '--format', 'single', f.p('old'), f.p('new'), target],
    ['diff', '--format', 'window', f.p('old'), f.p('new'), target],
    ['diff', '--format', 'compressed', f.p('old'), f.p('new'), target],
    ['patch', f.p('old'), f.p('d'), target],
  ];
  for (const args of runs) {
    fs.writeFileSync(target, 'kept');
    const r = cli(...args);
    assert.strictEqual(r.code, 1, `${args.join(' ')}: ${r.stdout}`);
    assert.match(r.stderr, /^vorlix: .*(No space left on device|no space left on device).*\(ENOSPC\)\n$/, args.join(' '));
    assert.strictEqual(r.stdout, '');
    assert.deepStrictEqual(fs.readdirSync(small), ['target'], args.join(' '));
    assert.strictEqual(fs.readFileSync(target, 'utf8'), 'kept', args.join(' '));
  }
});

// Runs `vorlix diff` on a pseudo-terminal (script, from util-linux) over an old file whose suffix
// sort takes many seconds, and presses Ctrl-C twice 20 ms apart once the bar shows.
// hideProc runs it where /proc is hidden, so that the module writes a named temporary file.
async function interruptDuringIndexing(f, { hideProc }) {
  const inner = `'${process.execPath}' '${kCli}' diff '${f.p('old')}' '${f.p('new')}' '${f.p('d')}'`;
  const command = hideProc ? `unshare -m sh -c "mount -t tmpfs tmpfs /proc && exec ${inner}"` : inner;
  const env = { ...process.env };
  delete env.VORLIX_PROGRESS_DELAY_MS;
  const start = Date.now();
  const child = spawn('script', ['-qfec', command, '/dev/null'], { env });
  let output = '';
  let pressedAt = null;
  let barAt = null;
  child.stdout.on('data', (chunk) => {
    output += chunk;
    if (barAt === null && /\rdiff indexing \[-+\] +0% /.test(output)) {
      barAt = Date.now() - start;
      pressedAt = Date.now();
      child.stdin.write('\x03');
      setTimeout(() => child.stdin.write('\x03'), 20);
    }
  });
  const code = await new Promise((resolve) => child.on('close', resolve));
  return { code, output, barAt, exitMs: pressedAt === null ? null : Date.now() - pressedAt };
}

// What the test shows is that the bar is up while the index is still being built, and that the
// second Ctrl-C ends the process long before that sort could end (it takes about 12 s on this
// old file), not how fast a busy machine is: the bounds are generous, and the times are reported.
test('on a terminal: the bar draws during indexing; a second Ctrl-C ends at once, leaving nothing', { skip: kSkipLarge }, async (t) => {
  if (spawnSync('script', ['-qec', 'true', '/dev/null']).error) return t.skip('script (util-linux) is not installed');
  const f = fixture(t);
  fs.writeFileSync(f.p('old'), require('node:crypto').randomBytes(192 << 20));
  const canHideProc = spawnSync('unshare', ['-m', 'sh', '-c', 'mount -t tmpfs tmpfs /proc']).status === 0;
  for (const hideProc of canHideProc ? [false, true] : [false]) {
    const where = hideProc ? 'named temporary file' : 'unnamed temporary file';
    const r = await interruptDuringIndexing(f, { hideProc });
    t.diagnostic(`${where}: the bar drew at ${r.barAt} ms; the process ended ${r.exitMs} ms after Ctrl-C`);
    assert.ok(r.barAt !== null && r.barAt < 10_000, `${where}: the bar drew at ${r.barAt} ms: ${JSON.stringify(r.output)}`);
    assert.ok(r.exitMs < 5000, `${where}: exited ${r.exitMs} ms after Ctrl-C`);
    assert.strictEqual(r.code, 130, where);
    assert.match(r.output, /vorlix: interrupted; nothing was written\r\n$/, where);
    assert.deepStrictEqual(fs.readdirSync(f.dir).sort(), ['new', 'old'], where);
  }
});
