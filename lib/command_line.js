'use strict';
// The command-line tool's arguments, as the bytes they are, and their parsing into options and
// file names.
//
// Node decodes its arguments as UTF-8 and turns bytes that are not into U+FFFD, so two file names
// that differ in such bytes would name the same file. Where the system shows the process's own
// arguments (/proc/self/cmdline), an argument that is not UTF-8 is read from there and passed on
// as a Buffer of its bytes, which fs and the module take as a path; elsewhere such an argument
// cannot be told from the text U+FFFD and is refused.

const fs = require('node:fs');

class UsageError extends Error {}

const kReplacement = '\ufffd';

// The process's arguments after the script, each a string, or a Buffer when it is not UTF-8.
function commandLineWords(argv = process.argv.slice(2)) {
  const raw = rawArguments(argv.length);
  return argv.map((text, i) => {
    if (!text.includes(kReplacement)) return text;
    const bytes = raw?.[i];
    if (bytes && bytes.toString() === text) return bytes.equals(Buffer.from(text)) ? text : bytes;
    throw new UsageError(`argument ${i + 1} is not UTF-8 text, and its bytes cannot be read here`);
  });
}

// The last count arguments of the process as /proc shows them, or null where it does not.
function rawArguments(count) {
  let cmdline;
  try {
    cmdline = fs.readFileSync('/proc/self/cmdline');
  } catch {
    return null;
  }
  const words = [];
  for (let start = 0; start < cmdline.length;) {
    const end = cmdline.indexOf(0, start);
    words.push(cmdline.subarray(start, end < 0 ? cmdline.length : end));
    start = end < 0 ? cmdline.length : end + 1;
  }
  return words.length >= count ? words.slice(words.length - count) : null;
}

// How a word reads in messages.
const display = (word) => (typeof word === 'string' ? word : word.toString());

const isHelp = (word) => word === '--help' || word === '-h';

// Splits words into options and positional arguments. Options (`--name value`, `--name=value`, or a
// flag of flagNames) come before `--`, after which every word is a file name. (`-h` and `--help`
// before `--` ask for the usage; the caller looks for them first.)
function parseCommandLine(words, { options: optionNames = [], flags: flagNames = [], positional: positionalNames }) {
  const options = {};
  const positional = [];
  for (let i = 0; i < words.length; i++) {
    const word = words[i];
    if (word === '--') {
      positional.push(...words.slice(i + 1));
      break;
    }
    if (typeof word !== 'string' || !word.startsWith('--')) {
      positional.push(word);
      continue;
    }
    const eq = word.indexOf('=');
    const name = eq < 0 ? word : word.slice(0, eq);
    if (flagNames.includes(name) && eq < 0) {
      options[name] = true;
    } else if (optionNames.includes(name)) {
      const value = eq < 0 ? words[++i] : word.slice(eq + 1);
      if (typeof value !== 'string') throw new UsageError(`${name} needs a value`);
      options[name] = value;
    } else {
      throw new UsageError(`unknown option ${name}`);
    }
  }
  if (positional.length !== positionalNames.length) throw new UsageError(`expected ${positionalNames.join(' ')}`);
  return { options, positional };
}

module.exports = { UsageError, commandLineWords, parseCommandLine, display, isHelp };
