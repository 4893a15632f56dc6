'use strict';
// benchmark_doc.js: docs/benchmarks.md, made from one run of bench/compare.js
// (`node bench/compare.js --write-doc [its other options]`). The document says how its figures were
// made (the command, the date, the commit, the machine, the peers' versions, the pairs), holds the
// tables compare.js printed, and sums them up in one table of diff sizes, which the README quotes
// (test/js/readme.test.js checks that it does so faithfully). It is regenerated, never edited by hand.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { readTables } = require('../scripts/markdown_tables');

const kRoot = path.join(__dirname, '..');
const kDocPath = path.join(kRoot, 'docs', 'benchmarks.md');
const kWriteDocFlag = '--write-doc';
// The functions of vorlix's own rows; a label with a checkout in brackets ("diff (main)") is a base row.
const kVorlixRows = ['diff', 'diffWindow', 'diffSingleStream', 'diffStream'];
// The peers' commands and the Debian packages that hold them.
const kPeerPackages = { bsdiff: 'bsdiff', xdelta3: 'xdelta3', zstd: 'zstd', rdiff: 'rdiff', xz: 'xz-utils', 'GNU time': 'time' };
const kSummaryHeading = '## Summary';

// ---- what compare.js printed

// Its output as { preamble: [lines], pairs: [{ name, oldSize, newSize, lines, table }] }: each pair's heading
// ("## name: old X bytes, new Y bytes") starts a section holding its table and notes.
function readCompareOutput(text) {
  const result = { preamble: [], pairs: [] };
  for (const line of text.split('\n')) {
    const heading = /^## (\S+): old (\d+) bytes, new (\d+) bytes/.exec(line);
    if (heading) result.pairs.push({ name: heading[1], oldSize: Number(heading[2]), newSize: Number(heading[3]), lines: [] });
    else if (result.pairs.length > 0) result.pairs[result.pairs.length - 1].lines.push(line);
    else if (line.trim() !== '') result.preamble.push(line);
  }
  for (const pair of result.pairs) pair.table = readTables(pair.lines.join('\n'))[0] ?? { header: [], rows: [] };
  return result;
}

// ---- the summary the README quotes

const withCommas = (n) => n.toLocaleString('en-US');
const megabytes = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;
const isVorlixRow = (label) => kVorlixRows.includes(label) || kVorlixRows.some((name) => label.startsWith(`${name} (`));

// The diff sizes of a pair's table, by row label; rows that failed are left out.
function sizesOf(table) {
  const sizes = new Map();
  for (const row of table.rows) {
    const bytes = Number(row['diff bytes']);
    if (Number.isInteger(bytes)) sizes.set(row.tool, bytes);
  }
  return sizes;
}

// The smallest peer's diff: { label, bytes }, or null when no peer ran.
function smallestPeer(sizes) {
  let best = null;
  for (const [label, bytes] of sizes) {
    if (!isVorlixRow(label) && (best === null || bytes < best.bytes)) best = { label, bytes };
  }
  return best;
}

const kSummaryHeader = ['pair', 'release', 'new size', ...kVorlixRows, 'smallest other tool'];

// One summary row per pair: its release, the new size, vorlix's four sizes and the smallest peer's.
function summarize(pairs, descriptions) {
  return pairs.map(({ name, table, newSize }) => {
    const sizes = sizesOf(table);
    const peer = smallestPeer(sizes);
    const row = { pair: name, release: descriptions[name]?.release ?? '', 'new size': megabytes(newSize) };
    for (const fn of kVorlixRows) row[fn] = sizes.has(fn) ? withCommas(sizes.get(fn)) : '';
    row['smallest other tool'] = peer ? `${peer.label}: ${withCommas(peer.bytes)}` : '';
    return row;
  });
}

// How many pairs `diff` makes the smallest diff of every tool on (ties count), of those a peer ran on.
function diffWinCount(summaryRows) {
  const bytes = (text) => Number(text.replace(/.*: /, '').replace(/,/g, ''));
  const compared = summaryRows.filter((row) => row.diff !== '' && row['smallest other tool'] !== '');
  const won = compared.filter((row) => bytes(row.diff) <= bytes(row['smallest other tool']));
  return { won: won.length, of: compared.length };
}

const winSentence = ({ won, of }) => `\`diff\` makes the smallest diff of all tools on ${won} of ${of} pairs.`;

function markdownTable(header, rows) {
  const numeric = (name) => !['pair', 'release', 'tool', 'file', 'package', 'smallest other tool'].includes(name);
  return [
    `| ${header.join(' | ')} |`,
    `|${header.map((name) => (numeric(name) ? '---:' : '---')).join('|')}|`,
    ...rows.map((row) => `| ${header.map((name) => row[name]).join(' | ')} |`),
  ].join('\n');
}

// The summary section of a generated document: its table, and the sentence under it.
function readSummary(markdown) {
  const start = markdown.indexOf(`\n${kSummaryHeading}\n`);
  if (start < 0) return null;
  const section = markdown.slice(start + 1).split(/\n## /)[0];
  const table = readTables(section)[0];
  const sentence = /`diff` makes the smallest diff of all tools on \d+ of \d+ pairs\./.exec(section);
  return table ? { table, sentence: sentence?.[0] ?? null } : null;
}

// The per-pair tables of a generated document, as readCompareOutput gives them, with their sizes.
function readPairSections(markdown) {
  const pairs = [];
  const parts = markdown.split('\n### ').slice(1);
  for (const part of parts) {
    const name = part.split('\n')[0].trim();
    const sizes = /old ([\d,]+) bytes, new ([\d,]+) bytes/.exec(part);
    const table = readTables(part.split('\n## ')[0])[0];
    if (table && sizes) pairs.push({ name, table, newSize: Number(sizes[2].replace(/,/g, '')) });
  }
  return pairs;
}

// ---- where and on what the run was made

// The pairs bench/fetch-pairs.sh fetches: { name: { package, oldVersion, newVersion, member, release } }.
function pairDescriptions() {
  const script = fs.readFileSync(path.join(__dirname, 'fetch-pairs.sh'), 'utf8');
  const list = /^pairs=\(\n([\s\S]*?)\n\)/m.exec(script)?.[1] ?? '';
  const descriptions = {};
  for (const entry of list.matchAll(/"([^"]*)"/g)) {
    const [name, pkg, oldVersion, newVersion, member = ''] = entry[1].trim().split(/\s+/);
    descriptions[name] = { package: pkg, oldVersion, newVersion, member, release: `${pkg} ${oldVersion} → ${newVersion}` };
  }
  return descriptions;
}

function run(command, args) {
  const r = spawnSync(command, args, { cwd: kRoot, encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

// The commit the run measured, marked when the code differed from it.
function commitOf() {
  const commit = run('git', ['rev-parse', '--short', 'HEAD']) ?? 'unknown';
  const changes = run('git', ['status', '--porcelain', '--', 'src', 'engine', 'lib', 'bench', 'index.js', 'CMakeLists.txt', 'cmake']);
  return changes ? `${commit}, with uncommitted changes to the code` : commit;
}

function machineOf() {
  const cpus = os.cpus();
  const memory = `${(os.totalmem() / 2 ** 30).toFixed(1)} GiB`;
  const distribution = /^PRETTY_NAME="?([^"\n]*)"?$/m.exec(fs.existsSync('/etc/os-release') ? fs.readFileSync('/etc/os-release', 'utf8') : '');
  const system = `${os.type()} ${os.release()}${distribution ? `, ${distribution[1]}` : ''}`;
  return `${cpus[0]?.model ?? 'unknown CPU'}, ${cpus.length} cores, ${memory}, ${system}, Node ${process.version}`;
}

function peerVersions() {
  return Object.entries(kPeerPackages).map(([command, pkg]) => {
    const version = run('dpkg-query', ['-W', '-f=${Version}', pkg]);
    return `${command} ${version ?? '(not installed)'}`;
  });
}

const loadAverage = () => os.loadavg().map((load) => load.toFixed(1)).join(', ');

// ---- the document

function pairsTable(pairs, descriptions) {
  const rows = pairs.map(({ name, oldSize, newSize }) => {
    const d = descriptions[name];
    return {
      pair: name,
      package: d ? `${d.package} ${d.oldVersion} → ${d.newVersion}` : '',
      file: d ? (d.member === '' ? 'the package tarball, uncompressed' : `\`${d.member.replace(/^package\//, '')}\``) : '',
      'old bytes': withCommas(oldSize),
      'new bytes': withCommas(newSize),
    };
  });
  return markdownTable(['pair', 'package', 'file', 'old bytes', 'new bytes'], rows);
}

const kColumns = `Columns: \`diff bytes\` is the size of the diff; \`size vs diff()\` and \`time vs diff()\` are
ratios to vorlix's \`diff\` row; \`diff s\` and \`patch s\` are wall seconds of the whole process (for
vorlix, Node's start and the module's load included); \`peak MiB\` is the peak RSS of the process, for
vorlix with the part beyond a Node process that has only loaded the module in brackets. The
vorlix rows run its file functions at their defaults (one thread): \`diff\` and \`patch\` on the files
read into memory, \`diffWindow\` with its default window of 2 MiB, and \`patchSingleStream\` or
\`patchStream\` for the patches.`;

function renderDoc({ args, compare, context }) {
  const descriptions = pairDescriptions();
  const summary = summarize(compare.pairs, descriptions);
  const lines = [
    '# Benchmarks',
    '',
    '<!-- Generated by bench/benchmark_doc.js from a run of bench/compare.js: regenerate it, do not edit it. -->',
    '',
    'vorlix against other binary diff tools, on pairs of successive releases of published npm packages.',
    `This file is made by \`node bench/compare.js ${[kWriteDocFlag, ...args].join(' ')}\`; CONTRIBUTING.md says how to run it.`,
    '',
    '## How the figures were made',
    '',
    `- Date: ${context.date}; commit ${context.commit} (vorlix ${context.version}).`,
    `- Machine: ${context.machine}.`,
    `- Load average (1, 5, 15 minutes): ${context.loadBefore} when the run began, ${context.loadAfter} when it ended.`,
    `- Peers, from Debian: ${context.peers.join(', ')}.`,
    ...compare.preamble.map((line) => `- ${line}.`),
    '- Every figure is one run, on a machine shared with other work: sizes are exact and repeat from run to',
    '  run; times and memory do not, and may be off by a third or more.',
    '- Every patch output is compared with the new file.',
    '',
    '## Pairs',
    '',
    pairsTable(compare.pairs, descriptions),
    '',
    kSummaryHeading,
    '',
    'Diff sizes in bytes (fewer is better).',
    '',
    markdownTable(kSummaryHeader, summary),
    '',
    winSentence(diffWinCount(summary)),
    '',
    '## Per pair',
    '',
    kColumns,
  ];
  for (const pair of compare.pairs) {
    const release = descriptions[pair.name] ? `${descriptions[pair.name].release}: ` : '';
    lines.push('', `### ${pair.name}`, '', `${release}old ${withCommas(pair.oldSize)} bytes, new ${withCommas(pair.newSize)} bytes.`);
    lines.push(...trimBlank(pair.lines));
  }
  return `${lines.join('\n')}\n`;
}

function trimBlank(lines) {
  const kept = [...lines];
  while (kept.length > 0 && kept[kept.length - 1].trim() === '') kept.pop();
  return kept;
}

// Runs compare.js with args, its output shown as it comes; resolves to that output.
function runCompare(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, 'compare.js'), ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    const chunks = [];
    child.stdout.on('data', (chunk) => {
      chunks.push(chunk);
      process.stdout.write(chunk);
    });
    child.on('error', reject);
    child.on('close', (status) => (status === 0 ? resolve(Buffer.concat(chunks).toString()) : reject(new Error(`compare.js exited with ${status}`))));
  });
}

// `node bench/compare.js --write-doc [options]`: runs the comparison with the other options and
// writes docs/benchmarks.md.
async function writeBenchmarkDoc(argv) {
  const args = argv.filter((arg) => arg !== kWriteDocFlag);
  const context = {
    date: new Date().toISOString().slice(0, 10),
    commit: commitOf(),
    version: require('../package.json').version,
    machine: machineOf(),
    peers: peerVersions(),
    loadBefore: loadAverage(),
  };
  const text = await runCompare(args);
  context.loadAfter = loadAverage();
  const compare = readCompareOutput(text);
  if (compare.pairs.length === 0) throw new Error('the comparison gave no pairs');
  fs.mkdirSync(path.dirname(kDocPath), { recursive: true });
  fs.writeFileSync(kDocPath, renderDoc({ args, compare, context }));
  console.log(`\nwrote ${path.relative(process.cwd(), kDocPath)}`);
}

module.exports = {
  kWriteDocFlag,
  writeBenchmarkDoc,
  readSummary,
  readPairSections,
  summarize,
  diffWinCount,
  winSentence,
  pairDescriptions,
};
