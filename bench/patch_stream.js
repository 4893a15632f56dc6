#!/usr/bin/env node
'use strict';
// Memory of createPatchStream while a large diff downloads: a local HTTP server (its own process)
// sends a single compressed diff in small chunks, and a patch process pipes the response into
// createPatchStream. The patch process's peak RSS beyond that of a Node process that only loaded
// the module must stay within the patcher's working memory plus the stream buffers, however large
// the diff: the diff is never held.
//
//   node bench/patch_stream.js [--size MiB] [--novel N] [--chunk BYTES] [--payload stored|lzma2] [--dir DIR]
//
// The pair: OLD is --size MiB (default 100) of pseudo-random bytes or, with --payload lzma2, of
// log-like text; NEW is OLD with every Nth MiB (--novel, default 4) replaced by new bytes, so the
// diff carries about size/N MiB of new data, stored plain (random bytes do not compress) or
// LZMA2-compressed. Rows, each in a fresh process, in pairs: the HTTP response merely written to a
// file, beside the stream patch it feeds (what Node's own HTTP and stream buffers and the chunks not
// yet collected cost any consumer, beside what the patch costs on top); the same two with a
// collection every 4 MiB, so that the peaks show what is live rather than garbage; then the stream
// patch fed from a file stream, and patchSingleStream reading the diff file. Every output is
// checked. --dir keeps the pair and its diff there for the next run.
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kMiB = 1024 * 1024;
const root = path.resolve(__dirname, '..');

function parseArgs(argv) {
  const opts = { sizeMiB: 100, novel: 4, chunk: 16384, payload: 'stored', dir: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--size') opts.sizeMiB = Number(argv[++i]);
    else if (argv[i] === '--novel') opts.novel = Number(argv[++i]);
    else if (argv[i] === '--chunk') opts.chunk = Number(argv[++i]);
    else if (argv[i] === '--payload') opts.payload = argv[++i];
    else if (argv[i] === '--dir') opts.dir = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!['stored', 'lzma2'].includes(opts.payload)) throw new Error('--payload is stored or lzma2');
  return opts;
}

// Deterministic bytes: AES-128-CTR over zeros; text: numbered log records drawn from them.
function source(seed, isText) {
  const key = crypto.createHash('sha256').update(seed).digest().subarray(0, 16);
  const cipher = crypto.createCipheriv('aes-128-ctr', key, Buffer.alloc(16));
  const random = (n) => cipher.update(Buffer.alloc(n));
  if (!isText) return random;
  let serial = 0;
  return (n) => {
    const lines = [];
    let size = 0;
    while (size < n) {
      const r = random(8);
      const line = `${serial++} ${['INFO', 'WARN', 'DEBUG'][r[0] % 3]} user=${r.readUInt16LE(1)} took ${r[3]}ms ${r.toString('hex', 4)}\n`;
      lines.push(line);
      size += line.length;
    }
    return Buffer.from(lines.join('')).subarray(0, n);
  };
}

function writePair(dir, opts) {
  const isText = opts.payload === 'lzma2';
  const oldBytes = source('old', isText);
  const novelBytes = source('novel', isText);
  const oldFd = fs.openSync(path.join(dir, 'old'), 'w');
  const newFd = fs.openSync(path.join(dir, 'new'), 'w');
  for (let mib = 0; mib < opts.sizeMiB; mib++) {
    const block = oldBytes(kMiB);
    fs.writeSync(oldFd, block);
    fs.writeSync(newFd, mib % opts.novel === opts.novel - 1 ? novelBytes(kMiB) : block);
  }
  fs.closeSync(oldFd);
  fs.closeSync(newFd);
}

// Runs script in a fresh Node process and returns its JSON line: the script prints
// { seconds, peakKiB } (VmHWM, the process's peak resident size).
function measure(script, nodeArgs = []) {
  const r = spawnSync(process.execPath, [...nodeArgs, '-e', script], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

const kPeak = `const peakKiB = () => Number(/VmHWM:\\s+(\\d+)/.exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'))[1]);`;

function patchScript(body) {
  return `${kPeak}
    const vorlix = require(${JSON.stringify(root)});
    const fs = require('node:fs');
    const http = require('node:http');
    const { pipeline } = require('node:stream/promises');
    (async () => {
      const start = process.hrtime.bigint();
      ${body}
      console.log(JSON.stringify({ seconds: Number(process.hrtime.bigint() - start) / 1e9, peakKiB: peakKiB() }));
    })().catch((e) => { console.error(e); process.exit(1); });`;
}

function serverScript(diffPath, chunk) {
  return `
    const fs = require('node:fs');
    const http = require('node:http');
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-length': fs.statSync(${JSON.stringify(diffPath)}).size });
      fs.createReadStream(${JSON.stringify(diffPath)}, { highWaterMark: ${chunk} }).pipe(res);
    });
    server.listen(0, '127.0.0.1', () => console.log(server.address().port));`;
}

function sameFile(a, b) {
  return spawnSync('cmp', ['-s', a, b]).status === 0;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const dir = opts.dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-stream-bench-'));
  try {
    const vorlix = require(root);
    const p = (name) => path.join(dir, name);
    let diffSeconds = 0;
    if (!fs.existsSync(p('diff'))) {
      fs.mkdirSync(dir, { recursive: true });
      writePair(dir, opts);
      const start = process.hrtime.bigint();
      vorlix.diffSingleStream(p('old'), p('new'), p('diff'), { checksum: true });
      diffSeconds = Number(process.hrtime.bigint() - start) / 1e9;
    }
    const diffSize = fs.statSync(p('diff')).size;
    const header = vorlix.info(p('diff'));
    console.log(`pair: ${opts.sizeMiB} MiB, every ${opts.novel}th MiB new (${opts.payload} payload); ` +
      `diff ${diffSize.toLocaleString("en-US")} bytes${diffSeconds > 0 ? ` in ${diffSeconds.toFixed(1)} s` : ""}, step memory ${header.stepMemSize}, ` +
      `payload ${header.compressedSize === 0 ? 'stored' : 'lzma2'}`);

    const server = spawn(process.execPath, ['-e', serverScript(p('diff'), opts.chunk)], { stdio: ['ignore', 'pipe', 'inherit'] });
    const port = await new Promise((resolve) => server.stdout.once('data', (d) => resolve(Number(String(d)))));
    try {
      const baseline = measure(patchScript(''));
      const get = `const res = await new Promise((resolve) => http.get('http://127.0.0.1:${port}/', resolve));`;
      const collected = `${get}
          async function* collected() {
            let next = 0, seen = 0;
            for await (const chunk of res) {
              yield chunk;
              if ((seen += chunk.length) >= next) { gc(); next += 4 << 20; }
            }
          }`;
      const [oldPath, outPath, diffPath] = [p('old'), p('out'), p('diff')].map((s) => JSON.stringify(s));
      const rows = [
        ['HTTP response written to a file (no patch)', patchScript(`${get}
          await pipeline(res, fs.createWriteStream(${outPath}));`), false, []],
        ['createPatchStream, HTTP response', patchScript(`${get}
          await pipeline(res, vorlix.createPatchStream(${oldPath}, ${outPath}));`), true, []],
        ['HTTP response read and dropped, collected every 4 MiB (no patch)', patchScript(`${collected}
          for await (const chunk of collected()) void chunk;`), false, ['--expose-gc']],
        ['patchFromStream, HTTP response, collected every 4 MiB', patchScript(`${collected}
          await vorlix.patchFromStream(${oldPath}, collected(), ${outPath});`), true, ['--expose-gc']],
        ['createPatchStream, file stream', patchScript(`
          await pipeline(fs.createReadStream(${diffPath}, { highWaterMark: ${opts.chunk} }),
                         vorlix.createPatchStream(${oldPath}, ${outPath}));`), true, []],
        ['patchSingleStream, diff file', patchScript(`
          await vorlix.promises.patchSingleStream(${oldPath}, ${diffPath}, ${outPath});`), true, []],
      ];
      // Working memory the patcher takes (step memory + 16 KiB), the fed stream's ring (256 KiB), the
      // LZMA2 dictionary of a compressed payload (8 MiB), the Writable's 16 KiB and the I/O buffers of
      // the file streams and the socket (a few MiB in all).
      const budgetMiB = (Number(header.stepMemSize) + 16384 + 262144 + 16384) / kMiB +
        (header.compressedSize === 0n ? 0 : 8) + 4;
      console.log(`baseline: ${(baseline.peakKiB / 1024).toFixed(1)} MiB peak RSS (Node with the module loaded)`);
      console.log(`budget: ${budgetMiB.toFixed(1)} MiB (working memory, ring, Writable, I/O buffers)`);
      console.log('| run | s | MB/s of new data | peak RSS beyond baseline, MiB |');
      console.log('|---|---:|---:|---:|');
      const newSize = fs.statSync(p('new')).size;
      for (const [name, script, isPatch, nodeArgs] of rows) {
        fs.rmSync(p('out'), { force: true });
        const r = measure(script, nodeArgs);
        if (isPatch && !sameFile(p('out'), p('new'))) throw new Error(`${name}: the output differs from the new file`);
        const beyond = (r.peakKiB - baseline.peakKiB) / 1024;
        console.log(`| ${name} | ${r.seconds.toFixed(2)} | ${(newSize / 1e6 / r.seconds).toFixed(0)} | ${beyond.toFixed(1)} |`);
      }
    } finally {
      server.kill();
    }
  } finally {
    if (opts.dir === null) fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
