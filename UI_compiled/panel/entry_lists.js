// The settings the writer keeps as lists of entries, one added or removed at
// a time: the cover messages and the windows of the active hours. Each list
// keeps its own rows, so reading it looks nothing up.

import { make, removeButton } from './dom.js';
import { coverMessages, weekDays } from './settings.js';

// The cover messages, one box each. `count` shows how many there are;
// `removed` runs after the writer removes one.
export class MessageList {
  constructor(list, count, removed) {
    this.list = list;
    this.count = count;
    this.removed = removed;
    this.boxes = [];
    list.addEventListener('input', () => this.updateCount());
  }

  add(text = '', focus = false) {
    const box = make('textarea', { rows: 2, value: text, attributes: { 'aria-label': 'Cover message' } });
    const item = make('li', {}, box);
    item.append(removeButton(item, () => {
      this.boxes = this.boxes.filter((other) => other !== box);
      this.updateCount();
      this.removed();
    }));
    this.list.append(item);
    this.boxes.push(box);
    this.updateCount();
    if (focus) box.focus();
  }

  // Every box's text, exactly as typed.
  values() {
    return this.boxes.map((box) => box.value);
  }

  setValues(texts) {
    this.list.replaceChildren();
    this.boxes = [];
    for (const text of texts) this.add(text);
  }

  // The first box, where a problem with the messages is mended.
  get first() {
    return this.boxes[0];
  }

  updateCount() {
    const count = coverMessages(this.values()).length;
    this.count.textContent = count === 1 ? '1 message' : `${count} messages`;
  }
}

// The windows of the active hours: the days each holds, and the local times
// it opens and closes. A close before the opening runs past midnight.
// `removed` runs after the writer removes one.
export class ActiveHoursList {
  constructor(list, removed) {
    this.list = list;
    this.removed = removed;
    this.rows = []; // {item, boxes, from, to}
  }

  add({ days, from, to }) {
    const boxes = weekDays.map((day) => make('input', { type: 'checkbox', value: day, checked: days.includes(day) }));
    const labels = boxes.map((box) => make('label', { className: 'check' }, box, ` ${box.value[0].toUpperCase()}${box.value.slice(1)}`));
    const time = (name, value) => make('input', { type: 'time', className: name, value, attributes: { 'aria-label': name === 'from' ? 'From' : 'To' } });
    const row = { item: make('li'), boxes, from: time('from', from), to: time('to', to) };
    row.item.append(make('span', { className: 'days' }, ...labels), row.from, ' to ', row.to, removeButton(row.item, () => {
      this.rows = this.rows.filter((other) => other !== row);
      this.removed();
    }));
    this.list.append(row.item);
    this.rows.push(row);
  }

  // The windows as the time fields show them, their days in the week's order.
  values() {
    return this.rows.map(({ boxes, from, to }) => ({
      days: boxes.filter((box) => box.checked).map((box) => box.value),
      from: from.value,
      to: to.value,
    }));
  }

  setValues(slots) {
    this.list.replaceChildren();
    this.rows = [];
    for (const slot of slots) this.add(slot);
  }

  // The field that shows the problem of window `index`: its opening time.
  opening(index) {
    return this.rows[index]?.from ?? null;
  }

  // The index of the window whose opening time is `element`, or -1.
  indexOf(element) {
    return this.rows.findIndex((row) => row.from === element);
  }
}
