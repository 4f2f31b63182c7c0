// The History tab: the bid journal's chart of the last 24 hours, the share of
// each rejection reason today and a table of every order judged, filtered,
// searched, paged and exported by the program.

import { make } from './dom.js';
import { fullTime, journalTime, money, twoDigits } from './format.js';

// The checks' codes as the writer reads them.
export const reasonNames = {
  deadline: 'Deadline too short',
  pages: 'Pages out of range',
  subject: 'Subject not chosen',
  type: 'Paper type not chosen',
  work_type: 'Work type not chosen',
  cpp: 'Price per page too low',
  words: 'Blacklisted word',
  client: 'Blacklisted client',
};

const withoutMark = (text) => String(text ?? '').replace(/^!!!\s*/, '');

// Why a held order was not bid on, from its journal row.
function heldReason(row) {
  switch (row.error) {
    case 'watch-only': return `Watch only: would have bid ${money(row.price)}`;
    case 'held by the hourly bid limit': return 'Hourly bid limit reached';
    case 'held by the daily bid limit': return 'Daily bid limit reached';
    case 'held outside the active hours': return 'Outside the active hours';
    default: return String(row.error ?? '');
  }
}

// What the Decision column says: the decision and its reason.
function decisionText(row) {
  const reasons = Array.isArray(row.rejections) ? row.rejections.map((rejection) => withoutMark(rejection.text)) : [];
  switch (row.decision) {
    case 'bid': return { word: 'Bid', reason: '' };
    case 'rejected': return { word: 'Rejected', reason: reasons.join('; ') };
    case 'refused': return { word: 'Refused', reason: row.reply ?? '' };
    case 'failed': return { word: 'Failed', reason: row.error ?? '' };
    case 'held': return { word: 'Held', reason: heldReason(row) };
    case 'listed': return { word: 'Listed', reason: 'listed at START, not judged' };
    case 'unreadable': return { word: 'Unreadable', reason: `not judged: ${row.error ?? 'the order could not be read'}` };
    default: return { word: String(row.decision ?? ''), reason: '' };
  }
}

// Everything the journal keeps of one order, and what each check compared.
function journalDetails(row) {
  const list = make('dl', { className: 'order-details' });
  const add = (term, value, kind = '') => {
    if (value === undefined || value === null || value === '') return;
    list.append(make('dt', { textContent: term }), make('dd', { textContent: String(value), ...(kind && { className: kind }) }));
  };
  const { word, reason } = decisionText(row);
  add('Decision', reason ? `${word}: ${reason}` : word);
  for (const rejection of Array.isArray(row.rejections) ? row.rejections : []) {
    add(reasonNames[rejection.code] ?? rejection.code, rejection.compared ?? withoutMark(rejection.text), 'compared');
  }
  add('Title', row.title);
  add('Order', row.order_id);
  add('Listed', fullTime(row.listed_at));
  add('Account', row.account);
  add('Subject', row.subject);
  add('Paper type', row.type);
  add('Work type', row.work_type);
  add('Pages', row.pages);
  add('Price per page', money(row.cpp));
  add('Writer price', money(row.writer_price));
  add('Deadline', typeof row.deadline_hours === 'number' ? `${Math.round(row.deadline_hours * 100) / 100} hours left` : '');
  add('Client', row.client_id);
  if (row.decision !== 'held') add('Bid', money(row.price));
  add('Cover message', row.message, 'long');
  add('Marketplace reply', row.reply, 'long');
  add('Reaction', typeof row.reaction_us === 'number' ? `${(row.reaction_us / 1000).toFixed(1)} ms from the order list to the bid` : '');
  if (row.decision === 'unreadable' && row.received !== null && row.received !== undefined) add('As received', JSON.stringify(row.received), 'long');
  return list;
}

const svgNamespace = 'http://www.w3.org/2000/svg';
function svg(name, attributes, text) {
  const element = document.createElementNS(svgNamespace, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  if (text !== undefined) element.textContent = text;
  return element;
}

const pageSize = 20;

export class History {
  constructor(view, call) {
    Object.assign(this, { view, call });
    const el = view.el;
    this.el = el;
    // What the table shows: the program's query record.
    this.query = { limit: pageSize, offset: 0, decision: 'all', text: '' };
    // The rows opened to show their details, by journal row id: a table that
    // is drawn again (a new order, a new page) keeps them open.
    this.openRows = new Set();

    view.onTabShown('history', () => this.load());
    for (const button of view.journalFilters) {
      button.addEventListener('click', () => {
        for (const other of view.journalFilters) other.setAttribute('aria-pressed', String(other === button));
        this.query.decision = button.dataset.decision;
        this.query.offset = 0;
        this.loadTable();
      });
    }
    let searchTimer = 0;
    el.journalSearch.addEventListener('input', () => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => {
        this.query.text = el.journalSearch.value;
        this.query.offset = 0;
        this.loadTable();
      }, 250);
    });
    el.journalNewer.addEventListener('click', () => {
      this.query.offset = Math.max(0, this.query.offset - pageSize);
      this.loadTable();
    });
    el.journalOlder.addEventListener('click', () => {
      this.query.offset += pageSize;
      this.loadTable();
    });
    el.journalExport.addEventListener('click', () => this.export());
  }

  // Runs a journal operation; a refusal is shown above the tab's content,
  // where the writer looks for the journal.
  async journalCall(name, ...args) {
    try {
      const result = await this.call(name, ...args);
      this.showError('');
      return result;
    } catch (error) {
      this.showError(error.message);
      return undefined;
    }
  }

  showError(text) {
    this.el.journalError.textContent = text;
    this.el.journalError.hidden = text === '';
  }

  async load({ table = true } = {}) {
    const [hours, counts] = await Promise.all([this.journalCall('get_journal_hours'), this.journalCall('get_rejection_counts', { days: 1 })]);
    if (Array.isArray(hours)) this.drawChart(hours);
    if (counts && Array.isArray(counts.reasons)) this.showWhyNot(counts);
    if (table) await this.loadTable();
  }

  // The journal has changed: a tab in view shows it, its table only while it
  // shows the newest orders, which a writer paging back is not reading.
  refreshIfShown() {
    if (this.view.shown('history')) this.load({ table: this.query.offset === 0 });
  }

  async loadTable() {
    const page = await this.journalCall('get_journal', { ...this.query });
    if (!page) return;
    this.showRows(page.rows);
    const el = this.el;
    el.journalEmpty.hidden = page.rows.length > 0;
    el.journalNewer.disabled = this.query.offset === 0;
    el.journalOlder.disabled = !page.more;
    el.journalPage.textContent = `Page ${Math.floor(this.query.offset / pageSize) + 1}`;
  }

  // Draws a page of rows, the opened ones with their details.
  showRows(rows) {
    const orders = rows.map((row) => this.orderRow(row));
    this.el.journalRows.replaceChildren(...orders);
    for (const tr of orders) {
      if (this.openRows.has(tr.dataset.rowId)) this.setRowOpen(tr, true);
    }
  }

  orderRow(row) {
    const tr = make('tr', {
      className: 'order', tabIndex: 0,
      dataset: { decision: row.decision, orderId: String(row.order_id ?? ''), rowId: String(row.id ?? '') },
      attributes: { 'aria-expanded': 'false' },
    });
    tr.journalRow = row;
    const { word, reason } = decisionText(row);
    // The title wraps over two lines at most; the row's details hold it whole.
    const title = make('td', { title: `${row.title ?? ''} (order ${row.order_id ?? ''})` },
      make('span', { className: 'title-text', textContent: String(row.title ?? '') }));
    const decision = make('td', {}, make('span', { className: 'decision', textContent: word }));
    if (reason) {
      decision.append(make('span', { className: 'reason', textContent: reason }));
      decision.title = reason;
    }
    const cell = (text) => make('td', { textContent: text });
    tr.append(cell(journalTime(row.listed_at)), title, cell(String(row.pages ?? '')), cell(money(row.cpp)), cell(money(row.price)), decision);
    // Only the order's own row opens and closes; a click in its details is for reading them.
    const toggle = () => this.setRowOpen(tr, tr.getAttribute('aria-expanded') !== 'true');
    tr.addEventListener('click', toggle);
    tr.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      event.preventDefault();
      toggle();
    });
    return tr;
  }

  setRowOpen(tr, open) {
    const id = tr.dataset.rowId;
    tr.setAttribute('aria-expanded', String(open));
    tr.details?.remove();
    tr.details = null;
    if (open) {
      this.openRows.add(id);
      tr.details = make('tr', { className: 'details', dataset: { detailsOf: id } }, make('td', { colSpan: 6 }, journalDetails(tr.journalRow)));
      tr.after(tr.details);
    } else {
      this.openRows.delete(id);
    }
  }

  // One pair of bars per hour, bids beside rejections, on one scale; the
  // hours are labelled every six hours with their local time.
  drawChart(hours) {
    const [width, height, axis] = [300, 96, 14];
    const top = height - axis;
    const most = Math.max(1, ...hours.flatMap((hour) => [hour.bid, hour.rejected]));
    const slot = width / hours.length;
    const bar = (slot - 2) / 2;
    const parts = [svg('line', { x1: 0, y1: top + 0.5, x2: width, y2: top + 0.5, class: 'axis' })];
    hours.forEach((hour, index) => {
      const start = new Date(hour.start);
      const label = `${twoDigits(start.getHours())}:00`;
      const group = svg('g', { class: 'hour', 'data-hour': label });
      group.append(svg('title', {}, `${label}: ${hour.bid} bids, ${hour.rejected} rejections`));
      for (const [kind, offset] of [['bid', 0], ['rejected', bar]]) {
        const tall = (hour[kind] / most) * (top - 2);
        group.append(svg('rect', {
          class: kind, x: (index * slot + 1 + offset).toFixed(2), y: (top - tall).toFixed(2),
          width: bar.toFixed(2), height: tall.toFixed(2), 'data-count': hour[kind],
        }));
      }
      parts.push(group);
      if (index % 6 === 0) parts.push(svg('text', { x: (index * slot + 1).toFixed(2), y: height - 2, class: 'tick' }, label));
    });
    this.el.journalChart.dataset.most = String(most);
    this.el.journalChart.replaceChildren(...parts);
  }

  showWhyNot(counts) {
    const rejected = counts.rejected;
    this.el.whyNot.replaceChildren(...counts.reasons.map(({ code, count }) => {
      const share = rejected > 0 ? Math.round((count / rejected) * 100) : 0;
      const fill = make('span');
      fill.style.width = `${share}%`;
      return make('li', { dataset: { code }, title: `${count} of ${rejected} orders turned away today` },
        make('span', { className: 'why-name', textContent: reasonNames[code] ?? code }),
        make('span', { className: 'why-bar' }, fill),
        make('span', { className: 'why-share', textContent: `${share}%` }));
    }));
    this.el.whyNotEmpty.hidden = counts.reasons.length > 0;
  }

  async export() {
    const days = this.el.exportRange.value;
    const note = this.el.journalExportNote;
    note.textContent = 'Exporting...';
    note.dataset.kind = 'info';
    const path = await this.journalCall('export_journal', days === '' ? {} : { days: Number(days) });
    note.textContent = typeof path === 'string' ? `Saved as ${path}` : 'The export failed.';
    note.dataset.kind = typeof path === 'string' ? 'ok' : 'error';
  }
}
