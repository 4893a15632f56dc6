'use strict';
// What the command-line tool's running command is watched by. Ctrl-C aborts its calls, which stop
// soon and remove what they had written; a second Ctrl-C ends the process at once, even while a call
// cannot stop (the suffix sort of the old file), after removing the temporary files of the outputs
// it was writing. On a terminal each long call shows a progress bar.

const fs = require('node:fs');
const { ProgressBar } = require('./progress_bar');

// The name of a temporary file the module writes an output through, beside its target.
const kTemporarySuffix = /^\.[0-9a-f]{16}\.vlxtmp$/;

// An output's directory and name, as bytes: a name that is not UTF-8 is a Buffer.
function splitPath(target) {
  const bytes = Buffer.isBuffer(target) ? target : Buffer.from(target);
  const slash = bytes.lastIndexOf('/');
  const dir = slash < 0 ? Buffer.from('.') : slash === 0 ? Buffer.from('/') : bytes.subarray(0, slash);
  return { dir, name: bytes.subarray(slash + 1) };
}

// The temporary files of target that exist now.
function temporariesOf(target) {
  const { dir, name } = splitPath(target);
  let entries;
  try {
    entries = fs.readdirSync(dir, { encoding: 'buffer' });
  } catch {
    return [];
  }
  return entries
    .filter((entry) => entry.length > name.length && entry.subarray(0, name.length).equals(name) &&
      kTemporarySuffix.test(entry.toString('latin1', name.length)))
    .map((entry) => Buffer.concat([dir, Buffer.from('/'), entry]));
}

class CommandWatch {
  #controller = new AbortController();
  #stream;
  #delayMs;
  #outputs = []; // { target, before: the names its temporary files had before it was written }
  #directories = [];
  #onInterrupt = () => this.#interrupt();

  // stream: where bars are drawn when it is a terminal; delayMs: how long a call runs before its bar
  // appears.
  constructor(stream, delayMs) {
    this.#stream = stream;
    this.#delayMs = delayMs;
    this.isOutputStarted = false; // part of the output has gone to standard output
  }

  get signal() {
    return this.#controller.signal;
  }

  // From now until stop(), Ctrl-C is the watch's.
  start() {
    process.on('SIGINT', this.#onInterrupt);
  }

  stop() {
    process.off('SIGINT', this.#onInterrupt);
  }

  // A bar for one call: update(progress) and clear().
  bar(label, phaseOf) {
    return new ProgressBar(this.#stream.isTTY ? this.#stream : null, label, this.#delayMs, phaseOf);
  }

  // target is about to be written through a temporary file beside it (unnamed where the file system
  // has such files, which end with the process anyway).
  guardOutput(target) {
    this.#outputs.push({ target, before: new Set(temporariesOf(target).map((p) => p.toString('latin1'))) });
  }

  // dir is the command's own, removed whole should the process end at once.
  guardDirectory(dir) {
    this.#directories.push(dir);
  }

  #interrupt() {
    if (!this.signal.aborted) return this.#controller.abort();
    this.#removeLeftovers();
    process.stderr.write(this.isOutputStarted ? 'vorlix: interrupted\n' : 'vorlix: interrupted; nothing was written\n');
    // Dying of the signal itself is at once: exiting would first wait for the pool's threads.
    this.stop();
    process.kill(process.pid, 'SIGINT');
  }

  #removeLeftovers() {
    for (const { target, before } of this.#outputs) {
      for (const temporary of temporariesOf(target)) {
        if (!before.has(temporary.toString('latin1'))) fs.rmSync(temporary, { force: true });
      }
    }
    for (const dir of this.#directories) fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { CommandWatch };
