// The bot settings record as plain data. The form's values come in as one
// object keyed by field, a field being the record path of the value it
// gives ("email", "pricing.value", "active_hours"), and every problem is
// named by its field, whether the page finds it or the program's answer to
// START names it. Nothing here touches the page.

export const notifyEvents = ['bid_placed', 'bid_refused', 'bot_stopped', 'program_ending', 'outage_began', 'outage_ended', 'replies_changed'];

export const weekDays = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];

// A new window of the active hours: the working week's office hours.
export const newActiveHours = () => ({ days: weekDays.slice(0, 5), from: '09:00', to: '17:00' });

// What a new writer's form starts from, besides the page's own defaults:
// limits that turn down only the orders nobody wants and one empty message.
export const defaultForm = {
  refresh_rate: '2',
  min_deadline: '12',
  min_pages: '1',
  max_pages: '40',
  min_cpp: '5',
  'pricing.value': '12',
  bid_message: [''],
};

// The number typed in a field, or NaN when it is empty or not a number.
export function numberFrom(text) {
  const trimmed = text.trim();
  return trimmed === '' ? NaN : Number(trimmed);
}

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

function lines(text) {
  return text.split('\n').map((line) => line.trim()).filter((line) => line !== '');
}

// Whole numbers go as numbers, since the marketplace's client ids are
// numbers and the bot compares them exactly; anything else stays text.
function clientIds(text) {
  return text.split(/[\s,;]+/).filter((piece) => piece !== '').map((piece) => (/^\d{1,15}$/.test(piece) ? Number(piece) : piece));
}

// The cover messages the boxes hold: a message keeps its text exactly, line
// feeds, tabs and spaces at its ends included, as the bot sends it as the
// bid's cover letter; a blank box holds none.
export function coverMessages(boxes) {
  return boxes.filter((text) => text.trim() !== '');
}

// The notifications part of the record ("sound" and "volume" stay in the
// page; the program posts to the webhook and shows the desktop notifications).
export function notificationsRecord(form) {
  return {
    events: notifyEvents.filter((name) => form['notifications.events'].includes(name)),
    desktop: form['notifications.desktop'],
    webhook_url: form['notifications.webhook_url'].trim(),
    sound: form['notifications.sound'],
    volume: Number(form['notifications.volume']) / 100,
  };
}

// The protection's keys go into the record only when they set something, so
// a writer who uses none sends the very record as before. A window that
// closes at 00:00 closes at the end of its day.
function protectionRecord(form) {
  const record = {};
  for (const key of ['max_bids_per_hour', 'max_bids_per_day']) {
    const value = numberFrom(form[key]);
    if (!Number.isNaN(value)) record[key] = value;
  }
  if (form.active_hours.length > 0) {
    record.active_hours = form.active_hours.map(({ days, from, to }) => ({ days: [...days], from, to: to === '00:00' ? '24:00' : to }));
  }
  if (form.watch_only) record.watch_only = true;
  if (form.judge_listed_orders) record.judge_listed_orders = true;
  return record;
}

// The record START sends, from the form's values. Empty number fields give
// NaN, which the checks refuse.
export function toRecord(form) {
  return {
    email: form.email.trim(),
    password: form.password,
    phone_digits: form.phone_digits.trim(),
    log_via_email: form.log_via_email,
    manual_login: form.manual_login,
    use_proxy: form.use_proxy,
    proxy_to_use: form.proxy_to_use,
    always_assert: form.always_assert,
    proxy_location: form.proxy_location,
    lauch_browser: form.lauch_browser,
    maintain_browser: form.maintain_browser,
    refresh_rate: numberFrom(form.refresh_rate),
    adjust_refresh_rate: form.adjust_refresh_rate,
    bid_message: coverMessages(form.bid_message).join('#'),
    min_deadline: numberFrom(form.min_deadline),
    min_pages: numberFrom(form.min_pages),
    max_pages: numberFrom(form.max_pages),
    subjects: [...form.subjects],
    types: [...form.types],
    work_types: [...form.work_types],
    levels: [...form.levels],
    min_cpp: numberFrom(form.min_cpp),
    blacklisted_words: lines(form.blacklisted_words),
    blacklisted_clients: clientIds(form.blacklisted_clients),
    pricing: { mode: form['pricing.mode'], value: numberFrom(form['pricing.value']) },
    notifications: notificationsRecord(form),
    ...protectionRecord(form),
  };
}

// What Save options stores: the record without the account password, which
// is never written to disk in the clear; the writer types it after a restart.
export function optionsRecord(form) {
  const record = toRecord(form);
  delete record.password;
  return record;
}

// The options record as it is sent to be saved: JSON has no NaN, so an empty
// number field is left out rather than saved as null.
export function savable(options) {
  const record = structuredClone(options);
  for (const key of Object.keys(record)) if (Number.isNaN(record[key])) delete record[key];
  if (Number.isNaN(record.pricing.value)) delete record.pricing.value;
  return record;
}

const textIn = (value) => (typeof value === 'string' ? value : undefined);
const flagIn = (value) => (typeof value === 'boolean' ? value : undefined);
const numberTextIn = (value) => (isNumber(value) ? String(value) : undefined);
// The time field has no 24:00; midnight at the end of the day shows as 00:00.
const timeShown = (value) => (value === '24:00' ? '00:00' : value);

// The form's values for a saved options record: only the fields the record
// gives a usable value, which the form then shows; every other field keeps
// what it shows. The Protection section is shown whole from the record, so
// a key it lacks empties its field.
export function toForm(record) {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return {};
  const form = {
    email: textIn(record.email),
    password: textIn(record.password),
    phone_digits: textIn(record.phone_digits),
    proxy_to_use: textIn(record.proxy_to_use),
    proxy_location: textIn(record.proxy_location),
  };
  for (const key of ['log_via_email', 'manual_login', 'use_proxy', 'always_assert', 'lauch_browser', 'maintain_browser', 'adjust_refresh_rate']) {
    form[key] = flagIn(record[key]);
  }
  for (const key of ['refresh_rate', 'min_deadline', 'min_pages', 'max_pages', 'min_cpp']) form[key] = numberTextIn(record[key]);
  // Blank pieces are left out, as they are left out of what is saved.
  if (typeof record.bid_message === 'string') {
    const pieces = coverMessages(record.bid_message.split('#'));
    form.bid_message = pieces.length > 0 ? pieces : [''];
  }
  for (const key of ['subjects', 'types', 'work_types', 'levels']) {
    if (Array.isArray(record[key])) form[key] = record[key].filter((value) => typeof value === 'string');
  }
  if (Array.isArray(record.blacklisted_words)) {
    form.blacklisted_words = record.blacklisted_words.filter((word) => typeof word === 'string').join('\n');
  }
  if (Array.isArray(record.blacklisted_clients)) form.blacklisted_clients = record.blacklisted_clients.map(String).join(', ');
  const { pricing, notifications } = record;
  if (pricing && typeof pricing === 'object') {
    form['pricing.mode'] = pricing.mode === 'custom' ? 'custom' : 'percentage';
    form['pricing.value'] = numberTextIn(pricing.value);
  }
  if (notifications !== null && typeof notifications === 'object' && !Array.isArray(notifications)) {
    if (Array.isArray(notifications.events)) form['notifications.events'] = notifyEvents.filter((name) => notifications.events.includes(name));
    form['notifications.desktop'] = flagIn(notifications.desktop);
    form['notifications.webhook_url'] = textIn(notifications.webhook_url);
    form['notifications.sound'] = flagIn(notifications.sound);
    if (isNumber(notifications.volume)) form['notifications.volume'] = String(Math.round(Math.max(0, Math.min(1, notifications.volume)) * 100));
  }
  form.max_bids_per_hour = numberTextIn(record.max_bids_per_hour) ?? '';
  form.max_bids_per_day = numberTextIn(record.max_bids_per_day) ?? '';
  form.watch_only = record.watch_only === true;
  form.judge_listed_orders = record.judge_listed_orders === true;
  form.active_hours = (Array.isArray(record.active_hours) ? record.active_hours : [])
    .filter((slot) => slot && typeof slot === 'object')
    .map((slot) => ({
      days: Array.isArray(slot.days) ? slot.days : [],
      from: timeShown(textIn(slot.from) ?? ''),
      to: timeShown(textIn(slot.to) ?? ''),
    }));
  return Object.fromEntries(Object.entries(form).filter(([, value]) => value !== undefined));
}

// Why the webhook URL cannot be used, or '' when it can (an empty one is no webhook).
export function webhookProblem(url) {
  if (url === '') return '';
  try {
    const parsed = new URL(url);
    if ((parsed.protocol === 'http:' || parsed.protocol === 'https:') && parsed.hostname !== '') return '';
  } catch {
    // Not a URL at all: the same answer as one of another scheme.
  }
  return 'an http:// or https:// URL, or nothing';
}

// Every reason the form's record would not give a working bot, as
// {field, text}, in the order of the form.
export function problems(form) {
  const record = toRecord(form);
  const found = [];
  const add = (field, text) => found.push({ field, text });

  if (record.email === '') add('email', 'enter the account e-mail');
  else if (!/^[^\s@]+@[^\s@]+$/.test(record.email)) add('email', 'this is not an e-mail address');
  if (!record.manual_login && !record.log_via_email && record.password === '') {
    add('password', 'enter the password, or choose another way to log in');
  }
  if (record.phone_digits !== '' && !/^\d+$/.test(record.phone_digits)) add('phone_digits', 'digits only');
  if (record.use_proxy && record.proxy_to_use === '') add('proxy_to_use', 'choose a saved proxy');
  if ((record.use_proxy || record.always_assert) && record.proxy_location === '') add('proxy_location', 'choose a country from the list');

  for (const [key, what] of [['subjects', 'subject'], ['types', 'paper type'], ['work_types', 'work type']]) {
    if (record[key].length === 0) add(key, `choose at least one ${what}: with none, every order is turned down`);
  }
  if (!isNumber(record.min_deadline) || record.min_deadline < 0) add('min_deadline', 'hours, 0 or more');
  const pagesOk = (value) => isNumber(value) && value >= 0;
  if (!pagesOk(record.min_pages)) add('min_pages', 'a page count, 0 or more');
  if (!pagesOk(record.max_pages)) add('max_pages', 'a page count, 0 or more');
  if (pagesOk(record.min_pages) && pagesOk(record.max_pages) && record.min_pages > record.max_pages) {
    add('max_pages', 'the maximum is below the minimum');
  }
  if (!isNumber(record.min_cpp) || record.min_cpp < 0) add('min_cpp', 'a price, 0 or more');

  if (!isNumber(record.pricing.value) || record.pricing.value <= 0) add('pricing.value', 'a number above 0');
  const messages = coverMessages(form.bid_message);
  if (messages.length === 0) add('bid_message', 'write at least one cover message');
  else if (messages.some((text) => text.includes('#'))) add('bid_message', 'a message cannot hold "#": it separates the messages');
  if (!isNumber(record.refresh_rate) || record.refresh_rate <= 0) add('refresh_rate', 'seconds, above 0');
  const webhook = webhookProblem(record.notifications.webhook_url);
  if (webhook !== '') add('notifications.webhook_url', webhook);

  for (const key of ['max_bids_per_hour', 'max_bids_per_day']) {
    if (key in record && !(Number.isInteger(record[key]) && record[key] >= 1)) add(key, 'a whole number, 1 or more; empty for no limit');
  }
  (record.active_hours ?? []).forEach((slot, index) => {
    const field = `active_hours.${index}`;
    if (slot.days.length === 0) add(field, 'choose at least one day');
    else if (slot.from === '' || slot.to === '') add(field, 'enter both times');
    else if (slot.from === slot.to) add(field, 'the window opens and closes at the same time');
  });
  return found;
}

// The problem the program's refusal of START names, as {field, text}: the
// program quotes the key it refused ("'max_bids_per_hour' must be a whole
// number ...", "the bot settings lack 'email'") and counts the windows of the
// active hours from 1 ("'active_hours' entry 2 ..."). A refusal that names
// no key gives none, and is shown only as the program said it.
export function answerProblems(message) {
  if (typeof message !== 'string') return [];
  const entry = /'active_hours' entry (\d+)/.exec(message);
  if (entry && Number(entry[1]) >= 1) return [{ field: `active_hours.${Number(entry[1]) - 1}`, text: message }];
  const key = /'([a-z_]+(?:\.[a-z_]+)*)'/.exec(message);
  return key ? [{ field: key[1], text: message }] : [];
}
