// The control panel: fills its lists from the program, restores and saves the
// writer's options, keeps the saved proxies, builds the bot settings record
// for START (refusing to send one the bot could not use), and shows the
// console the program streams into it, the bot's state and its journal. Every page
// function the program calls is defined in the one expose() block at the end
// of this file.

import { call, expose, onClose } from './bridge.js';

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Small helpers

let toastTimer = 0;
function toast(text, kind = 'info') {
  const box = $('toast');
  box.textContent = text;
  box.dataset.kind = kind;
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, 4000);
}

// Runs an operation of the program; a refusal is shown, never thrown on, so
// that one failed call leaves the rest of the page working.
async function run(name, ...args) {
  try {
    return await call(name, ...args);
  } catch (error) {
    toast(`${name} failed: ${error.message}`, 'error');
    return undefined;
  }
}

// A number typed in a field, or NaN when the field is empty or not a number.
function numberIn(input) {
  const text = input.value.trim();
  return text === '' ? NaN : Number(text);
}

function setNumber(input, value) {
  if (typeof value === 'number' && Number.isFinite(value)) {
    input.value = String(value);
  }
}

function setText(input, value) {
  if (typeof value === 'string') {
    input.value = value;
  }
}

function setChecked(input, value) {
  if (typeof value === 'boolean') {
    input.checked = value;
  }
}

// ---------------------------------------------------------------------------
// Tabs

function showTab(name) {
  for (const tab of document.querySelectorAll('[role=tab]')) {
    tab.setAttribute('aria-selected', String(tab.dataset.tab === name));
  }
  for (const panel of document.querySelectorAll('.tab-panel')) {
    panel.hidden = panel.dataset.panel !== name;
  }
}

for (const tab of document.querySelectorAll('[role=tab]')) {
  tab.addEventListener('click', () => showTab(tab.dataset.tab));
}

// ---------------------------------------------------------------------------
// Searchable multi-select lists, filled from the vocabulary maps. The chosen
// values are kept apart from the entries, so options restored before the
// list arrives are still applied when it does.

class MultiSelect {
  constructor(root) {
    this.root = root;
    this.entries = []; // [display text, value]
    this.chosen = new Set();
    this.emptyNote = root.dataset.emptyNote ?? 'none chosen';
    root.innerHTML = `
      <div class="multi-head">
        <span class="multi-title"></span>
        <span class="multi-count"></span>
      </div>
      <div class="multi-tools">
        <input type="search" class="multi-search" placeholder="Search" spellcheck="false">
        <button type="button" class="small ghost multi-all">All</button>
        <button type="button" class="small ghost multi-none">None</button>
      </div>
      <div class="multi-box">
        <ul class="multi-items" role="listbox" aria-multiselectable="true"></ul>
        <p class="multi-no-match" role="status" hidden>No match</p>
      </div>`;
    root.querySelector('.multi-title').textContent = root.dataset.title;
    this.search = root.querySelector('.multi-search');
    this.search.setAttribute('aria-label', `Search ${root.dataset.title.toLowerCase()}`);
    this.list = root.querySelector('.multi-items');
    this.count = root.querySelector('.multi-count');
    this.noMatch = root.querySelector('.multi-no-match');
    this.search.addEventListener('input', () => this.applyFilter());
    root.querySelector('.multi-all').addEventListener('click', () => this.setVisible(true));
    root.querySelector('.multi-none').addEventListener('click', () => this.setVisible(false));
    this.list.addEventListener('change', (event) => {
      const box = event.target;
      if (box.checked) this.chosen.add(box.value);
      else this.chosen.delete(box.value);
      this.updateCount();
      this.root.dispatchEvent(new Event('input', { bubbles: true }));
    });
    this.updateCount();
  }

  // `map`: display text -> lower-case value, in the vocabulary's order.
  fill(map) {
    if (map === null || typeof map !== 'object') return;
    this.entries = Object.entries(map).filter(([, value]) => typeof value === 'string');
    this.list.replaceChildren(...this.entries.map(([text, value]) => {
      const item = document.createElement('li');
      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.value = value;
      box.checked = this.chosen.has(value);
      label.append(box, ` ${text}`);
      item.append(label);
      item.dataset.search = text.toLowerCase();
      return item;
    }));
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
    for (const box of this.list.querySelectorAll('input')) box.checked = this.chosen.has(box.value);
    this.updateCount();
  }

  // Select all and none act on what the search shows.
  setVisible(checked) {
    for (const item of this.list.children) {
      if (item.hidden) continue;
      const box = item.querySelector('input');
      box.checked = checked;
      if (checked) this.chosen.add(box.value);
      else this.chosen.delete(box.value);
    }
    this.updateCount();
    this.root.dispatchEvent(new Event('input', { bubbles: true }));
  }

  // Shows the entries that hold the search text; a search that none holds
  // says so, rather than leaving the box empty.
  applyFilter() {
    const needle = this.search.value.trim().toLowerCase();
    let shown = 0;
    for (const item of this.list.children) {
      item.hidden = needle !== '' && !item.dataset.search.includes(needle);
      if (!item.hidden) shown += 1;
    }
    this.noMatch.hidden = needle === '' || shown > 0;
  }

  updateCount() {
    const chosen = this.values().length;
    const total = this.entries.length;
    this.count.textContent = chosen === 0 ? this.emptyNote : `${chosen} of ${total} chosen`;
    this.count.classList.toggle('none', chosen === 0);
  }

  setProblem(text) {
    this.root.classList.toggle('invalid', Boolean(text));
    markTabs();
    let note = this.root.querySelector('.problem-note');
    if (!text) {
      note?.remove();
      return;
    }
    if (!note) {
      note = document.createElement('p');
      note.className = 'problem-note';
      this.root.append(note);
    }
    note.textContent = text;
  }
}

const lists = {
  subjects: new MultiSelect($('subjects')),
  types: new MultiSelect($('types')),
  work_types: new MultiSelect($('work-types')),
  levels: new MultiSelect($('levels')),
};

// ---------------------------------------------------------------------------
// Countries: a searchable text field over the country table's names.

const countries = new Map(); // name -> code
const countryNames = new Map(); // code -> name
let wantedCountryCode = '';

function fillCountries(table) {
  if (table === null || typeof table !== 'object') return;
  countries.clear();
  countryNames.clear();
  const options = [];
  for (const [name, code] of Object.entries(table)) {
    if (typeof code !== 'string') continue;
    countries.set(name, code);
    countryNames.set(code, name);
    const option = document.createElement('option');
    option.value = name;
    options.push(option);
  }
  $('country-list').replaceChildren(...options);
  if (wantedCountryCode) setCountryCode(wantedCountryCode);
  showCountryCode();
}

function countryCode() {
  return countries.get($('country').value.trim()) ?? '';
}

function setCountryCode(code) {
  if (typeof code !== 'string') return;
  wantedCountryCode = code;
  const name = countryNames.get(code);
  if (name) $('country').value = name;
  showCountryCode();
}

function showCountryCode() {
  $('country-code').textContent = countryCode();
}

$('country').addEventListener('input', () => {
  wantedCountryCode = countryCode();
  showCountryCode();
});

// ---------------------------------------------------------------------------
// Cover messages: one box per message; the record joins them with "#". A
// message keeps its text exactly, line feeds, tabs and spaces at its ends
// included: the bot sends it as the bid's cover letter.

// A Remove button for one entry of a list the writer edits: it takes `item`
// out, then runs `removed`, and the options count as changed.
function removeButton(item, removed = () => {}) {
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'small ghost';
  remove.textContent = 'Remove';
  remove.addEventListener('click', () => {
    item.remove();
    removed();
    noteChange();
  });
  return remove;
}

function addMessage(text = '', focus = false) {
  const item = document.createElement('li');
  const box = document.createElement('textarea');
  box.rows = 2;
  box.value = text;
  box.setAttribute('aria-label', 'Cover message');
  const remove = removeButton(item, updateMessageCount);
  item.append(box, remove);
  $('messages').append(item);
  updateMessageCount();
  if (focus) box.focus();
}

function messageBoxes() {
  return [...$('messages').querySelectorAll('textarea')];
}

function messages() {
  return messageBoxes().map((box) => box.value).filter((text) => text.trim() !== '');
}

// Restores the boxes from a saved `bid_message`, each piece as it was
// saved, so that the next START sends the very same text. Blank pieces are
// left out, as messages() leaves them out of what is saved.
function setMessages(joined) {
  if (typeof joined !== 'string') return;
  $('messages').replaceChildren();
  for (const piece of joined.split('#')) {
    if (piece.trim() !== '') addMessage(piece);
  }
  if (messageBoxes().length === 0) addMessage();
  updateMessageCount();
}

function updateMessageCount() {
  const count = messages().length;
  $('message-count').textContent = count === 1 ? '1 message' : `${count} messages`;
}

$('add-message').addEventListener('click', () => addMessage('', true));
$('messages').addEventListener('input', updateMessageCount);

// ---------------------------------------------------------------------------
// Protection: the bid caps, the active hours, watch-only and the judging of
// the orders listed at START. A key goes into the record only when it sets
// something, so a writer who uses none sends the very record as before.

const weekDays = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];

// One window of the active hours: its days, and the local times it opens
// and closes. A close before the opening runs past midnight.
function addActiveHours({ days = weekDays.slice(0, 5), from = '09:00', to = '17:00' } = {}) {
  const item = document.createElement('li');
  const dayBoxes = document.createElement('span');
  dayBoxes.className = 'days';
  for (const day of weekDays) {
    const label = document.createElement('label');
    label.className = 'check';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = day;
    box.checked = days.includes(day);
    label.append(box, ` ${day[0].toUpperCase()}${day.slice(1)}`);
    dayBoxes.append(label);
  }
  const time = (name, value) => {
    const input = document.createElement('input');
    input.type = 'time';
    input.className = name;
    input.setAttribute('aria-label', name === 'from' ? 'From' : 'To');
    // The time field has no 24:00; midnight at the end of the day shows as 00:00.
    input.value = value === '24:00' ? '00:00' : value;
    return input;
  };
  const remove = removeButton(item);
  item.append(dayBoxes, time('from', from), document.createTextNode(' to '), time('to', to), remove);
  $('active-hours').append(item);
}

function activeHours() {
  return [...$('active-hours').children].map((item) => {
    const from = item.querySelector('.from').value;
    const to = item.querySelector('.to').value;
    return {
      days: [...item.querySelectorAll('.days input:checked')].map((box) => box.value),
      from,
      // A window that closes at 00:00 closes at the end of its day.
      to: to === '00:00' ? '24:00' : to,
    };
  });
}

function protectionRecord() {
  const record = {};
  for (const [key, id] of [['max_bids_per_hour', 'max-bids-per-hour'], ['max_bids_per_day', 'max-bids-per-day']]) {
    const value = numberIn($(id));
    if (!Number.isNaN(value)) record[key] = value;
  }
  const hours = activeHours();
  if (hours.length > 0) record.active_hours = hours;
  if ($('watch-only').checked) record.watch_only = true;
  if ($('judge-listed-orders').checked) record.judge_listed_orders = true;
  return record;
}

// The protection's problems, as recordProblems reports them: what the bot
// would refuse at START.
function protectionProblems(record, add) {
  for (const [key, id] of [['max_bids_per_hour', 'max-bids-per-hour'], ['max_bids_per_day', 'max-bids-per-day']]) {
    if (key in record && !(Number.isInteger(record[key]) && record[key] >= 1)) {
      add('bidding', $(id), 'a whole number, 1 or more; empty for no limit');
    }
  }
  [...$('active-hours').children].forEach((item, index) => {
    const slot = (record.active_hours ?? [])[index];
    if (!slot) return;
    const from = item.querySelector('.from');
    if (slot.days.length === 0) add('bidding', from, 'choose at least one day');
    else if (slot.from === '' || slot.to === '') add('bidding', from, 'enter both times');
    else if (slot.from === slot.to) add('bidding', from, 'the window opens and closes at the same time');
  });
}

function restoreProtection(record) {
  $('max-bids-per-hour').value = '';
  $('max-bids-per-day').value = '';
  setNumber($('max-bids-per-hour'), record.max_bids_per_hour);
  setNumber($('max-bids-per-day'), record.max_bids_per_day);
  $('watch-only').checked = record.watch_only === true;
  $('judge-listed-orders').checked = record.judge_listed_orders === true;
  $('active-hours').replaceChildren();
  if (Array.isArray(record.active_hours)) {
    for (const slot of record.active_hours) {
      if (slot && typeof slot === 'object') {
        addActiveHours({
          days: Array.isArray(slot.days) ? slot.days : [],
          from: typeof slot.from === 'string' ? slot.from : '',
          to: typeof slot.to === 'string' ? slot.to : '',
        });
      }
    }
  }
}

$('add-active-hours').addEventListener('click', () => {
  addActiveHours();
  noteChange();
});

// A running bot keeps the record it was started with; a setting changed
// meanwhile is said to wait for the next START.
let startedRecord = null;

function showNextStartNote() {
  const running = botState !== 'idle' && botState !== 'failed';
  const changed = startedRecord !== null && JSON.stringify(settingsRecord()) !== startedRecord;
  $('next-start-note').hidden = !(running && changed);
}

// ---------------------------------------------------------------------------
// Pricing

function pricingMode() {
  return document.querySelector('input[name=pricing-mode]:checked')?.value ?? 'custom';
}

function showPricingLabel() {
  $('pricing-value-label').textContent = pricingMode() === 'custom' ? 'Price per page' : 'Percentage of the writer price';
}

for (const radio of document.querySelectorAll('input[name=pricing-mode]')) {
  radio.addEventListener('change', showPricingLabel);
}

// ---------------------------------------------------------------------------
// Account and proxy fields

$('show-password').addEventListener('click', () => {
  const field = $('password');
  const showing = field.type === 'text';
  field.type = showing ? 'password' : 'text';
  $('show-password').textContent = showing ? 'Show' : 'Hide';
  $('show-password').setAttribute('aria-pressed', String(!showing));
});

let wantedProxy = '';
function syncProxyChoice() {
  $('proxy-to-use').disabled = !$('use-proxy').checked;
}
$('use-proxy').addEventListener('change', syncProxyChoice);
$('proxy-to-use').addEventListener('change', () => { wantedProxy = $('proxy-to-use').value; });

function setProxyChoices(rows) {
  if (!Array.isArray(rows)) return;
  const select = $('proxy-to-use');
  const names = rows.filter((row) => Array.isArray(row) && typeof row[1] === 'string').map((row) => row[1]);
  const options = names.map((name) => new Option(name, name));
  options.unshift(new Option(names.length ? 'Choose a proxy' : 'No saved proxy', ''));
  select.replaceChildren(...options);
  select.value = names.includes(wantedProxy) ? wantedProxy : '';
}

// ---------------------------------------------------------------------------
// The saved proxies: the list, adding, deleting. Passwords are never shown.

function showProxyRows(rows) {
  if (!Array.isArray(rows)) return;
  const body = $('proxy-rows');
  body.replaceChildren(...rows.filter(Array.isArray).map((row) => {
    const [id, name, ip, httpPort, socksPort, username] = row;
    const tr = document.createElement('tr');
    const cells = [name, `${ip ?? ''}:${httpPort ?? ''}`, socksPort || '–', username];
    for (const value of cells) {
      const td = document.createElement('td');
      td.textContent = value == null ? '' : String(value);
      tr.append(td);
    }
    const td = document.createElement('td');
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'small ghost danger-text';
    remove.textContent = 'Delete';
    remove.setAttribute('aria-label', `Delete proxy ${name}`);
    remove.addEventListener('click', () => {
      remove.disabled = true;
      run('delete_proxy', id);
    });
    td.append(remove);
    tr.append(td);
    tr.dataset.proxyName = String(name);
    return tr;
  }));
  $('no-proxies').hidden = body.children.length > 0;
  body.closest('table').hidden = body.children.length === 0;
  $('proxy-count').textContent = body.children.length ? `(${body.children.length})` : '';
}

const proxyForm = $('proxy-form');

function proxyFormRecord() {
  const record = {};
  for (const key of ['name', 'proxy', 'httpPort', 'socksPort', 'usename', 'password']) {
    record[key] = proxyForm.elements[key].value.trim();
  }
  return record;
}

function portProblem(text) {
  return /^\d{1,5}$/.test(text) && Number(text) >= 1 && Number(text) <= 65535 ? '' : 'a port is a number from 1 to 65535';
}

function proxyFormProblems(record) {
  const problems = [];
  const need = { name: 'a name', proxy: 'an IP address', httpPort: 'an HTTP port', usename: 'a user name', password: 'a password' };
  for (const [key, what] of Object.entries(need)) {
    if (record[key] === '') problems.push([key, `enter ${what}`]);
  }
  if (record.httpPort !== '' && portProblem(record.httpPort)) problems.push(['httpPort', portProblem(record.httpPort)]);
  if (record.socksPort !== '' && portProblem(record.socksPort)) problems.push(['socksPort', portProblem(record.socksPort)]);
  if (record.proxy !== '' && /\s/.test(record.proxy)) problems.push(['proxy', 'an address has no spaces']);
  return problems;
}

proxyForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  const record = proxyFormRecord();
  for (const input of proxyForm.querySelectorAll('input')) clearProblem(input);
  const problems = proxyFormProblems(record);
  const note = $('proxy-form-note');
  if (problems.length) {
    for (const [key, text] of problems) markProblem(proxyForm.elements[key], text);
    proxyForm.elements[problems[0][0]].focus();
    note.textContent = '';
    return;
  }
  const before = await run('get_all_saved_proxies');
  await run('save_proxy_settings', record);
  const after = await run('get_all_saved_proxies');
  if (!Array.isArray(after)) return;
  showProxyRows(after);
  setProxyChoices(after);
  const known = (rows) => Array.isArray(rows) && rows.some((row) => Array.isArray(row) && row[1] === record.name);
  if (known(after) && !known(before)) {
    proxyForm.reset();
    note.textContent = `Proxy ${record.name} saved.`;
    note.dataset.kind = 'ok';
  } else {
    // The store refuses a name or address it holds already, with a console line.
    note.textContent = 'Not saved: see the console.';
    note.dataset.kind = 'error';
  }
});

// ---------------------------------------------------------------------------
// Problems pointed out on the page

function markProblem(input, text) {
  input.setAttribute('aria-invalid', 'true');
  const field = input.closest('.field') ?? input.parentElement;
  let note = field.querySelector(':scope > .problem-note');
  if (!note) {
    note = document.createElement('span');
    note.className = 'problem-note';
    field.append(note);
  }
  note.textContent = text;
  markTabs();
}

function clearProblem(input) {
  input.removeAttribute('aria-invalid');
  input.classList.remove('invalid');
  const field = input.closest('.field') ?? input.parentElement;
  field.querySelector(':scope > .problem-note')?.remove();
  markTabs();
}

function clearAllProblems() {
  for (const input of document.querySelectorAll('.settings [aria-invalid]')) clearProblem(input);
  for (const list of Object.values(lists)) list.setProblem('');
  $('problems').hidden = true;
}

// The fields START refused that are still marked; the proxy form's own
// problems are not START's.
function refusedFields() {
  return [...document.querySelectorAll('.settings [aria-invalid="true"], .settings .multi.invalid')]
    .filter((field) => !field.closest('#proxy-form'));
}

// A refused field's problem goes once the writer changes that field, and so
// does every other that the change put right (a minimum lowered below the
// marked maximum); nothing new is marked before the next START, which judges
// the whole record again. A list counts as changed when an entry is chosen
// or cleared, not when its search is typed in.
function clearProblemAt(target) {
  const list = Object.values(lists).find((entry) => entry.root === target);
  if (list) list.setProblem('');
  else {
    const refused = target.closest('[aria-invalid]');
    if (refused) clearProblem(refused);
  }
  const marked = refusedFields();
  if (marked.length === 0) {
    showProblemBanner();
    return;
  }
  const still = new Set(recordProblems(settingsRecord()).map(({ target: field }) => (field instanceof MultiSelect ? field.root : field)));
  for (const field of marked) {
    if (still.has(field)) continue;
    const markedList = Object.values(lists).find((entry) => entry.root === field);
    if (markedList) markedList.setProblem('');
    else clearProblem(field);
  }
  showProblemBanner();
}

// The banner over the tabs counts the refused fields still marked, and goes
// with the last of them.
function showProblemBanner() {
  const count = refusedFields().length;
  const box = $('problems');
  const words = ['one field needs', 'two fields need', 'three fields need'][count - 1] ?? `${count} fields need`;
  box.textContent = count === 0 ? '' : `START was not sent: ${words} attention.`;
  box.hidden = count === 0;
}

// Every tab whose panel holds a refused field carries a mark, so that a
// problem out of sight is not out of mind.
function markTabs() {
  for (const tab of document.querySelectorAll('[role=tab]')) {
    const panel = document.querySelector(`.tab-panel[data-panel="${tab.dataset.tab}"]`);
    const refused = panel.querySelector('[aria-invalid="true"], .invalid') !== null;
    tab.querySelector('.tab-mark').hidden = !refused;
    if (refused) tab.title = 'A field here needs attention';
    else tab.removeAttribute('title');
  }
}

// ---------------------------------------------------------------------------
// Notifications: which events tell the writer, and how. The record goes to
// the bot under "notifications" ("sound" and "volume" stay in this page);
// the program posts to the webhook and shows the desktop notifications.

const notifyEvents = [
  ['bid_placed', 'notify-bid-placed'],
  ['bid_refused', 'notify-bid-refused'],
  ['bot_stopped', 'notify-bot-stopped'],
  ['program_ending', 'notify-program-ending'],
  ['outage_began', 'notify-outage-began'],
  ['outage_ended', 'notify-outage-ended'],
];

function notificationsRecord() {
  return {
    events: notifyEvents.filter(([, id]) => $(id).checked).map(([name]) => name),
    desktop: $('notify-desktop').checked,
    webhook_url: $('notify-webhook-url').value.trim(),
    sound: $('notify-sound').checked,
    volume: Number($('notify-volume').value) / 100,
  };
}

function restoreNotifications(record) {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return;
  if (Array.isArray(record.events)) {
    for (const [name, id] of notifyEvents) $(id).checked = record.events.includes(name);
  }
  setChecked($('notify-desktop'), record.desktop);
  setText($('notify-webhook-url'), record.webhook_url);
  setChecked($('notify-sound'), record.sound);
  if (typeof record.volume === 'number' && Number.isFinite(record.volume)) {
    $('notify-volume').value = String(Math.round(Math.max(0, Math.min(1, record.volume)) * 100));
    showVolume();
  }
}

// Why the webhook URL cannot be used, or '' when it can (an empty one is no webhook).
function webhookProblem(url) {
  if (url === '') return '';
  try {
    const parsed = new URL(url);
    if ((parsed.protocol === 'http:' || parsed.protocol === 'https:') && parsed.hostname !== '') return '';
  } catch {
    // Not a URL at all: the same answer as one of another scheme.
  }
  return 'an http:// or https:// URL, or nothing';
}

// Marks a webhook URL that cannot be used; true when it can.
function checkWebhook() {
  const input = $('notify-webhook-url');
  const problem = webhookProblem(input.value.trim());
  if (problem === '') return true;
  showTab('bidding');
  markProblem(input, problem);
  input.focus();
  return false;
}

$('notify-test').addEventListener('click', () => {
  if (!checkWebhook()) return;
  if ($('notify-sound').checked) playBidSound();
  showTestResult([{ ok: true, text: 'Sending the test...' }], 'info');
  run('send_test_notification', notificationsRecord());
});

// How the last test went, one line per channel, beside its button: green
// when every channel took it, red when one did not.
function showTestResult(outcomes, kind) {
  if (!Array.isArray(outcomes)) return;
  const note = $('notify-test-result');
  note.textContent = outcomes.map((outcome) => String(outcome?.text ?? '')).join('\n');
  note.dataset.kind = kind ?? (outcomes.every((outcome) => outcome?.ok === true) ? 'ok' : 'error');
}

function showVolume() {
  $('notify-volume-value').textContent = `${$('notify-volume').value}%`;
}
$('notify-volume').addEventListener('input', showVolume);

// The bid sound: two short rising tones made here with Web Audio, nothing
// fetched. The context starts at the writer's first click, as the browser
// lets sound begin only after one. Every sound started counts in
// data-bid-sounds on the page's body.
let audio = null;
function audioContext() {
  audio ??= new AudioContext();
  return audio;
}
document.addEventListener('pointerdown', () => { audioContext().resume(); }, { once: true });

function playBidSound() {
  const volume = Number($('notify-volume').value) / 100;
  if (volume <= 0) return;
  const context = audioContext();
  const start = context.currentTime;
  const gain = context.createGain();
  gain.gain.setValueAtTime(0.0001, start);
  gain.gain.exponentialRampToValueAtTime(volume * 0.5, start + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.35);
  gain.connect(context.destination);
  for (const [frequency, offset] of [[880, 0], [1320, 0.12]]) {
    const tone = context.createOscillator();
    tone.type = 'sine';
    tone.frequency.value = frequency;
    tone.connect(gain);
    tone.start(start + offset);
    tone.stop(start + offset + 0.2);
  }
  document.body.dataset.bidSounds = String(Number(document.body.dataset.bidSounds ?? 0) + 1);
}

// The bids placed as the bot's state last told them; a rise within one run
// is a bid, and a new run starts again from its own count.
let bidsSeen = null;
function noteBids(state, bids) {
  if (typeof bids !== 'number' || !Number.isFinite(bids)) return;
  // The bid that fills a cap arrives with the cap's state.
  const newBid = bidsSeen !== null && bids > bidsSeen && polling.includes(state);
  bidsSeen = state === 'idle' ? null : bids;
  if (newBid && $('notify-sound').checked && notificationsRecord().events.includes('bid_placed')) playBidSound();
}

// ---------------------------------------------------------------------------
// The bot settings record

function lines(text) {
  return text.split('\n').map((line) => line.trim()).filter((line) => line !== '');
}

// Whole numbers go as numbers, since the marketplace's client ids are
// numbers and the bot compares them exactly; anything else stays text.
function clientIds(text) {
  return text.split(/[\s,;]+/).filter((piece) => piece !== '').map((piece) => (/^\d{1,15}$/.test(piece) ? Number(piece) : piece));
}

function settingsRecord() {
  return {
    email: $('email').value.trim(),
    password: $('password').value,
    phone_digits: $('phone-digits').value.trim(),
    log_via_email: $('log-via-email').checked,
    manual_login: $('manual-login').checked,
    use_proxy: $('use-proxy').checked,
    proxy_to_use: $('proxy-to-use').value,
    always_assert: $('always-assert').checked,
    proxy_location: countryCode(),
    lauch_browser: $('lauch-browser').checked,
    maintain_browser: $('maintain-browser').checked,
    refresh_rate: numberIn($('refresh-rate')),
    adjust_refresh_rate: $('adjust-refresh-rate').checked,
    bid_message: messages().join('#'),
    min_deadline: numberIn($('min-deadline')),
    min_pages: numberIn($('min-pages')),
    max_pages: numberIn($('max-pages')),
    subjects: lists.subjects.values(),
    types: lists.types.values(),
    work_types: lists.work_types.values(),
    levels: lists.levels.values(),
    min_cpp: numberIn($('min-cpp')),
    blacklisted_words: lines($('blacklisted-words').value),
    blacklisted_clients: clientIds($('blacklisted-clients').value),
    pricing: { mode: pricingMode(), value: numberIn($('pricing-value')) },
    notifications: notificationsRecord(),
    ...protectionRecord(),
  };
}

// Every reason the record would not give a working bot, each with the
// field to show it on and the tab that holds the field.
function recordProblems(record) {
  const problems = [];
  const add = (tab, target, text) => problems.push({ tab, target, text });
  const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

  if (record.email === '') add('account', $('email'), 'enter the account e-mail');
  else if (!/^[^\s@]+@[^\s@]+$/.test(record.email)) add('account', $('email'), 'this is not an e-mail address');
  if (!record.manual_login && !record.log_via_email && record.password === '') {
    add('account', $('password'), 'enter the password, or choose another way to log in');
  }
  if (record.phone_digits !== '' && !/^\d+$/.test(record.phone_digits)) add('account', $('phone-digits'), 'digits only');
  if (record.use_proxy && record.proxy_to_use === '') add('account', $('proxy-to-use'), 'choose a saved proxy');
  if ((record.use_proxy || record.always_assert) && record.proxy_location === '') {
    add('account', $('country'), 'choose a country from the list');
  }

  for (const [key, what] of [['subjects', 'subject'], ['types', 'paper type'], ['work_types', 'work type']]) {
    if (record[key].length === 0) add('criteria', lists[key], `choose at least one ${what}: with none, every order is turned down`);
  }
  if (!isNumber(record.min_deadline) || record.min_deadline < 0) add('criteria', $('min-deadline'), 'hours, 0 or more');
  const pagesOk = (value) => isNumber(value) && value >= 0;
  if (!pagesOk(record.min_pages)) add('criteria', $('min-pages'), 'a page count, 0 or more');
  if (!pagesOk(record.max_pages)) add('criteria', $('max-pages'), 'a page count, 0 or more');
  if (pagesOk(record.min_pages) && pagesOk(record.max_pages) && record.min_pages > record.max_pages) {
    add('criteria', $('max-pages'), 'the maximum is below the minimum');
  }
  if (!isNumber(record.min_cpp) || record.min_cpp < 0) add('criteria', $('min-cpp'), 'a price, 0 or more');

  if (!isNumber(record.pricing.value) || record.pricing.value <= 0) add('bidding', $('pricing-value'), 'a number above 0');
  if (messages().length === 0) add('bidding', $('messages'), 'write at least one cover message');
  else if (messageBoxes().some((box) => box.value.includes('#'))) {
    add('bidding', $('messages'), 'a message cannot hold "#": it separates the messages');
  }
  if (!isNumber(record.refresh_rate) || record.refresh_rate <= 0) add('bidding', $('refresh-rate'), 'seconds, above 0');
  const webhook = webhookProblem(record.notifications.webhook_url);
  if (webhook !== '') add('bidding', $('notify-webhook-url'), webhook);
  protectionProblems(record, add);
  return problems;
}

function showProblems(problems) {
  clearAllProblems();
  if (problems.length === 0) return;
  for (const { target, text } of problems) {
    if (target instanceof MultiSelect) target.setProblem(text);
    else if (target === $('messages')) {
      target.classList.add('invalid');
      markProblem(target, text);
    } else markProblem(target, text);
  }
  showProblemBanner();
  showTab(problems[0].tab);
  const first = problems[0].target;
  const focusable = first instanceof MultiSelect ? first.search : first.matches('ol') ? first.querySelector('textarea') ?? $('add-message') : first;
  focusable?.focus();
  focusable?.scrollIntoView({ block: 'center' });
}

// ---------------------------------------------------------------------------
// Options: saving and restoring. The options record is the settings record
// itself, so what is restored is exactly what the next START would send.

let savedSnapshot = '';

// What Save options stores: the record without the account password, which
// is never written to disk in the clear; the writer types it after a restart.
function optionsRecord() {
  const record = settingsRecord();
  delete record.password;
  return record;
}

function noteChange() {
  $('save-options').classList.toggle('unsaved', JSON.stringify(optionsRecord()) !== savedSnapshot);
}

function restoreOptions(record) {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return;
  setText($('email'), record.email);
  setText($('password'), record.password);
  setText($('phone-digits'), record.phone_digits);
  setChecked($('log-via-email'), record.log_via_email);
  setChecked($('manual-login'), record.manual_login);
  setChecked($('use-proxy'), record.use_proxy);
  if (typeof record.proxy_to_use === 'string') {
    wantedProxy = record.proxy_to_use;
    const select = $('proxy-to-use');
    if ([...select.options].some((option) => option.value === wantedProxy)) select.value = wantedProxy;
  }
  setChecked($('always-assert'), record.always_assert);
  setCountryCode(record.proxy_location);
  setChecked($('lauch-browser'), record.lauch_browser);
  setChecked($('maintain-browser'), record.maintain_browser);
  setNumber($('refresh-rate'), record.refresh_rate);
  setChecked($('adjust-refresh-rate'), record.adjust_refresh_rate);
  setMessages(record.bid_message);
  setNumber($('min-deadline'), record.min_deadline);
  setNumber($('min-pages'), record.min_pages);
  setNumber($('max-pages'), record.max_pages);
  setNumber($('min-cpp'), record.min_cpp);
  for (const key of Object.keys(lists)) lists[key].setValues(record[key]);
  if (Array.isArray(record.blacklisted_words)) {
    $('blacklisted-words').value = record.blacklisted_words.filter((word) => typeof word === 'string').join('\n');
  }
  if (Array.isArray(record.blacklisted_clients)) {
    $('blacklisted-clients').value = record.blacklisted_clients.map(String).join(', ');
  }
  const pricing = record.pricing;
  if (pricing && typeof pricing === 'object') {
    const mode = pricing.mode === 'custom' ? 'custom' : 'percentage';
    document.querySelector(`input[name=pricing-mode][value=${mode}]`).checked = true;
    setNumber($('pricing-value'), pricing.value);
  }
  restoreNotifications(record.notifications);
  restoreProtection(record);
  syncProxyChoice();
  showPricingLabel();
  savedSnapshot = JSON.stringify(optionsRecord());
  noteChange();
}

// What a new writer starts from: every subject, paper and work type chosen,
// any level, and limits that turn down only the orders nobody wants.
function applyDefaults() {
  $('refresh-rate').value = '2';
  $('min-deadline').value = '12';
  $('min-pages').value = '1';
  $('max-pages').value = '40';
  $('min-cpp').value = '5';
  $('pricing-value').value = '12';
  addMessage();
  syncProxyChoice();
  showPricingLabel();
}

let defaultsChosen = false;
function chooseAllOnce(list) {
  // A list that arrives before any saved options starts fully chosen; saved
  // options restored later replace that choice.
  if (!defaultsChosen && list !== lists.levels) list.setValues(list.entries.map(([, value]) => value));
}

$('save-options').addEventListener('click', async () => {
  if (!checkWebhook()) return;
  const record = optionsRecord();
  // JSON has no NaN: an empty number field is left out rather than saved as null.
  for (const key of Object.keys(record)) if (Number.isNaN(record[key])) delete record[key];
  if (Number.isNaN(record.pricing.value)) delete record.pricing.value;
  const done = await run('save_selected_options', record);
  if (done !== undefined) {
    savedSnapshot = JSON.stringify(optionsRecord());
    noteChange();
    toast('Options saved', 'ok');
  }
});

// The settings' fields, which Save options keeps: not the proxy form's nor
// the History tab's.
const isOption = (target) => target.closest?.('.settings') && !target.closest('#proxy-form, [data-panel=history]');

document.addEventListener('input', (event) => {
  if (isOption(event.target)) {
    noteChange();
    clearProblemAt(event.target);
    showNextStartNote();
  }
});
document.addEventListener('change', (event) => {
  if (isOption(event.target)) {
    noteChange();
    showNextStartNote();
  }
});

// ---------------------------------------------------------------------------
// The bot's state, as the program last told it: the light in the action bar
// shows it, and START and STOP follow it.

const stateWords = {
  idle: 'Idle',
  launching: 'Starting the browser',
  logging_in: 'Logging in',
  bidding: 'Bidding',
  browse_only: 'Browse only',
  recovering: 'Logging in again',
  failed: 'Failed',
  stopping: 'Stopping',
  waiting_for_marketplace: 'Waiting for the marketplace',
  outside_hours: 'Outside the active hours',
  at_bid_limit: 'At the bid limit',
  watch_only: 'Watching only',
  backing_off: 'Backing off',
};

// The states whose detail stays in view beside the word: why it failed, why
// it logs in again, and what the bot waits for when it does not bid.
const detailShown = ['failed', 'recovering', 'waiting_for_marketplace', 'outside_hours', 'at_bid_limit', 'watch_only', 'backing_off'];
// The states in which the bot polls and a bid may be placed or held.
const polling = ['bidding', 'at_bid_limit', 'watch_only'];
// The program's own words for a login the marketplace refused.
const refusedLogin = 'The marketplace refused the e-mail or password';

let botState = 'idle';
let lastPoll = null; // ms since the epoch of the last poll that brought the order list
let pollAgeTimer = 0;

// The light's colour: grey when nothing runs, blue while on the way, green
// while the bot does its work, slate while it holds its bids as told (the
// active hours, a cap, watching only), amber while its polls fail or the
// marketplace does not let it poll, red when it failed.
function stateTone(state, detail) {
  if (state === 'bidding') return detail === '' ? 'on' : 'warn';
  if (state === 'browse_only') return 'on';
  if (state === 'failed') return 'fault';
  if (['outside_hours', 'at_bid_limit', 'watch_only'].includes(state)) return 'rest';
  if (['waiting_for_marketplace', 'backing_off'].includes(state)) return 'warn';
  if (['launching', 'logging_in', 'recovering', 'stopping'].includes(state)) return 'busy';
  return 'off';
}

function pollAge(ms) {
  const seconds = Math.max(0, Math.floor((Date.now() - ms) / 1000));
  return seconds < 60 ? `last poll ${seconds} s ago` : `last poll ${Math.floor(seconds / 60)} min ago`;
}

function showPollAge() {
  $('last-poll').textContent = pollAge(lastPoll);
}

function showBotState(state, detail, lastPollMs) {
  if (typeof state !== 'string') return;
  const text = typeof detail === 'string' ? detail : '';
  botState = state;
  lastPoll = typeof lastPollMs === 'number' && Number.isFinite(lastPollMs) ? lastPollMs : null;

  const box = $('bot-state');
  box.dataset.state = state;
  box.dataset.tone = stateTone(state, text);
  box.title = text;
  $('bot-state-word').textContent = stateWords[state] ?? state;
  // The cause of a failure, of a new login or of a wait stays in view; any
  // other detail is the tooltip's alone.
  $('bot-state-detail').textContent = text;
  $('bot-state-detail').hidden = text === '' || !detailShown.includes(state);

  // The age is counted here, each second, from the last poll's time, since
  // the program sends that time only now and then.
  clearInterval(pollAgeTimer);
  // Beside a detail in view it would take the detail's room.
  const counting = state === 'bidding' && lastPoll !== null;
  $('last-poll').hidden = !counting;
  if (counting) {
    showPollAge();
    pollAgeTimer = setInterval(showPollAge, 1000);
  }

  $('stop').disabled = state === 'idle' || state === 'stopping';
  showNextStartNote();
  // The marketplace's refusal of the login points at the field to mend; the
  // mark goes once the password is changed, or at the next START.
  if (state === 'failed' && text.startsWith(refusedLogin)) markProblem($('password'), 'the marketplace refused the e-mail or password');
}

// Closing the window ends the program, and a running bot with it, so while
// one runs the window asks first: the browser's own question (which shows no
// text of the page's) over the page's, which says what the bot is doing. A
// reload (F5, Ctrl+R) is no close: the bot runs on across it, and nothing is
// asked. reloadKeysAt is when the reload keys were last pressed; a reload
// follows them at once.
let reloadKeysAt = -Infinity;
document.addEventListener('keydown', (event) => {
  const key = event.key.toLowerCase();
  if (key === 'f5' || ((event.ctrlKey || event.metaKey) && key === 'r')) reloadKeysAt = performance.now();
});

function closeQuestion() {
  const bids = typeof bidsSeen === 'number' && bidsSeen > 0 ? ` (${bidsSeen === 1 ? '1 bid' : `${bidsSeen} bids`} placed in this run)` : '';
  const word = (stateWords[botState] ?? botState).toLowerCase();
  return `The bot is running: ${word}${bids}. Closing the window ends the program and stops the bot. Close it?`;
}

let closeQuestionTimer = 0;
window.addEventListener('beforeunload', (event) => {
  const running = !['idle', 'failed', 'stopping'].includes(botState);
  if (!running || performance.now() - reloadKeysAt < 2000) return;
  const box = $('close-question');
  box.textContent = closeQuestion();
  box.hidden = false;
  // Kept long enough to be read beside the browser's question, and gone
  // afterwards when the writer stays.
  clearTimeout(closeQuestionTimer);
  closeQuestionTimer = setTimeout(() => { box.hidden = true; }, 15_000);
  event.preventDefault();
  // Browsers that still show a page's own text show this one.
  event.returnValue = box.textContent;
});

// Opens `dialog` and resolves to whether the writer confirmed it; Cancel and
// Escape count as no. A dialog keeps its last answer when it is closed
// without one, so every opening starts from none.
function confirmed(dialog) {
  return new Promise((resolve) => {
    dialog.returnValue = '';
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
    dialog.showModal();
  });
}

// ---------------------------------------------------------------------------
// The bot's buttons

$('start').addEventListener('click', async () => {
  const record = settingsRecord();
  const problems = recordProblems(record);
  showProblems(problems);
  if (problems.length > 0) return;
  // A start while a bot runs restarts it, which the writer must mean.
  if (botState !== 'idle' && botState !== 'failed' && !(await confirmed($('confirm-restart')))) return;
  startedRecord = JSON.stringify(record);
  showNextStartNote();
  run('open_bot', record);
});
$('stop').addEventListener('click', () => run('close_bot'));
$('status').addEventListener('click', () => run('check_bot_status'));

$('clear-cache').addEventListener('click', async () => {
  if (await confirmed($('confirm-clear'))) run('clearBotCache');
});

// ---------------------------------------------------------------------------
// The console. Text arrives in pieces (a line's text, then its line break),
// so the last line stays open and is classified again as it grows. Each line
// carries the local time it began at in data-time, which the style sheet
// shows before it, so that the line's text stays exactly what was written.

const consoleBox = $('console');
const maxLines = 4000;
let openLine = null;
let followEnd = true;

function classify(line) {
  const text = line.textContent;
  line.className = 'line';
  if (text.startsWith('!!!')) line.classList.add('rejected');
  else if (text.includes('Bid placed successfully')) line.classList.add('placed');
  else if (/^\d+\. /.test(text) || text === 'The bot is being initiated.') line.classList.add('step');
  else if (text.startsWith('Bot is') || text.startsWith('Total bids placed')) line.classList.add('status');
}

function clockTime(date) {
  return [date.getHours(), date.getMinutes(), date.getSeconds()].map((part) => String(part).padStart(2, '0')).join(':');
}

function appendOutput(text) {
  if (typeof text !== 'string') text = String(text);
  const atEnd = consoleBox.scrollHeight - consoleBox.scrollTop - consoleBox.clientHeight < 8;
  const pieces = text.split('\n');
  pieces.forEach((piece, index) => {
    if (index > 0) openLine = null; // a line break closes the open line
    if (piece === '' && index === pieces.length - 1) return;
    if (!openLine) {
      openLine = document.createElement('div');
      openLine.dataset.time = clockTime(new Date());
      consoleBox.append(openLine);
    }
    openLine.textContent += piece;
    classify(openLine);
  });
  while (consoleBox.childElementCount > maxLines) consoleBox.firstElementChild.remove();
  if (followEnd || atEnd) {
    consoleBox.scrollTop = consoleBox.scrollHeight;
  } else {
    $('jump-to-end').hidden = false;
  }
}

consoleBox.addEventListener('scroll', () => {
  followEnd = consoleBox.scrollHeight - consoleBox.scrollTop - consoleBox.clientHeight < 8;
  if (followEnd) $('jump-to-end').hidden = true;
});
$('jump-to-end').addEventListener('click', () => {
  consoleBox.scrollTop = consoleBox.scrollHeight;
  followEnd = true;
  $('jump-to-end').hidden = true;
});
$('clear-console').addEventListener('click', () => {
  consoleBox.replaceChildren();
  openLine = null;
  followEnd = true;
  $('jump-to-end').hidden = true;
});

// ---------------------------------------------------------------------------
// Version, update offer and download bar

let updateLink = null;
$('update-download').addEventListener('click', () => {
  if (typeof updateLink === 'string') run('start_update_download', updateLink);
});

// ---------------------------------------------------------------------------
// The bid journal: the dashboard strip of today's orders, and the History
// tab with its chart of the last 24 hours, the share of each rejection
// reason today and a table of every order judged, filtered, searched, paged
// and exported by the program.

const monthNames = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const twoDigits = (number) => String(number).padStart(2, '0');

function sameLocalDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "14:05" today, "Dec 18 14:05" on another day.
function journalTime(iso) {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  const time = `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
  return sameLocalDay(date, new Date()) ? time : `${monthNames[date.getMonth()]} ${date.getDate()} ${time}`;
}

const money = (value) => (typeof value === 'number' && Number.isFinite(value) ? value.toFixed(2) : '');

function showDashboard(dashboard) {
  const today = dashboard?.today;
  if (!today || typeof today !== 'object') return;
  const box = $('dashboard');
  box.classList.remove('unavailable');
  box.removeAttribute('title');
  const count = (value) => String(Number.isInteger(value) ? value : 0);
  $('dash-seen').textContent = count(today.judged);
  $('dash-bids').textContent = count(today.bid);
  $('dash-rejections').textContent = count(today.rejected);
  $('dash-held').textContent = count(today.held);
  $('dash-errors').textContent = count((today.failed ?? 0) + (today.refused ?? 0));
  box.querySelector('[data-kind=errors]').title = `${count(today.failed)} failed, ${count(today.refused)} refused by the marketplace`;
  const listed = Number.isInteger(today.listed) && today.listed > 0
    ? `; ${today.listed} more listed at START were not judged` : '';
  box.querySelector('[data-kind=seen]').title = `Orders judged today: bids, rejected, held and errors${listed}`;
  const last = dashboard.last_bid;
  $('dash-last-bid').textContent = last && typeof last === 'object'
    ? `Last bid ${journalTime(last.listed_at)} at ${money(last.price)}`
    : 'No bid yet';
  if (historyShown()) loadHistory({ table: journalQuery.offset === 0 });
  showBidCounts();
}

function showDashboardProblem(text) {
  const box = $('dashboard');
  box.classList.add('unavailable');
  box.title = text;
  $('dash-last-bid').textContent = 'Journal not available';
}

// What the table shows: the program's query record and the page size.
const journalPageSize = 20;
const journalQuery = { limit: journalPageSize, offset: 0, decision: 'all', text: '' };

function historyShown() {
  return !document.querySelector('.tab-panel[data-panel=history]').hidden;
}

function showJournalError(text) {
  $('journal-error').textContent = text;
  $('journal-error').hidden = text === '';
}

// Runs a journal operation; a refusal is shown above the History tab's
// content, where the writer looks for the journal.
async function journalCall(name, ...args) {
  try {
    const result = await call(name, ...args);
    showJournalError('');
    return result;
  } catch (error) {
    showJournalError(error.message);
    return undefined;
  }
}

const reasonNames = {
  deadline: 'Deadline too short',
  pages: 'Pages out of range',
  subject: 'Subject not chosen',
  type: 'Paper type not chosen',
  work_type: 'Work type not chosen',
  cpp: 'Price per page too low',
  words: 'Blacklisted word',
  client: 'Blacklisted client',
};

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
  const reasons = Array.isArray(row.rejections) ? row.rejections.map((rejection) => String(rejection.text ?? '').replace(/^!!!\s*/, '')) : [];
  switch (row.decision) {
    case 'bid': return { word: 'Bid', reason: '' };
    case 'rejected': return { word: 'Rejected', reason: reasons.join('; ') };
    case 'refused': return { word: 'Refused', reason: row.reply ?? '' };
    case 'failed': return { word: 'Failed', reason: row.error ?? '' };
    case 'held': return { word: 'Held', reason: heldReason(row) };
    case 'listed': return { word: 'Listed', reason: 'listed at START, not judged' };
    default: return { word: String(row.decision ?? ''), reason: '' };
  }
}

// "Dec 18 2026, 14:05:09" in local time.
function fullTime(iso) {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  const time = [date.getHours(), date.getMinutes(), date.getSeconds()].map(twoDigits).join(':');
  return `${monthNames[date.getMonth()]} ${date.getDate()} ${date.getFullYear()}, ${time}`;
}

// The rows opened to show their details, by journal row id: a table that is
// drawn again (a new order, a new page) keeps them open.
const openRows = new Set();

// Everything the journal keeps of one order, and what each check compared.
function journalDetails(row) {
  const list = document.createElement('dl');
  list.className = 'order-details';
  const add = (term, value, kind = '') => {
    if (value === undefined || value === null || value === '') return;
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = String(value);
    if (kind) dd.className = kind;
    list.append(dt, dd);
  };
  const { word, reason } = decisionText(row);
  add('Decision', reason ? `${word}: ${reason}` : word);
  for (const rejection of Array.isArray(row.rejections) ? row.rejections : []) {
    const name = reasonNames[rejection.code] ?? rejection.code;
    add(name, rejection.compared ?? String(rejection.text ?? '').replace(/^!!!\s*/, ''), 'compared');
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
  return list;
}

function setRowOpen(tr, open) {
  const id = tr.dataset.rowId;
  tr.setAttribute('aria-expanded', String(open));
  const next = tr.nextElementSibling;
  if (next?.classList.contains('details')) next.remove();
  if (open) {
    openRows.add(id);
    const details = document.createElement('tr');
    details.className = 'details';
    details.dataset.detailsOf = id;
    const td = document.createElement('td');
    td.colSpan = 6;
    td.append(journalDetails(tr.journalRow));
    details.append(td);
    tr.after(details);
  } else {
    openRows.delete(id);
  }
}

function journalRow(row) {
  const tr = document.createElement('tr');
  tr.className = 'order';
  tr.dataset.decision = row.decision;
  tr.dataset.orderId = String(row.order_id ?? '');
  tr.dataset.rowId = String(row.id ?? '');
  tr.journalRow = row;
  tr.tabIndex = 0;
  tr.setAttribute('aria-expanded', 'false');
  const { word, reason } = decisionText(row);
  const cells = [
    journalTime(row.listed_at),
    String(row.title ?? ''),
    String(row.pages ?? ''),
    money(row.cpp),
    money(row.price),
  ];
  for (const text of cells) {
    const td = document.createElement('td');
    td.textContent = text;
    tr.append(td);
  }
  // The title wraps over two lines at most; the row's details hold it whole.
  const title = document.createElement('span');
  title.className = 'title-text';
  title.textContent = cells[1];
  tr.children[1].replaceChildren(title);
  tr.children[1].title = `${row.title ?? ''} (order ${row.order_id ?? ''})`;
  const td = document.createElement('td');
  const strong = document.createElement('span');
  strong.className = 'decision';
  strong.textContent = word;
  td.append(strong);
  if (reason) {
    const note = document.createElement('span');
    note.className = 'reason';
    note.textContent = reason;
    td.append(note);
    td.title = reason;
  }
  tr.append(td);
  return tr;
}

// Draws a page of rows, the opened ones with their details.
function showJournalRows(rows) {
  const body = $('journal-rows');
  body.replaceChildren(...rows.map(journalRow));
  for (const tr of body.querySelectorAll('tr.order')) {
    if (openRows.has(tr.dataset.rowId)) setRowOpen(tr, true);
  }
}

$('journal-rows').addEventListener('click', (event) => {
  const tr = event.target.closest('tr.order');
  // Only the order's own row opens and closes; a click in its details is for reading them.
  if (tr) setRowOpen(tr, tr.getAttribute('aria-expanded') !== 'true');
});
$('journal-rows').addEventListener('keydown', (event) => {
  const tr = event.target.closest('tr.order');
  if (!tr || (event.key !== 'Enter' && event.key !== ' ')) return;
  event.preventDefault();
  setRowOpen(tr, tr.getAttribute('aria-expanded') !== 'true');
});

async function loadJournalTable() {
  const page = await journalCall('get_journal', { ...journalQuery });
  if (!page) return;
  showJournalRows(page.rows);
  $('journal-empty').hidden = page.rows.length > 0;
  $('journal-newer').disabled = journalQuery.offset === 0;
  $('journal-older').disabled = !page.more;
  $('journal-page').textContent = `Page ${Math.floor(journalQuery.offset / journalPageSize) + 1}`;
}

// The Protection section's count of the account's bids, as the limits count
// them: the last 60 minutes and the last 24 hours, from every run the journal holds.
async function showBidCounts() {
  const box = $('bid-counts');
  const account = $('email').value.trim();
  if (account === '') {
    box.textContent = "Bids so far: enter the account's e-mail";
    return;
  }
  let text;
  try {
    const { hour, day } = await call('get_bid_counts', { account });
    text = `${hour} ${hour === 1 ? 'bid' : 'bids'} this hour, ${day} today`;
  } catch (error) {
    text = `Bids so far not known: ${error.message}`;
  }
  // An answer for an e-mail typed over meanwhile is not this account's.
  if ($('email').value.trim() === account) box.textContent = text;
}

let bidCountsTimer = 0;
$('email').addEventListener('input', () => {
  clearTimeout(bidCountsTimer);
  bidCountsTimer = setTimeout(showBidCounts, 400);
});
// The windows roll on while nothing is recorded.
setInterval(showBidCounts, 30_000);

const svgNamespace = 'http://www.w3.org/2000/svg';
function svg(name, attributes, text) {
  const element = document.createElementNS(svgNamespace, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  if (text !== undefined) element.textContent = text;
  return element;
}

// One pair of bars per hour, bids beside rejections, on one scale; the
// hours are labelled every six hours with their local time.
function drawChart(hours) {
  const chart = $('journal-chart');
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
  chart.dataset.most = String(most);
  chart.replaceChildren(...parts);
}

function showWhyNot(counts) {
  const list = $('why-not');
  const rejected = counts.rejected;
  list.replaceChildren(...counts.reasons.map(({ code, count }) => {
    const share = rejected > 0 ? Math.round((count / rejected) * 100) : 0;
    const item = document.createElement('li');
    item.dataset.code = code;
    item.title = `${count} of ${rejected} orders turned away today`;
    const name = document.createElement('span');
    name.className = 'why-name';
    name.textContent = reasonNames[code] ?? code;
    const track = document.createElement('span');
    track.className = 'why-bar';
    const fill = document.createElement('span');
    fill.style.width = `${share}%`;
    track.append(fill);
    const figure = document.createElement('span');
    figure.className = 'why-share';
    figure.textContent = `${share}%`;
    item.append(name, track, figure);
    return item;
  }));
  $('why-not-empty').hidden = counts.reasons.length > 0;
}

async function loadHistory({ table = true } = {}) {
  const [hours, counts] = await Promise.all([journalCall('get_journal_hours'), journalCall('get_rejection_counts', { days: 1 })]);
  if (Array.isArray(hours)) drawChart(hours);
  if (counts && Array.isArray(counts.reasons)) showWhyNot(counts);
  if (table) await loadJournalTable();
}

document.querySelector('[data-tab=history]').addEventListener('click', () => loadHistory());

for (const button of document.querySelectorAll('.filters .filter')) {
  button.addEventListener('click', () => {
    for (const other of document.querySelectorAll('.filters .filter')) other.setAttribute('aria-pressed', String(other === button));
    journalQuery.decision = button.dataset.decision;
    journalQuery.offset = 0;
    loadJournalTable();
  });
}

let searchTimer = 0;
$('journal-search').addEventListener('input', () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    journalQuery.text = $('journal-search').value;
    journalQuery.offset = 0;
    loadJournalTable();
  }, 250);
});

$('journal-newer').addEventListener('click', () => {
  journalQuery.offset = Math.max(0, journalQuery.offset - journalPageSize);
  loadJournalTable();
});
$('journal-older').addEventListener('click', () => {
  journalQuery.offset += journalPageSize;
  loadJournalTable();
});

$('journal-export').addEventListener('click', async () => {
  const days = $('export-range').value;
  const note = $('journal-export-note');
  note.textContent = 'Exporting...';
  note.dataset.kind = 'info';
  const path = await journalCall('export_journal', days === '' ? {} : { days: Number(days) });
  note.textContent = typeof path === 'string' ? `Saved as ${path}` : 'The export failed.';
  note.dataset.kind = typeof path === 'string' ? 'ok' : 'error';
});

// ---------------------------------------------------------------------------
// The page functions the program calls, all in one place.

expose({
  set_subjects: (map) => { lists.subjects.fill(map); chooseAllOnce(lists.subjects); },
  set_types: (map) => { lists.types.fill(map); chooseAllOnce(lists.types); },
  set_work_types: (map) => { lists.work_types.fill(map); chooseAllOnce(lists.work_types); },
  set_levels: (map) => lists.levels.fill(map),
  setAllCountrySelections: (table) => fillCountries(table),
  set_last_saved_options: (record) => { defaultsChosen = true; restoreOptions(record); },
  set_last_proxy_settings: (rows) => showProxyRows(rows),
  setAllProxySelections: (rows) => setProxyChoices(rows),
  refreshProxyList: () => run('load_last_proxy_settings'),
  set_version: (version) => {
    $('version').textContent = `v${version}`;
    $('version').hidden = false;
  },
  set_update: (version, link) => {
    updateLink = link;
    $('update-text').textContent = `Version ${version} is available`;
    $('update-offer').hidden = false;
  },
  generateDownloadBar: (title) => {
    $('download-title').textContent = String(title ?? 'Downloading...');
    $('download-progress').value = 0;
    $('download-percent').textContent = '0%';
    $('download').hidden = false;
  },
  feedDownloadBar: (percent) => {
    const value = Math.max(0, Math.min(100, Number(percent) || 0));
    $('download-progress').value = value;
    $('download-percent').textContent = `${Math.round(value)}%`;
  },
  removeDownloadBar: () => { $('download').hidden = true; },
  terminateVosBrowser: () => {
    $('ended').hidden = false;
    window.close();
  },
  report_output: (text) => appendOutput(text),
  set_bot_state: (state, detail, since, lastPollMs, bids) => {
    showBotState(state, detail, lastPollMs);
    noteBids(state, bids);
  },
  set_dashboard: (dashboard) => showDashboard(dashboard),
  set_test_notification_result: (outcomes) => showTestResult(outcomes),
});

// A program that ended without a word (killed, crashed) closes the
// connection all the same: the page must not go on looking alive.
onClose(() => { $('ended').hidden = false; });

// ---------------------------------------------------------------------------
// Start: the console first, so nothing the rest writes is lost; then the
// bot's state, which a reloaded page must show as it is, not as idle, and
// today's orders, which the program then keeps up to date; then the lists, the saved options (after the lists, which they choose from) and
// the proxies; last the version, whose check for a newer one runs behind it.

applyDefaults();
call('write_output').catch((error) => toast(`The console is not connected: ${error.message}`, 'error'));
run('get_bot_state');
call('get_dashboard').then(showDashboard, (error) => showDashboardProblem(error.message));
for (const name of ['get_set_subjects', 'get_set_types', 'get_set_work_types', 'get_set_levels', 'get_set_countries']) {
  run(name);
}
run('load_last_saved_options').then(() => {
  defaultsChosen = true;
  if (savedSnapshot === '') savedSnapshot = JSON.stringify(optionsRecord());
  noteChange();
  showBidCounts();
});
run('load_last_proxy_settings');
run('check_set_version');
