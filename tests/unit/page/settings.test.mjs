// The page's settings model without a browser: the record START sends from
// the form's values, the form a saved record restores, the problems that keep
// START back, each named by its field, and the field the program's refusal
// of START names.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { answerProblems, optionsRecord, problems, savable, toForm, toRecord } from '../../../UI_compiled/panel/settings.js';

// A form START accepts: every field of the form, as the view reads it.
const goodForm = {
  email: 'ann@writers.test',
  password: 'correct horse',
  phone_digits: '',
  log_via_email: false,
  manual_login: false,
  use_proxy: false,
  proxy_to_use: '',
  always_assert: false,
  proxy_location: '',
  lauch_browser: false,
  maintain_browser: false,
  refresh_rate: '2',
  adjust_refresh_rate: false,
  bid_message: ['Hello'],
  min_deadline: '12',
  min_pages: '1',
  max_pages: '40',
  min_cpp: '5',
  subjects: ['nursing'],
  types: ['essay'],
  work_types: ['writing from scratch'],
  levels: [],
  blacklisted_words: '',
  blacklisted_clients: '',
  'pricing.mode': 'custom',
  'pricing.value': '12',
  'notifications.events': ['bid_placed'],
  'notifications.desktop': true,
  'notifications.webhook_url': '',
  'notifications.sound': true,
  'notifications.volume': '60',
  max_bids_per_hour: '',
  max_bids_per_day: '',
  active_hours: [],
  watch_only: false,
  judge_listed_orders: false,
};

const protectionKeys = ['max_bids_per_hour', 'max_bids_per_day', 'active_hours', 'watch_only', 'judge_listed_orders'];

test('the record START sends: numbers as numbers, lists split, messages exact, the protection only where it sets something', () => {
  assert.deepEqual(toRecord(goodForm), {
    email: 'ann@writers.test',
    password: 'correct horse',
    phone_digits: '',
    log_via_email: false,
    manual_login: false,
    use_proxy: false,
    proxy_to_use: '',
    always_assert: false,
    proxy_location: '',
    lauch_browser: false,
    maintain_browser: false,
    refresh_rate: 2,
    adjust_refresh_rate: false,
    bid_message: 'Hello',
    min_deadline: 12,
    min_pages: 1,
    max_pages: 40,
    subjects: ['nursing'],
    types: ['essay'],
    work_types: ['writing from scratch'],
    levels: [],
    min_cpp: 5,
    blacklisted_words: [],
    blacklisted_clients: [],
    pricing: { mode: 'custom', value: 12 },
    notifications: { events: ['bid_placed'], desktop: true, webhook_url: '', sound: true, volume: 0.6 },
  }, 'a form that sets no protection sends none of its keys');

  // Each row changes the good form and names what the record then holds.
  const cases = [
    { name: 'a padded number', change: { refresh_rate: ' 3.5 ' }, record: { refresh_rate: 3.5 } },
    { name: 'an empty number field', change: { min_cpp: '' }, record: { min_cpp: NaN } },
    { name: 'e-mail and phone digits trimmed, the password not', change: { email: ' ann@writers.test ', phone_digits: ' 12 ', password: ' pw ' },
      record: { email: 'ann@writers.test', phone_digits: '12', password: ' pw ' } },
    { name: 'words one a line, trimmed, blank lines dropped', change: { blacklisted_words: 'plagiarism\n  rush job \n\n' },
      record: { blacklisted_words: ['plagiarism', 'rush job'] } },
    // Ids of 16 digits and more stay text: a double would change them.
    { name: 'client ids by commas, spaces or semicolons, whole numbers as numbers',
      change: { blacklisted_clients: '13, 77 vip-x;0042\n1234567890123456' },
      record: { blacklisted_clients: [13, 77, 'vip-x', 42, '1234567890123456'] } },
    { name: 'messages joined with "#", exactly as typed, blank boxes left out', change: { bid_message: ['\n Hello A\t\n', '   ', 'B '] },
      record: { bid_message: '\n Hello A\t\n#B ' } },
    { name: 'the events in their own order, the webhook trimmed, the volume as a fraction',
      change: { 'notifications.events': ['outage_ended', 'bid_placed'], 'notifications.webhook_url': ' https://push.example/t ', 'notifications.volume': '25' },
      record: { notifications: { events: ['bid_placed', 'outage_ended'], desktop: true, webhook_url: 'https://push.example/t', sound: true, volume: 0.25 } } },
    { name: 'a cap that is set, and only that one', change: { max_bids_per_hour: '4' }, record: { max_bids_per_hour: 4 }, absent: ['max_bids_per_day'] },
    { name: 'a window closing at 00:00 closes at the end of its day',
      change: { active_hours: [{ days: ['sat'], from: '22:00', to: '00:00' }, { days: ['mon'], from: '00:00', to: '09:00' }] },
      record: { active_hours: [{ days: ['sat'], from: '22:00', to: '24:00' }, { days: ['mon'], from: '00:00', to: '09:00' }] } },
    { name: 'watch-only and the listed orders judged, when chosen', change: { watch_only: true, judge_listed_orders: true },
      record: { watch_only: true, judge_listed_orders: true } },
  ];
  for (const { name, change, record, absent = [] } of cases) {
    const sent = toRecord({ ...goodForm, ...change });
    for (const [key, value] of Object.entries(record)) assert.deepEqual(sent[key], value, `${name}: ${key}`);
    const setKeys = Object.keys(record).filter((key) => protectionKeys.includes(key));
    for (const key of [...absent, ...protectionKeys.filter((other) => !setKeys.includes(other))]) {
      assert.ok(!(key in sent), `${name}: no ${key}`);
    }
  }
});

test('saved options come back exactly: every field of the saved record is restored, and the password is never saved', () => {
  // A form unlike the good one in every field, as a page shows before the
  // saved options arrive: a field left unrestored keeps its value here.
  const shownBefore = {
    ...goodForm,
    email: 'other@writers.test', password: 'typed', phone_digits: '9', log_via_email: true, manual_login: true, use_proxy: true,
    proxy_to_use: 'other', always_assert: true, proxy_location: 'DE', lauch_browser: true, maintain_browser: true, refresh_rate: '9',
    adjust_refresh_rate: true, bid_message: ['Other'], min_deadline: '1', min_pages: '2', max_pages: '3', min_cpp: '4',
    subjects: ['history'], types: ['thesis'], work_types: ['paper feedback'], levels: ['bachelor'],
    blacklisted_words: 'other', blacklisted_clients: '1', 'pricing.mode': 'percentage', 'pricing.value': '90',
    'notifications.events': [], 'notifications.desktop': false, 'notifications.webhook_url': 'https://other.example/',
    'notifications.sound': false, 'notifications.volume': '5',
    max_bids_per_hour: '7', max_bids_per_day: '8', active_hours: [{ days: ['sun'], from: '01:00', to: '02:00' }], watch_only: true, judge_listed_orders: true,
  };
  const saved = [
    goodForm,
    {
      ...goodForm,
      phone_digits: '4321', use_proxy: true, proxy_to_use: 'berlin', proxy_location: 'KE', maintain_browser: true,
      bid_message: ['\n Hello A\t\n', '\n\tHello B, ready \n'], blacklisted_words: 'plagiarism\nrush job',
      blacklisted_clients: '13, 77, vip-x', 'pricing.mode': 'percentage', 'pricing.value': '90', levels: ['bachelor', 'professional'],
      'notifications.events': ['bid_refused', 'outage_began'], 'notifications.webhook_url': 'https://push.example/topic', 'notifications.volume': '25',
      max_bids_per_day: '30', active_hours: [{ days: ['mon', 'fri'], from: '22:00', to: '00:00' }], watch_only: true,
    },
  ];
  for (const form of saved) {
    // What the program stores and gives back: JSON.
    const stored = JSON.parse(JSON.stringify(savable(optionsRecord(form))));
    assert.ok(!('password' in stored), 'no password is saved');
    const restored = { ...shownBefore, ...toForm(stored) };
    assert.deepEqual(optionsRecord(restored), optionsRecord(form));
  }

  // JSON has no NaN: an empty number field is left out, never saved as null.
  const stored = savable(optionsRecord({ ...goodForm, min_cpp: '', 'pricing.value': '' }));
  assert.ok(!('min_cpp' in stored) && !('value' in stored.pricing), JSON.stringify(stored));
  assert.ok(!JSON.stringify(stored).includes('null'));
});

test('a saved record restores only the values of the right kind, and the Protection section whole', () => {
  const cases = [
    { name: 'a number saved as text', record: { refresh_rate: '3', min_pages: 2 }, form: { min_pages: '2' }, missing: ['refresh_rate'] },
    { name: 'texts and flags of the wrong kind', record: { email: 5, use_proxy: 'yes', password: 'pw' }, form: { password: 'pw' }, missing: ['email', 'use_proxy'] },
    { name: 'list entries that are not text', record: { subjects: ['nursing', 7, null], blacklisted_words: ['exam', 3] },
      form: { subjects: ['nursing'], blacklisted_words: 'exam' } },
    { name: 'client ids, numbers or not', record: { blacklisted_clients: [13, 'vip-x'] }, form: { blacklisted_clients: '13, vip-x' } },
    { name: 'a pricing mode other than custom is a percentage', record: { pricing: { mode: 'fixed', value: 12 } },
      form: { 'pricing.mode': 'percentage', 'pricing.value': '12' } },
    { name: 'a volume beyond either end', record: { notifications: { volume: 1.7 } }, form: { 'notifications.volume': '100' } },
    { name: 'a volume below nothing', record: { notifications: { volume: -1 } }, form: { 'notifications.volume': '0' } },
    { name: 'events the page does not know', record: { notifications: { events: ['bid_placed', 'lunch'] } }, form: { 'notifications.events': ['bid_placed'] } },
    { name: 'notifications that are no record', record: { notifications: ['bid_placed'] }, missing: ['notifications.events', 'notifications.volume'] },
    { name: 'messages that are all blank leave one empty box', record: { bid_message: '#  #\n' }, form: { bid_message: [''] } },
    { name: 'windows of the wrong shape', record: { active_hours: [{ days: 'mon', from: 9, to: '24:00' }, 'x'] },
      form: { active_hours: [{ days: [], from: '', to: '00:00' }] } },
    { name: 'a record without the protection empties it', record: {},
      form: { max_bids_per_hour: '', max_bids_per_day: '', active_hours: [], watch_only: false, judge_listed_orders: false } },
  ];
  for (const { name, record, form = {}, missing = [] } of cases) {
    const shown = toForm(record);
    for (const [field, value] of Object.entries(form)) assert.deepEqual(shown[field], value, `${name}: ${field}`);
    for (const field of missing) assert.ok(!(field in shown), `${name}: ${field} keeps what the form shows`);
  }
  for (const notARecord of [null, [], 'options', 7]) assert.deepEqual(toForm(notARecord), {}, JSON.stringify(notARecord));
});

test('the problems that keep START back, each on its field, in the form\'s order', () => {
  const window = (slot) => ({ days: ['mon'], from: '09:00', to: '17:00', ...slot });
  const cases = [
    { name: 'the good form', change: {}, problems: [] },
    { name: 'no e-mail', change: { email: ' ' }, problems: [['email', 'enter the account e-mail']] },
    { name: 'an e-mail without a domain', change: { email: 'ann@' }, problems: [['email', 'this is not an e-mail address']] },
    { name: 'an e-mail with a space', change: { email: 'ann @writers.test' }, problems: [['email', 'this is not an e-mail address']] },
    { name: 'no password for the password login', change: { password: '' },
      problems: [['password', 'enter the password, or choose another way to log in']] },
    { name: 'no password for a login by hand', change: { password: '', manual_login: true }, problems: [] },
    { name: 'no password for the e-mail code', change: { password: '', log_via_email: true }, problems: [] },
    { name: 'phone digits with a letter', change: { phone_digits: '12a' }, problems: [['phone_digits', 'digits only']] },
    { name: 'a proxy asked for, with neither proxy nor country', change: { use_proxy: true },
      problems: [['proxy_to_use', 'choose a saved proxy'], ['proxy_location', 'choose a country from the list']] },
    { name: 'the location checked without a country', change: { always_assert: true },
      problems: [['proxy_location', 'choose a country from the list']] },
    { name: 'the location checked in a country', change: { always_assert: true, proxy_location: 'KE' }, problems: [] },
    { name: 'no work type', change: { work_types: [] },
      problems: [['work_types', 'choose at least one work type: with none, every order is turned down']] },
    { name: 'no level, which means any', change: { levels: [] }, problems: [] },
    { name: 'a minimum above the maximum, shown on the maximum', change: { min_pages: '30', max_pages: '10' },
      problems: [['max_pages', 'the maximum is below the minimum']] },
    { name: 'a range of one page count, both bounds counting', change: { min_pages: '10', max_pages: '10' }, problems: [] },
    { name: 'an empty minimum, and no range to compare', change: { min_pages: '' }, problems: [['min_pages', 'a page count, 0 or more']] },
    { name: 'a negative deadline and no price', change: { min_deadline: '-1', min_cpp: '' },
      problems: [['min_deadline', 'hours, 0 or more'], ['min_cpp', 'a price, 0 or more']] },
    { name: 'a price of nothing', change: { 'pricing.value': '0' }, problems: [['pricing.value', 'a number above 0']] },
    { name: 'only blank messages', change: { bid_message: ['  ', '\n'] }, problems: [['bid_message', 'write at least one cover message']] },
    { name: 'a message holding "#"', change: { bid_message: ['Hello', 'Rate #1'] },
      problems: [['bid_message', 'a message cannot hold "#": it separates the messages']] },
    { name: 'no refresh rate', change: { refresh_rate: '0' }, problems: [['refresh_rate', 'seconds, above 0']] },
    { name: 'a webhook of another scheme', change: { 'notifications.webhook_url': 'ftp://files.example/drop' },
      problems: [['notifications.webhook_url', 'an http:// or https:// URL, or nothing']] },
    { name: 'a webhook without a host', change: { 'notifications.webhook_url': 'https://' },
      problems: [['notifications.webhook_url', 'an http:// or https:// URL, or nothing']] },
    { name: 'a webhook', change: { 'notifications.webhook_url': 'https://writer:pw@push.example/topic' }, problems: [] },
    { name: 'caps of 0 and of a fraction', change: { max_bids_per_hour: '0', max_bids_per_day: '2.5' },
      problems: [['max_bids_per_hour', 'a whole number, 1 or more; empty for no limit'], ['max_bids_per_day', 'a whole number, 1 or more; empty for no limit']] },
    { name: 'a cap of 1', change: { max_bids_per_day: '1' }, problems: [] },
    { name: 'windows on no day, without a time, and opening as they close, each by its place',
      change: { active_hours: [window(), window({ days: [] }), window({ to: '' }), window({ from: '17:00' })] },
      problems: [['active_hours.1', 'choose at least one day'], ['active_hours.2', 'enter both times'],
        ['active_hours.3', 'the window opens and closes at the same time']] },
    { name: 'a window from 00:00 to 00:00, which is the whole day', change: { active_hours: [window({ from: '00:00', to: '00:00' })] }, problems: [] },
    { name: 'problems on several tabs, the first tab\'s first', change: { 'pricing.value': '', email: '' },
      problems: [['email', 'enter the account e-mail'], ['pricing.value', 'a number above 0']] },
  ];
  for (const { name, change, problems: expected } of cases) {
    assert.deepEqual(problems({ ...goodForm, ...change }).map(({ field, text }) => [field, text]), expected, name);
  }
});

test('the program\'s refusal of START names the field it refused, by the record\'s key', () => {
  const cases = [
    ["'max_bids_per_hour' must be a whole number of at least 1, not 1e+20; leave it out for no limit", 'max_bids_per_hour'],
    ["'watch_only' must be true or false, not \"yes\"", 'watch_only'],
    ['the bot settings lack \'email\'', 'email'],
    ["'refresh_rate' is not a number", 'refresh_rate'],
    ["'notifications.webhook_url' is not an http:// or https:// URL: ftp://***", 'notifications.webhook_url'],
    // The program counts the windows from 1; the unknown key is no field.
    ["'active_hours' entry 2 opens and closes at the same time", 'active_hours.1'],
    ["'active_hours' entry 1 has the unknown key 'start'", 'active_hours.0'],
    ["'active_hours' is not a list of {\"days\", \"from\", \"to\"} entries", 'active_hours'],
    ['the bot settings are not a record', null],
    ['the pricing value is not a number', null],
  ];
  for (const [message, field] of cases) {
    assert.deepEqual(answerProblems(message), field === null ? [] : [{ field, text: message }], message);
  }
  assert.deepEqual(answerProblems(undefined), []);
});
