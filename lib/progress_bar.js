'use strict';
// The command-line tool's progress bar: one line on a terminal, shown once the call has run for a
// while and redrawn in place four times a second from then on, from the call's latest { done,
// total } report, so that it moves (its clock at least) also through a pass that reports nothing,
// such as the suffix sort of the old file; wiped at the call's end.

const kMaxBarWidth = 40;
const kRedrawMs = 250;

class ProgressBar {
  // stream: the terminal to draw on, or null to draw nothing; delayMs: how long the call runs
  // before the bar appears; phaseOf(progress): a word for what the call is doing, or '', given the
  // latest report (null before the first).
  constructor(stream, label, delayMs, phaseOf = () => '') {
    this.stream = stream;
    this.label = label;
    this.delayMs = delayMs;
    this.phaseOf = phaseOf;
    this.start = Date.now();
    this.progress = null;
    this.isShown = false;
    this.timer = null;
    if (!stream) return;
    this.timer = setTimeout(() => this.show(), delayMs);
    this.timer.unref();
  }

  show() {
    clearTimeout(this.timer);
    this.isShown = true;
    this.timer = setInterval(() => this.draw(), kRedrawMs);
    this.timer.unref();
    this.draw();
  }

  update(progress) {
    this.progress = progress;
    if (this.isShown) this.draw();
    else if (this.stream && Date.now() - this.start >= this.delayMs) this.show();
  }

  draw() {
    const { done, total } = this.progress ?? { done: 0, total: 0 };
    const fraction = total > 0 ? done / total : 0;
    const phase = this.phaseOf(this.progress);
    const label = phase ? `${this.label} ${phase}` : this.label;
    const width = Math.max(10, Math.min(kMaxBarWidth, (this.stream.columns || 80) - label.length - 20));
    const filled = Math.round(fraction * width);
    const bar = `${'#'.repeat(filled)}${'-'.repeat(width - filled)}`;
    const percent = `${Math.floor(fraction * 100)}%`.padStart(4);
    const seconds = ((Date.now() - this.start) / 1000).toFixed(1);
    this.stream.write(`\r${label} [${bar}] ${percent} ${seconds} s\x1b[K`);
  }

  clear() {
    clearTimeout(this.timer);
    clearInterval(this.timer);
    if (this.isShown) this.stream.write('\r\x1b[K');
    this.isShown = false;
  }
}

module.exports = { ProgressBar };
