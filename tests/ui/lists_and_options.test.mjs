// The panel's lists come from the program, and the options a writer saves
// come back, exactly, after the program is started again.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { account, startProgram, startSandbox, temporaryFolder } from './harness.mjs';

let folder;
let sandbox;
before(async () => {
  folder = temporaryFolder('options');
  sandbox = await startSandbox({ account, orders: [] }, folder.path);
});
after(async () => {
  await sandbox?.stop();
  folder?.remove();
});

const entries = (page, id) => page.locator(`#${id} .multi-items input`).evaluateAll((boxes) =>
  boxes.map((box) => [box.parentElement.textContent.trim(), box.value]));

test('the four lists and the countries are filled from the program, in its order', async () => {
  const program = await startProgram(folder.path);
  const { page } = program;
  try {
    await page.click('[data-tab=criteria]');
    const counts = {};
    for (const id of ['subjects', 'types', 'work-types', 'levels']) counts[id] = (await entries(page, id)).length;
    assert.deepEqual(counts, { subjects: 79, types: 61, 'work-types': 4, levels: 3 });
    assert.equal(await page.locator('#country-list option').count(), 240);

    // The lower-case values the record carries, beside the marketplace's own texts.
    assert.deepEqual(await entries(page, 'work-types'), [
      ['Editing / Proofreading', 'editing / proofreading'],
      ['Writing from scratch', 'writing from scratch'],
      ['Calculations & Problem solving', 'calculations & problem solving'],
      ['Paper feedback', 'paper feedback'],
    ]);
    assert.deepEqual((await entries(page, 'levels')).map(([text]) => text), ['Undergraduate', 'Bachelor', 'Professional']);
    const types = (await entries(page, 'types')).map(([text]) => text);
    assert.ok(types.indexOf('Cover letter') < types.indexOf('Course work'), 'the vocabulary order, not a sorted one');
    assert.ok((await entries(page, 'types')).some(([text, value]) => text === 'PowerPoint Presentation' && value === 'powerpoint presentation'));

    // A fresh panel chooses every subject, paper and work type and any level.
    assert.equal(await page.locator('#subjects .multi-count').innerText(), '79 of 79 chosen');
    assert.equal(await page.locator('#levels .multi-count').innerText(), 'any level');

    // Search narrows the list, and None clears only what the search shows.
    await page.fill('#types .multi-search', 'dissertation');
    assert.equal(await page.locator('#types .multi-items li:visible').count(), 10);
    await page.click('#types .multi-none');
    assert.equal(await page.locator('#types .multi-count').innerText(), '51 of 61 chosen');
    await page.fill('#types .multi-search', '');
    assert.equal(await page.locator('#types .multi-items li:visible').count(), 61);
    await page.click('#types .multi-all');
    assert.equal(await page.locator('#types .multi-count').innerText(), '61 of 61 chosen');

    await page.click('[data-tab=account]');
    await page.fill('#country', 'Kenya');
    assert.equal(await page.locator('#country-code').innerText(), 'KE');
    assert.deepEqual(await program.closeWindow(), { code: 1, signal: null }, 'closing the window ends the program with status 1');
  } finally {
    if (!program.ended) await program.kill();
  }
});

test('saved options are restored after the program starts again, and START sends them as the bot needs them', async () => {
  let program = await startProgram(folder.path);
  let { page } = program;
  try {
    await page.fill('#email', 'ann@writers.test');
    await page.fill('#password', 'correct horse');
    await page.fill('#phone-digits', '4321');
    await page.check('#always-assert');
    await page.fill('#country', 'Kenya');

    await page.click('[data-tab=criteria]');
    for (const [list, pick] of [['subjects', ['Nursing', 'History']], ['types', ['Essay']], ['work-types', ['Writing from scratch']], ['levels', ['Bachelor']]]) {
      await page.click(`#${list} .multi-none`);
      for (const text of pick) {
        await page.fill(`#${list} .multi-search`, text);
        await page.locator(`#${list}`).getByLabel(text, { exact: true }).check();
      }
      await page.fill(`#${list} .multi-search`, '');
    }
    await page.fill('#min-deadline', '24');
    await page.fill('#min-pages', '2');
    await page.fill('#max-pages', '12');
    await page.fill('#min-cpp', '7.5');
    await page.fill('#blacklisted-words', 'plagiarism\nrush job\n');
    await page.fill('#blacklisted-clients', '13, 77 vip-x');

    await page.click('[data-tab=bidding]');
    await page.check('input[name=pricing-mode][value=percentage]');
    await page.fill('#pricing-value', '90');
    await page.locator('#messages textarea').first().fill('First message');
    await page.click('#add-message');
    await page.locator('#messages textarea').nth(1).fill('Second message');
    await page.fill('#refresh-rate', '3');
    await page.check('#adjust-refresh-rate');
    await page.check('#maintain-browser');

    assert.ok(await page.locator('#save-options.unsaved').count(), 'unsaved changes are shown on the Save button');
    await page.click('#save-options');
    await page.locator('#save-options:not(.unsaved)').waitFor();
    assert.equal((await program.closeWindow()).code, 1);
  } finally {
    if (!program.ended) await program.kill();
  }

  program = await startProgram(folder.path);
  page = program.page;
  try {
    await page.waitForFunction(() => document.getElementById('email').value !== '');
    assert.equal(await page.inputValue('#email'), 'ann@writers.test');
    assert.equal(await page.inputValue('#password'), '', 'the password is not saved');
    await page.fill('#password', 'correct horse');
    assert.equal(await page.getAttribute('#password', 'type'), 'password', 'the password stays masked');
    await page.click('#show-password');
    assert.equal(await page.getAttribute('#password', 'type'), 'text');
    assert.equal(await page.inputValue('#country'), 'Kenya');
    await page.click('[data-tab=criteria]');
    assert.equal(await page.locator('#subjects .multi-count').innerText(), '2 of 79 chosen');
    await page.click('[data-tab=bidding]');
    assert.equal(await page.locator('#messages textarea').count(), 2);
    assert.equal(await page.locator('#pricing-value-label').innerText(), 'Percentage of the writer price');

    await program.recordCalls(['open_bot']);
    await page.click('#start');
    await page.waitForFunction(() => window.sentCalls.some((entry) => entry.call === 'open_bot'));
    const [{ args: [record] }] = await program.sentCalls('open_bot');
    assert.deepEqual(record, {
      email: 'ann@writers.test',
      password: 'correct horse',
      phone_digits: '4321',
      log_via_email: false,
      manual_login: false,
      use_proxy: false,
      proxy_to_use: '',
      always_assert: true,
      proxy_location: 'KE',
      lauch_browser: false,
      maintain_browser: true,
      refresh_rate: 3,
      adjust_refresh_rate: true,
      bid_message: 'First message#Second message',
      min_deadline: 24,
      min_pages: 2,
      max_pages: 12,
      subjects: ['history', 'nursing'],
      types: ['essay'],
      work_types: ['writing from scratch'],
      levels: ['bachelor'],
      min_cpp: 7.5,
      blacklisted_words: ['plagiarism', 'rush job'],
      blacklisted_clients: [13, 77, 'vip-x'],
      pricing: { mode: 'percentage', value: 90 },
      // The Notifications section as a new writer finds it.
      notifications: { events: ['bid_placed', 'bot_stopped', 'program_ending', 'outage_began', 'outage_ended', 'replies_changed'], desktop: true, webhook_url: '', sound: true, volume: 0.6 },
    });
  } finally {
    await program.kill();
  }
});
