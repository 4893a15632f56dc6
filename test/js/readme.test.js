'use strict';
// The README's code blocks run as written: each `js` block as a program (ESM when it imports), each
// `sh` block with `sh -e`, in a fresh folder holding the sample pair as old.bin and new.bin, where
// `vorlix` resolves to this package and the vorlix command is on the PATH. `sh clone` blocks are
// commands for a clone (CI runs them), `text` blocks are output.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { installLines } = require('../../scripts/system-deps');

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

const kReadme = fs.readFileSync(path.join(kRoot, 'README.md'), 'utf8');
const kBlocks = codeBlocks(kReadme);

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

test('every code block is of a kind the README test knows', () => {
  const unknown = kBlocks.filter((b) => kindOf(b) === 'unknown').map((b) => `line ${b.line}: \`\`\`${b.info.join(' ')}`);
  assert.deepStrictEqual(unknown, [], 'mark a block js, sh, sh clone or text');
  assert.ok(kBlocks.filter((b) => kindOf(b) === 'js').length >= 2 && kBlocks.some((b) => kindOf(b) === 'sh'));
});

for (const block of kBlocks.filter((b) => ['js', 'sh'].includes(kindOf(b)))) {
  test(`the ${kindOf(block)} block at README.md line ${block.line} runs`, (t) => {
    const r = runBlock(block, project(t));
    assert.strictEqual(r.status, 0, `${r.stdout}${r.stderr}`);
    assert.strictEqual(r.stderr, '');
  });
}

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
