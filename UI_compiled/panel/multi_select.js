// A searchable multi-select list, filled from a vocabulary map. The chosen
// values are kept apart from the entries, so options restored before the
// list arrives are still applied when it does.

import { make } from './dom.js';

export class MultiSelect {
  // `root`: the list's element, whose data-title names it and whose
  // data-empty-note says what choosing none means.
  constructor(root) {
    this.root = root;
    this.entries = []; // [display text, value]
    this.items = []; // the entries' rows and their checkboxes, in the same order
    this.boxes = [];
    this.chosen = new Set();
    this.emptyNote = root.dataset.emptyNote ?? 'none chosen';
    this.count = make('span', { className: 'multi-count' });
    this.search = make('input', {
      type: 'search', className: 'multi-search', placeholder: 'Search', spellcheck: false,
      attributes: { 'aria-label': `Search ${root.dataset.title.toLowerCase()}` },
    });
    const all = make('button', { type: 'button', className: 'small ghost multi-all', textContent: 'All' });
    const none = make('button', { type: 'button', className: 'small ghost multi-none', textContent: 'None' });
    this.list = make('ul', { className: 'multi-items', attributes: { role: 'listbox', 'aria-multiselectable': 'true' } });
    this.noMatch = make('p', { className: 'multi-no-match', textContent: 'No match', hidden: true, attributes: { role: 'status' } });
    this.note = null;
    root.replaceChildren(
      make('div', { className: 'multi-head' }, make('span', { className: 'multi-title', textContent: root.dataset.title }), this.count),
      make('div', { className: 'multi-tools' }, this.search, all, none),
      make('div', { className: 'multi-box' }, this.list, this.noMatch),
    );
    this.search.addEventListener('input', () => this.applyFilter());
    all.addEventListener('click', () => this.setVisible(true));
    none.addEventListener('click', () => this.setVisible(false));
    this.list.addEventListener('change', (event) => {
      const box = event.target;
      if (box.checked) this.chosen.add(box.value);
      else this.chosen.delete(box.value);
      this.changed();
    });
    this.updateCount();
  }

  // `map`: display text -> lower-case value, in the vocabulary's order.
  fill(map) {
    if (map === null || typeof map !== 'object') return;
    this.entries = Object.entries(map).filter(([, value]) => typeof value === 'string');
    this.boxes = this.entries.map(([, value]) => make('input', { type: 'checkbox', value, checked: this.chosen.has(value) }));
    this.items = this.entries.map(([text], index) =>
      make('li', { dataset: { search: text.toLowerCase() } }, make('label', {}, this.boxes[index], ` ${text}`)));
    this.list.replaceChildren(...this.items);
    this.applyFilter();
  }

  // The chosen values, in the vocabulary's order; values the vocabulary does
  // not hold (from an older saved record) are dropped.
  values() {
    if (this.entries.length === 0) return [...this.chosen];
    return this.entries.map(([, value]) => value).filter((value) => this.chosen.has(value));
  }

  setValues(values) {
    if (!Array.isArray(values)) return;
    this.chosen = new Set(values.filter((value) => typeof value === 'string'));
    for (const box of this.boxes) box.checked = this.chosen.has(box.value);
    this.updateCount();
  }

  // Chooses every entry of the vocabulary.
  chooseAll() {
    this.setValues(this.entries.map(([, value]) => value));
  }

  // Select all and none act on what the search shows.
  setVisible(checked) {
    this.items.forEach((item, index) => {
      if (item.hidden) return;
      const box = this.boxes[index];
      box.checked = checked;
      if (checked) this.chosen.add(box.value);
      else this.chosen.delete(box.value);
    });
    this.changed();
  }

  // A choice made here is an input of the list as a whole.
  changed() {
    this.updateCount();
    this.root.dispatchEvent(new Event('input', { bubbles: true }));
  }

  // Shows the entries that hold the search text; a search that none holds
  // says so, rather than leaving the box empty.
  applyFilter() {
    const needle = this.search.value.trim().toLowerCase();
    let shown = 0;
    for (const item of this.items) {
      item.hidden = needle !== '' && !item.dataset.search.includes(needle);
      if (!item.hidden) shown += 1;
    }
    this.noMatch.hidden = needle === '' || shown > 0;
  }

  updateCount() {
    const chosen = this.values().length;
    this.count.textContent = chosen === 0 ? this.emptyNote : `${chosen} of ${this.entries.length} chosen`;
    this.count.classList.toggle('none', chosen === 0);
  }

  // Marks the list with `text`, or clears its mark when `text` is empty.
  setProblem(text) {
    this.root.classList.toggle('invalid', Boolean(text));
    if (!text) {
      this.note?.remove();
      this.note = null;
      return;
    }
    this.note ??= make('p', { className: 'problem-note' });
    this.note.textContent = text;
    this.root.append(this.note);
  }

  get marked() {
    return this.root.classList.contains('invalid');
  }
}
