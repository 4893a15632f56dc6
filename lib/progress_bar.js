'use strict';
// The command-line tool's progress bar: one line on a terminal, redrawn in place from a call's
// { done, total } reports, shown only once the call has run for a while, and wiped at its end.

const kMaxBarWidth = 40;

class ProgressBar {
  // stream: the terminal to draw on, or null to draw nothing; delayMs: how long the call runs
  // before the bar appears.
  constructor(stream, label, delayMs) {
    this.stream = stream;
    this.label = label;
    this.delayMs = delayMs;
    this.start = Date.now();
    this.isShown = false;
  }

  update({ done, total }) {
    if (!this.stream) return;
    const elapsedMs = Date.now() - this.start;
    if (!this.isShown && elapsedMs < this.delayMs) return;
    this.isShown = true;
    const fraction = total > 0 ? done / total : 1;
    const width = Math.max(10, Math.min(kMaxBarWidth, (this.stream.columns || 80) - this.label.length - 20));
    const filled = Math.round(fraction * width);
    const bar = `${'#'.repeat(filled)}${'-'.repeat(width - filled)}`;
    const percent = `${Math.floor(fraction * 100)}%`.padStart(4);
    this.stream.write(`\r${this.label} [${bar}] ${percent} ${(elapsedMs / 1000).toFixed(1)} s\x1b[K`);
  }

  clear() {
    if (this.isShown) this.stream.write('\r\x1b[K');
    this.isShown = false;
  }
}

module.exports = { ProgressBar };
