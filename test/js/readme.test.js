'use strict';
// The docs' code blocks run as written (the README's, CONTRIBUTING.md's and those of docs/): each
// `js` block as a program (ESM when it imports), each `sh` block with `sh -e`, in a fresh folder
// holding the sample pair as old.bin and new.bin, where `vorlix` resolves to this package and the
// vorlix command is on the PATH. `sh clone` blocks are commands for a clone, not run here, `text`
// blocks are output. The README's figures are those of docs/benchmarks.md and of the command line's
// help, and the API reference has an entry for every function the package exports.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { installLines } = require('../../scripts/system-deps');
const { tableWithHeader } = require('../../scripts/markdown_tables');
const benchmarkDoc = require('../../bench/benchmark_doc');

const kRoot = path.join(__dirname, '..', '..');

// The fenced blocks: { info: the words after the fence, code, line }.
function codeBlocks(markdown) {
  const blocks = [];
  let open = null;
  markdown.split('\n').forEach((text, index) => {
    const fence = /^```(.*)$/.exec(text);
    if (open === null && fence) open = { info: fence[1].trim().split(/\s+/).filter(Boolean), lines: [], line: index + 1 };
    else if (open !== null && text === '```') {
      blocks.push({ info: open.info, code: `${open.lines.join('\n')}\n`, line: open.line });
      open = null;
    } else if (open !== null) open.lines.push(text);
  });
  assert.strictEqual(open, null, 'an unclosed code block');
  return blocks;
}

const read = (file) => fs.readFileSync(path.join(kRoot, file), 'utf8');
const kDocs = ['README.md', 'CONTRIBUTING.md', ...fs.readdirSync(path.join(kRoot, 'docs')).filter((f) => f.endsWith('.md')).map((f) => `docs/${f}`)];
const kBlocksOf = Object.fromEntries(kDocs.map((doc) => [doc, codeBlocks(read(doc))]));
const kReadme = read('README.md');
const kBlocks = kBlocksOf['README.md'];

function kindOf(block) {
  const [language, ...flags] = block.info;
  if (language === 'text' || (language === 'sh' && flags.join(' ') === 'clone')) return 'not run';
  if (flags.length === 0 && (language === 'js' || language === 'sh')) return language;
  return 'unknown';
}

// A folder like a user's project with vorlix installed, holding the sample pair.
function project(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-readme-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules', '.bin'), { recursive: true });
  fs.symlinkSync(kRoot, path.join(dir, 'node_modules', 'vorlix'), 'dir');
  fs.symlinkSync(path.join('..', 'vorlix', 'bin', 'vorlix.js'), path.join(dir, 'node_modules', '.bin', 'vorlix'));
  for (const name of ['old.bin', 'new.bin']) fs.copyFileSync(path.join(kRoot, 'sample', name), path.join(dir, name));
  return dir;
}

function runBlock(block, dir) {
  const kind = kindOf(block);
  const esm = kind === 'js' && /^import\s/m.test(block.code);
  const file = path.join(dir, kind === 'sh' ? 'block.sh' : esm ? 'block.mjs' : 'block.cjs');
  fs.writeFileSync(file, block.code);
  const env = { ...process.env, PATH: `${path.join(dir, 'node_modules', '.bin')}${path.delimiter}${process.env.PATH}` };
  const [cmd, args] = kind === 'sh' ? ['sh', ['-e', file]] : [process.execPath, [file]];
  return spawnSync(cmd, args, { cwd: dir, env, encoding: 'utf8' });
}

test('every code block is of a kind the docs test knows', () => {
  const unknown = Object.entries(kBlocksOf).flatMap(([doc, blocks]) =>
    blocks.filter((b) => kindOf(b) === 'unknown').map((b) => `${doc} line ${b.line}: \`\`\`${b.info.join(' ')}`));
  assert.deepStrictEqual(unknown, [], 'mark a block js, sh, sh clone or text');
  assert.ok(kBlocks.filter((b) => kindOf(b) === 'js').length >= 2 && kBlocks.some((b) => kindOf(b) === 'sh'));
});

for (const [doc, blocks] of Object.entries(kBlocksOf)) {
  for (const block of blocks.filter((b) => ['js', 'sh'].includes(kindOf(b)))) {
    test(`the ${kindOf(block)} block at ${doc} line ${block.line} runs`, (t) => {
      const r = runBlock(block, project(t));
      assert.strictEqual(r.status, 0, `${r.stdout}${r.stderr}`);
      assert.strictEqual(r.stderr, '');
    });
  }
}

// The anchor GitHub gives a heading: lower case, without punctuation, spaces as hyphens.
const slugOf = (heading) => heading.trim().toLowerCase().replace(/[^\p{L}\p{N} _-]/gu, '').replace(/ /g, '-');

// The links of a markdown text outside its code blocks: [text](target).
const linksOf = (markdown) => [...markdown.replace(/^```[\s\S]*?^```$/gm, '').matchAll(/\]\(([^)\s]+)\)/g)].map((m) => m[1]);

test('every link between the docs leads to a file and a heading that are there', () => {
  for (const doc of kDocs) {
    for (const link of linksOf(read(doc)).filter((target) => !/^[a-z]+:/.test(target))) {
      const [file, anchor] = link.split('#');
      const target = file === '' ? doc : path.normalize(path.join(path.dirname(doc), file));
      assert.ok(fs.existsSync(path.join(kRoot, target)), `${doc}: ${link}`);
      if (anchor === undefined) continue;
      const headings = read(target).replace(/^```[\s\S]*?^```$/gm, '').match(/^#+ .*$/gm).map((h) => slugOf(h.replace(/^#+ /, '')));
      assert.ok(headings.includes(anchor), `${doc}: ${link}`);
    }
  }
});

test('the API reference has an entry, with an example, for every function the package exports', () => {
  const api = read('docs/api.md');
  const entries = api.split(/\n(?=### )/).slice(1);
  const names = [...Object.keys(require('../..')).filter((name) => name !== 'promises'), 'promises'];
  for (const name of names) {
    const entry = entries.find((text) => text.startsWith(`### \`vorlix.${name}`));
    assert.ok(entry, `no entry for vorlix.${name}`);
    assert.match(entry, /```js\n/, `no example for vorlix.${name}`);
  }
});

test('the README\'s results are rows of the summary of docs/benchmarks.md, which its tables make', () => {
  const doc = read('docs/benchmarks.md');
  const summary = benchmarkDoc.readSummary(doc);
  assert.ok(summary, 'docs/benchmarks.md has no summary');
  // The summary is what the generator makes of the tables of the pairs below it.
  const pairs = benchmarkDoc.readPairSections(doc);
  assert.deepStrictEqual(summary.table.rows, benchmarkDoc.summarize(pairs, benchmarkDoc.pairDescriptions()));
  assert.strictEqual(summary.sentence, benchmarkDoc.winSentence(benchmarkDoc.diffWinCount(summary.table.rows)));
  const results = tableWithHeader(kReadme, 'pair', 'release', 'new size');
  assert.ok(results && results.rows.length >= 3, 'the README has no results table');
  for (const row of results.rows) {
    const full = summary.table.rows.find((r) => r.pair === row.pair);
    assert.ok(full, `${row.pair} is not in docs/benchmarks.md`);
    for (const heading of results.header) assert.strictEqual(row[heading], full[heading], `${row.pair}: ${heading}`);
  }
  assert.ok(kReadme.includes(summary.sentence), `the README does not say: ${summary.sentence}`);
});

test('the README gives the memory figure of `vorlix diff --help`', () => {
  const help = spawnSync(process.execPath, [path.join(kRoot, 'bin', 'vorlix.js'), 'diff', '--help'], { encoding: 'utf8' });
  const words = (text) => text.replace(/\s+/g, ' ');
  const figure = words(help.stdout).match(/ needs (about .*?\)) /)?.[1];
  assert.ok(figure, help.stdout);
  assert.ok(words(kReadme).includes(`it needs ${figure}.`), `the README does not say: ${figure}`);
});

test('the README lists the install commands the source build prints', () => {
  const listed = kBlocks.find((b) => kindOf(b) === 'not run' && b.code.includes('Debian/Ubuntu:'));
  assert.ok(listed, 'no block of install lines');
  assert.deepStrictEqual(listed.code.trimEnd().split('\n'), installLines());
});
