// The page as the modules see it. Every element is looked up here, once; the
// settings' fields are mapped to the elements that show them, read into the
// form's values and shown from them, and marked with their problems by
// field name.

import { make } from './dom.js';
import { ActiveHoursList, MessageList } from './entry_lists.js';
import { MultiSelect } from './multi_select.js';
import { notifyEvents } from './settings.js';

function byId(id) {
  const element = document.getElementById(id);
  if (element === null) throw new Error(`the page has no element #${id}`);
  return element;
}

const camelCase = (id) => id.replace(/-(\w)/g, (_, letter) => letter.toUpperCase());
const eventId = (name) => `notify-${name.replaceAll('_', '-')}`;

// The elements the modules and the settings' fields work on, each under its
// id in camel case.
const ids = [
  'version', 'update-offer', 'update-text', 'update-download', 'clear-cache',
  'start', 'stop', 'status', 'bot-state', 'bot-state-word', 'bot-state-detail', 'last-poll', 'save-options',
  'dashboard', 'dash-seen', 'dash-bids', 'dash-rejections', 'dash-held', 'dash-errors', 'dash-last-bid',
  'problems', 'close-question', 'next-start-note',
  'email', 'password', 'show-password', 'phone-digits', 'log-via-email', 'manual-login',
  'use-proxy', 'proxy-to-use', 'always-assert', 'country', 'country-code', 'country-list',
  'subjects', 'types', 'work-types', 'levels', 'min-deadline', 'min-pages', 'max-pages', 'min-cpp',
  'blacklisted-words', 'blacklisted-clients',
  'pricing-value-label', 'pricing-value', 'message-count', 'messages', 'add-message',
  'refresh-rate', 'adjust-refresh-rate', 'maintain-browser', 'lauch-browser',
  ...notifyEvents.map((name) => eventId(name)),
  'notify-desktop', 'notify-sound', 'notify-volume', 'notify-volume-value', 'notify-webhook-url', 'notify-test', 'notify-test-result',
  'max-bids-per-hour', 'max-bids-per-day', 'bid-counts', 'watch-only', 'judge-listed-orders', 'active-hours', 'add-active-hours',
  'proxy-count', 'proxy-rows', 'no-proxies', 'proxy-form', 'proxy-form-note',
  'journal-error', 'journal-chart', 'why-not', 'why-not-empty', 'journal-search', 'journal-rows', 'journal-empty',
  'journal-newer', 'journal-page', 'journal-older', 'export-range', 'journal-export', 'journal-export-note',
  'trial-days', 'try-criteria', 'trial-note', 'trial-result',
  'download', 'download-title', 'download-progress', 'download-percent', 'jump-to-end', 'clear-console', 'console',
  'toast', 'confirm-clear', 'confirm-restart', 'ended',
];

// The fields an input shows as its text, and those a checkbox shows.
const textFields = {
  email: 'email', password: 'password', phone_digits: 'phone-digits', refresh_rate: 'refresh-rate',
  min_deadline: 'min-deadline', min_pages: 'min-pages', max_pages: 'max-pages', min_cpp: 'min-cpp',
  blacklisted_words: 'blacklisted-words', blacklisted_clients: 'blacklisted-clients', 'pricing.value': 'pricing-value',
  'notifications.webhook_url': 'notify-webhook-url', 'notifications.volume': 'notify-volume',
  max_bids_per_hour: 'max-bids-per-hour', max_bids_per_day: 'max-bids-per-day',
  proxy_to_use: 'proxy-to-use', proxy_location: 'country',
};
const flagFields = {
  log_via_email: 'log-via-email', manual_login: 'manual-login', use_proxy: 'use-proxy', always_assert: 'always-assert',
  lauch_browser: 'lauch-browser', maintain_browser: 'maintain-browser', adjust_refresh_rate: 'adjust-refresh-rate',
  'notifications.desktop': 'notify-desktop', 'notifications.sound': 'notify-sound',
  watch_only: 'watch-only', judge_listed_orders: 'judge-listed-orders',
};

// The country field: a searchable text over the country table's names. A
// code restored before the table arrives is shown when it does.
class CountryField {
  constructor(input, options, badge) {
    Object.assign(this, { input, options, badge });
    this.codes = new Map(); // name -> code
    this.names = new Map(); // code -> name
    this.wanted = '';
    input.addEventListener('input', () => {
      this.wanted = this.code();
      this.show();
    });
  }

  fill(table) {
    if (table === null || typeof table !== 'object') return;
    this.codes.clear();
    this.names.clear();
    for (const [name, code] of Object.entries(table)) {
      if (typeof code !== 'string') continue;
      this.codes.set(name, code);
      this.names.set(code, name);
    }
    this.options.replaceChildren(...[...this.codes.keys()].map((name) => new Option('', name)));
    if (this.wanted) this.setCode(this.wanted);
    this.show();
  }

  code() {
    return this.codes.get(this.input.value.trim()) ?? '';
  }

  setCode(code) {
    this.wanted = code;
    const name = this.names.get(code);
    if (name) this.input.value = name;
    this.show();
  }

  show() {
    this.badge.textContent = this.code();
  }
}

export class View {
  constructor() {
    this.el = Object.fromEntries(ids.map((id) => [camelCase(id), byId(id)]));
    const el = this.el;
    this.settings = document.querySelector('main.settings');
    this.tabs = [...document.querySelectorAll('[role=tab]')].map((tab) => ({
      tab,
      name: tab.dataset.tab,
      mark: tab.querySelector('.tab-mark'),
      panel: document.querySelector(`.tab-panel[data-panel="${tab.dataset.tab}"]`),
    }));
    this.pricingModes = [...document.querySelectorAll('input[name=pricing-mode]')];
    this.journalFilters = [...document.querySelectorAll('.filters .filter')];
    this.dashCounts = Object.fromEntries([...el.dashboard.querySelectorAll('[data-kind]')].map((count) => [count.dataset.kind, count]));
    this.proxyTable = el.proxyRows.closest('table');
    this.proxyInputs = Object.fromEntries([...el.proxyForm.querySelectorAll('input')].map((input) => [input.name, input]));

    const byField = (fields) => new Map(Object.entries(fields).map(([field, id]) => {
      if (!ids.includes(id)) throw new Error(`the field ${field} names #${id}, which the view does not look up`);
      return [field, el[camelCase(id)]];
    }));
    this.textInputs = byField(textFields);
    this.flagInputs = byField(flagFields);
    this.eventBoxes = notifyEvents.map((name) => [name, el[camelCase(eventId(name))]]);
    this.lists = {
      subjects: new MultiSelect(el.subjects),
      types: new MultiSelect(el.types),
      work_types: new MultiSelect(el.workTypes),
      levels: new MultiSelect(el.levels),
    };
    this.countries = new CountryField(el.country, el.countryList, el.countryCode);
    this.messages = new MessageList(el.messages, el.messageCount, () => this.edited(el.messages));
    this.activeHours = new ActiveHoursList(el.activeHours, () => this.edited(el.activeHours));
    this.wantedProxy = '';
    this.edited = () => {};

    for (const { tab, name } of this.tabs) tab.addEventListener('click', () => this.showTab(name));
    el.showPassword.addEventListener('click', () => {
      const showing = el.password.type === 'text';
      el.password.type = showing ? 'password' : 'text';
      el.showPassword.textContent = showing ? 'Show' : 'Hide';
      el.showPassword.setAttribute('aria-pressed', String(!showing));
    });
    el.useProxy.addEventListener('change', () => this.syncProxyChoice());
    el.proxyToUse.addEventListener('change', () => { this.wantedProxy = el.proxyToUse.value; });
    for (const radio of this.pricingModes) radio.addEventListener('change', () => this.showPricingLabel());
    el.notifyVolume.addEventListener('input', () => this.showVolume());
  }

  // ---------------------------------------------------------------------------
  // The settings' values

  // Runs `handler` with the element the writer changed whenever a setting is
  // typed in, chosen, or one of its entries removed; `changed` on every
  // change event of a setting. The proxy form and the History tab hold no
  // settings.
  bindSettingsEdits(handler, changed) {
    const isSetting = (target) => this.settings.contains(target) && !target.closest('#proxy-form, [data-panel=history]');
    this.edited = handler;
    document.addEventListener('input', (event) => { if (isSetting(event.target)) handler(event.target); });
    document.addEventListener('change', (event) => { if (isSetting(event.target)) changed(); });
  }

  readForm() {
    const form = {};
    for (const [field, input] of this.textInputs) form[field] = input.value;
    for (const [field, box] of this.flagInputs) form[field] = box.checked;
    form.proxy_location = this.countries.code();
    for (const [field, list] of Object.entries(this.lists)) form[field] = list.values();
    form.bid_message = this.messages.values();
    form['pricing.mode'] = this.pricingMode();
    form['notifications.events'] = this.eventBoxes.filter(([, box]) => box.checked).map(([name]) => name);
    form.active_hours = this.activeHours.values();
    return form;
  }

  // Shows the fields `form` holds; the others stay as they are.
  showForm(form) {
    for (const [field, value] of Object.entries(form)) {
      if (field === 'proxy_to_use') this.chooseProxy(value);
      else if (field === 'proxy_location') this.countries.setCode(value);
      else if (this.textInputs.has(field)) this.textInputs.get(field).value = value;
      else if (this.flagInputs.has(field)) this.flagInputs.get(field).checked = value;
      else if (field in this.lists) this.lists[field].setValues(value);
    }
    if ('bid_message' in form) this.messages.setValues(form.bid_message);
    if ('pricing.mode' in form) for (const radio of this.pricingModes) radio.checked = radio.value === form['pricing.mode'];
    if ('notifications.events' in form) for (const [name, box] of this.eventBoxes) box.checked = form['notifications.events'].includes(name);
    if ('active_hours' in form) this.activeHours.setValues(form.active_hours);
    this.syncProxyChoice();
    this.showPricingLabel();
    this.showVolume();
  }

  syncProxyChoice() {
    this.el.proxyToUse.disabled = !this.el.useProxy.checked;
  }

  // Selects the saved proxy `name` now, or once the proxies list it.
  chooseProxy(name) {
    this.wantedProxy = name;
    if ([...this.el.proxyToUse.options].some((option) => option.value === name)) this.el.proxyToUse.value = name;
  }

  // The saved proxies to choose from, by name; a proxy no longer saved is no
  // longer the chosen one.
  setProxyChoices(rows) {
    if (!Array.isArray(rows)) return;
    const names = rows.filter((row) => Array.isArray(row) && typeof row[1] === 'string').map((row) => row[1]);
    const options = names.map((name) => new Option(name, name));
    options.unshift(new Option(names.length ? 'Choose a proxy' : 'No saved proxy', ''));
    this.el.proxyToUse.replaceChildren(...options);
    this.el.proxyToUse.value = names.includes(this.wantedProxy) ? this.wantedProxy : '';
  }

  pricingMode() {
    return this.pricingModes.find((radio) => radio.checked)?.value ?? 'custom';
  }

  showPricingLabel() {
    this.el.pricingValueLabel.textContent = this.pricingMode() === 'custom' ? 'Price per page' : 'Percentage of the writer price';
  }

  showVolume() {
    this.el.notifyVolumeValue.textContent = `${this.el.notifyVolume.value}%`;
  }

  // ---------------------------------------------------------------------------
  // Tabs

  showTab(name) {
    for (const { tab, name: other, panel } of this.tabs) {
      tab.setAttribute('aria-selected', String(other === name));
      panel.hidden = other !== name;
    }
  }

  shown(name) {
    return !this.tabs.find((entry) => entry.name === name).panel.hidden;
  }

  onTabShown(name, handler) {
    this.tabs.find((entry) => entry.name === name).tab.addEventListener('click', handler);
  }

  // Every tab whose panel holds a marked field carries a mark, so that a
  // problem out of sight is not out of mind.
  markTabs() {
    for (const { tab, mark, panel } of this.tabs) {
      const marked = panel.querySelector('[aria-invalid="true"], .invalid') !== null;
      mark.hidden = !marked;
      if (marked) tab.title = 'A field here needs attention';
      else tab.removeAttribute('title');
    }
  }

  // ---------------------------------------------------------------------------
  // Problems, marked by field

  // The element that shows the problem of `field`, or null when none does.
  fieldElement(field) {
    if (field in this.lists) return this.lists[field].root;
    if (field === 'bid_message') return this.el.messages;
    if (field === 'active_hours') return this.el.activeHours;
    const slot = /^active_hours\.(\d+)$/.exec(field);
    if (slot) return this.activeHours.opening(Number(slot[1]));
    return this.textInputs.get(field) ?? this.flagInputs.get(field) ?? null;
  }

  // The field of the list whose element is `element`, or null.
  listField(element) {
    return Object.keys(this.lists).find((field) => this.lists[field].root === element) ?? null;
  }

  // The field whose problem `element` shows, or null.
  fieldOf(element) {
    const list = this.listField(element);
    if (list !== null) return list;
    if (element === this.el.messages) return 'bid_message';
    if (element === this.el.activeHours) return 'active_hours';
    const slot = this.activeHours.indexOf(element);
    if (slot >= 0) return `active_hours.${slot}`;
    for (const inputs of [this.textInputs, this.flagInputs]) {
      for (const [field, input] of inputs) if (input === element) return field;
    }
    return null;
  }

  // Marks `field` with `text`; false when no element shows the field.
  markField(field, text) {
    const list = this.lists[field];
    if (list) list.setProblem(text);
    else {
      const element = this.fieldElement(field);
      if (element === null) return false;
      // The lists of entries are outlined whole.
      if (element.matches('ol')) element.classList.add('invalid');
      this.markElement(element, text);
    }
    this.markTabs();
    return true;
  }

  clearField(field) {
    const list = this.lists[field];
    if (list) {
      list.setProblem('');
      this.markTabs();
    } else {
      const element = this.fieldElement(field);
      if (element !== null) this.clearElement(element);
    }
  }

  // Marks one field, on its tab, and puts the writer there.
  pointAt(field, text) {
    if (!this.markField(field, text)) return;
    this.showTab(this.tabOf(field));
    this.focusField(field);
  }

  markElement(input, text) {
    input.setAttribute('aria-invalid', 'true');
    const field = input.closest('.field') ?? input.parentElement;
    let note = field.querySelector(':scope > .problem-note');
    if (!note) {
      note = make('span', { className: 'problem-note' });
      field.append(note);
    }
    note.textContent = text;
    this.markTabs();
  }

  clearElement(input) {
    input.removeAttribute('aria-invalid');
    input.classList.remove('invalid');
    const field = input.closest('.field') ?? input.parentElement;
    field.querySelector(':scope > .problem-note')?.remove();
    this.markTabs();
  }

  clearAllMarks() {
    for (const input of this.settings.querySelectorAll('[aria-invalid]')) this.clearElement(input);
    for (const list of Object.values(this.lists)) list.setProblem('');
    this.markTabs();
    this.el.problems.hidden = true;
  }

  // The fields marked now; the proxy form's own problems are no settings'.
  markedFields() {
    return [...this.settings.querySelectorAll('[aria-invalid="true"], .multi.invalid')]
      .filter((element) => !this.el.proxyForm.contains(element))
      .map((element) => this.fieldOf(element))
      .filter((field) => field !== null);
  }

  // The marked field that an edit of `target` changes, or null: a list when
  // an entry is chosen or cleared in it (not when its search is typed in),
  // else the marked field the target is or lies in.
  changedField(target) {
    const list = this.listField(target);
    if (list !== null) return list;
    const marked = target.closest('[aria-invalid]');
    return marked ? this.fieldOf(marked) : null;
  }

  tabOf(field) {
    return this.fieldElement(field).closest('.tab-panel').dataset.panel;
  }

  focusField(field) {
    const focusable = field in this.lists ? this.lists[field].search
      : field === 'bid_message' ? this.messages.first ?? this.el.addMessage
        : field === 'active_hours' ? this.el.addActiveHours : this.fieldElement(field);
    focusable?.focus();
    focusable?.scrollIntoView({ block: 'center' });
  }

  // Marks every problem that a field shows, after clearing every mark, puts
  // the writer at the first and returns the problems marked. `refusal`
  // says who kept START back: the page, which sent nothing, or the program.
  showProblems(problems, refusal = 'page') {
    this.clearAllMarks();
    const marked = problems.filter(({ field, text }) => this.markField(field, text));
    if (marked.length === 0) return marked;
    this.showProblemBanner(refusal);
    this.showTab(this.tabOf(marked[0].field));
    this.focusField(marked[0].field);
    return marked;
  }

  // The banner over the tabs counts the marked fields, and goes with the last
  // of them.
  showProblemBanner(refusal = 'page') {
    const count = this.markedFields().length;
    const words = ['one field needs', 'two fields need', 'three fields need'][count - 1] ?? `${count} fields need`;
    const what = refusal === 'program' ? 'The program refused START' : 'START was not sent';
    this.el.problems.textContent = count === 0 ? '' : `${what}: ${words} attention.`;
    this.el.problems.hidden = count === 0;
  }

  // ---------------------------------------------------------------------------
  // The rest of the page

  // Says that the program's operation `name` failed, and why.
  toastFailure(name, message) {
    this.toast(`${name} failed: ${message}`, 'error');
  }

  toast(text, kind = 'info') {
    const box = this.el.toast;
    box.textContent = text;
    box.dataset.kind = kind;
    box.hidden = false;
    clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => { box.hidden = true; }, 4000);
  }

  // Opens `dialog` and resolves to whether the writer confirmed it; Cancel and
  // Escape count as no. A dialog keeps its last answer when it is closed
  // without one, so every opening starts from none.
  confirmed(dialog) {
    return new Promise((resolve) => {
      dialog.returnValue = '';
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
      dialog.showModal();
    });
  }

  showVersion(version) {
    this.el.version.textContent = `v${version}`;
    this.el.version.hidden = false;
  }

  showUpdate(version) {
    this.el.updateText.textContent = `Version ${version} is available`;
    this.el.updateOffer.hidden = false;
  }

  openDownloadBar(title) {
    this.el.downloadTitle.textContent = String(title ?? 'Downloading...');
    this.el.downloadProgress.value = 0;
    this.el.downloadPercent.textContent = '0%';
    this.el.download.hidden = false;
  }

  feedDownloadBar(percent) {
    const value = Math.max(0, Math.min(100, Number(percent) || 0));
    this.el.downloadProgress.value = value;
    this.el.downloadPercent.textContent = `${Math.round(value)}%`;
  }

  removeDownloadBar() {
    this.el.download.hidden = true;
  }

  // The program has ended: the page must not go on looking alive.
  showEnded() {
    this.el.ended.hidden = false;
  }
}
