// The console. Text arrives in pieces (a line's text, then its line break),
// so the last line stays open and is classified again as it grows. Each line
// carries the local time it began at in data-time, which the style sheet
// shows before it, so that the line's text stays exactly what was written.

import { make } from './dom.js';
import { clockTime } from './format.js';

const maxLines = 4000;

function classify(line) {
  const text = line.textContent;
  line.className = 'line';
  if (text.startsWith('!!!')) line.classList.add('rejected');
  else if (text.includes('Bid placed successfully')) line.classList.add('placed');
  else if (/^\d+\. /.test(text) || text === 'The bot is being initiated.') line.classList.add('step');
  else if (text.startsWith('Bot is') || text.startsWith('Total bids placed')) line.classList.add('status');
}

export class ConsoleLines {
  constructor({ console: box, jumpToEnd, clearConsole }) {
    Object.assign(this, { box, jumpToEnd });
    this.openLine = null;
    // The view follows the newest line unless the writer scrolled up.
    this.followEnd = true;
    box.addEventListener('scroll', () => {
      this.followEnd = this.atEnd();
      if (this.followEnd) jumpToEnd.hidden = true;
    });
    jumpToEnd.addEventListener('click', () => {
      box.scrollTop = box.scrollHeight;
      this.followEnd = true;
      jumpToEnd.hidden = true;
    });
    clearConsole.addEventListener('click', () => {
      box.replaceChildren();
      this.openLine = null;
      this.followEnd = true;
      jumpToEnd.hidden = true;
    });
  }

  atEnd() {
    return this.box.scrollHeight - this.box.scrollTop - this.box.clientHeight < 8;
  }

  append(text) {
    if (typeof text !== 'string') text = String(text);
    const atEnd = this.atEnd();
    const pieces = text.split('\n');
    pieces.forEach((piece, index) => {
      if (index > 0) this.openLine = null; // a line break closes the open line
      if (piece === '' && index === pieces.length - 1) return;
      if (!this.openLine) {
        this.openLine = make('div', { dataset: { time: clockTime(new Date()) } });
        this.box.append(this.openLine);
      }
      this.openLine.textContent += piece;
      classify(this.openLine);
    });
    while (this.box.childElementCount > maxLines) this.box.firstElementChild.remove();
    if (this.followEnd || atEnd) {
      this.box.scrollTop = this.box.scrollHeight;
    } else {
      this.jumpToEnd.hidden = false;
    }
  }
}
