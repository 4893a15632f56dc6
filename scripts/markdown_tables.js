'use strict';
// The tables of a markdown text, for the generated benchmark document and the tests that hold the
// docs to the code: each table as its header and its rows, a row as { heading: cell text }.

const cellsOf = (line) => line.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((cell) => cell.trim());
const isTableLine = (line) => line.trim().startsWith('|');
const isRuleLine = (line) => /^\|(\s*:?-+:?\s*\|)+$/.test(line.trim());

// The tables in order: { header: [...], rows: [{ heading: cell }], line } (line: 1-based, of the header).
function readTables(markdown) {
  const tables = [];
  const lines = markdown.split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (!isTableLine(lines[i]) || !isRuleLine(lines[i + 1] ?? '')) continue;
    const header = cellsOf(lines[i]);
    const table = { header, rows: [], line: i + 1 };
    for (i += 2; i < lines.length && isTableLine(lines[i]); i++) {
      const cells = cellsOf(lines[i]);
      table.rows.push(Object.fromEntries(header.map((name, k) => [name, cells[k] ?? ''])));
    }
    tables.push(table);
  }
  return tables;
}

// The first table whose header begins with the given headings.
function tableWithHeader(markdown, ...headings) {
  return readTables(markdown).find((table) => headings.every((name, i) => table.header[i] === name)) ?? null;
}

module.exports = { readTables, tableWithHeader };
