#!/usr/bin/env node
'use strict';
// Checks the include structure of the C++ sources: the module (src/) includes only the engine's
// public headers; no include runs back up, so that neither the folders nor the files of engine/ and
// src/ depend on each other in a cycle; and each diff format's magic is written out once.
// Usage: node scripts/check-includes.js   (prints each fault and exits 1 when there is one)
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// The engine's public headers: the diff entry points and their verification, the patch side's
// interface, the checksum trailer, the plugins and the file streams, and the helpers the operations
// share with the engine. Everything else under engine/ is internal to it.
const kPublicHeaders = new Set([
  'call_control.h',
  'compress_plugin.h',
  'compress_plugin_demo.h',
  'decompress_plugin_demo.h',
  'fed_stream.h',
  'file_for_patch.h',
  'mem_buf.h',
  'parallel_tasks.h',
  'checksum/checksum_trailer.h',
  'checksum/digest.h',
  'checksum/trailer_check.h',
  'checksum/trailer_writer.h',
  'diff/check_diff.h',
  'diff/check_while_writing.h',
  'diff/diff.h',
  'patch/patch.h',
  'patch/patch_reason.h',
  'patch/patch_types.h',
  'patch/streams.h',
  'tree/entry_digest.h',
  'tree/manifest_binder.h',
  'tree/manifest_reader.h',
  'tree/manifest_writer.h',
  'tree/segment_stream.h',
  'tree/tree_container.h',
  'tree/tree_manifest.h',
]);

// String literals that are a format's magic: each belongs to one definition in the C++.
const kMagics = ['MORDU13', 'MORDUSF20', 'VORLIXTREE', 'VLXCKSUM'];

function sourcesUnder(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sourcesUnder(p));
    else if (/\.(h|cpp)$/.test(entry.name)) out.push(p);
  }
  return out.sort();
}

// Where the build looks for a quoted include of a file (CMakeLists.txt: the engine and src/ops are
// include folders of everything above them).
function searchDirs(file) {
  const dirs = [path.dirname(file)];
  if (isUnder(file, 'src')) dirs.push(path.join(root, 'src'), path.join(root, 'src', 'ops'));
  dirs.push(path.join(root, 'engine'));
  return dirs;
}

function isUnder(file, dir) {
  return !path.relative(path.join(root, dir), file).startsWith('..');
}

function quotedIncludes(text) {
  return [...text.matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)].map((m) => m[1]);
}

function resolveInclude(file, name) {
  for (const dir of searchDirs(file)) {
    const candidate = path.join(dir, name);
    if (fs.existsSync(candidate)) return candidate;
  }
  return null;
}

// The file-level include graph of engine/ and src/: file -> [{ name, target }].
function includeGraph(files) {
  const graph = new Map();
  for (const file of files) {
    const edges = [];
    for (const name of quotedIncludes(fs.readFileSync(file, 'utf8'))) {
      const target = resolveInclude(file, name);
      if (target) edges.push({ name, target });
    }
    graph.set(file, edges);
  }
  return graph;
}

const rel = (file) => path.relative(root, file);

function privateIncludesFromSrc(graph) {
  const faults = [];
  for (const [file, edges] of graph) {
    if (!isUnder(file, 'src')) continue;
    for (const { name, target } of edges) {
      if (!isUnder(target, 'engine')) continue;
      const header = path.relative(path.join(root, 'engine'), target).split(path.sep).join('/');
      if (!kPublicHeaders.has(header)) faults.push(`${rel(file)} includes the engine's internal header ${name}`);
    }
  }
  return faults;
}

// One cycle of the graph (nodes to edge lists of { target, via }), as a list of steps, or null.
function findCycle(graph) {
  const state = new Map();  // 1: on the current path, 2: done
  const stack = [];
  function visit(node) {
    state.set(node, 1);
    for (const edge of graph.get(node) || []) {
      stack.push({ from: node, ...edge });
      if (state.get(edge.target) === 1) return stack.slice(stack.findIndex((s) => s.from === edge.target));
      if (!state.has(edge.target)) {
        const cycle = visit(edge.target);
        if (cycle) return cycle;
      }
      stack.pop();
    }
    state.set(node, 2);
    return null;
  }
  for (const node of graph.keys()) {
    if (state.has(node)) continue;
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

// The folders' graph: an include from one folder into another is an edge between them.
function folderGraph(graph) {
  const folders = new Map();
  for (const [file, edges] of graph) {
    const from = rel(path.dirname(file));
    if (!folders.has(from)) folders.set(from, []);
    for (const { target } of edges) {
      const to = rel(path.dirname(target));
      if (to === from || folders.get(from).some((e) => e.target === to)) continue;
      folders.get(from).push({ target: to, via: `${rel(file)} includes ${rel(target)}` });
    }
  }
  return folders;
}

function cycles(graph) {
  const faults = [];
  const files = new Map([...graph].map(([file, edges]) => [file, edges.map(({ target }) => ({ target, via: '' }))]));
  const fileCycle = findCycle(files);
  if (fileCycle) faults.push(`include cycle: ${fileCycle.map((s) => rel(s.from)).join(' -> ')} -> ${rel(fileCycle[0].from)}`);
  const folderCycle = findCycle(folderGraph(graph));
  if (folderCycle) faults.push(`folders include each other: ${folderCycle.map((s) => s.via).join('; ')}`);
  return faults;
}

// The source without its comments, so that a magic named in a comment is not counted.
function withoutComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:"\\])\/\/.*$/gm, '$1');
}

function repeatedMagics(files) {
  const faults = [];
  for (const magic of kMagics) {
    const pattern = new RegExp(`"${magic}[&"]`);
    const homes = files.filter((file) => pattern.test(withoutComments(fs.readFileSync(file, 'utf8')))).map(rel);
    if (homes.length > 1) faults.push(`the magic "${magic}" is written out in ${homes.join(', ')}`);
  }
  return faults;
}

function check() {
  const files = [...sourcesUnder(path.join(root, 'engine')), ...sourcesUnder(path.join(root, 'src'))];
  const graph = includeGraph(files);
  return [...privateIncludesFromSrc(graph), ...cycles(graph), ...repeatedMagics(files)];
}

if (require.main === module) {
  const faults = check();
  for (const fault of faults) console.error(`vorlix: ${fault}`);
  process.exit(faults.length === 0 ? 0 : 1);
}

module.exports = { check, kPublicHeaders };
