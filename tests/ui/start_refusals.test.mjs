// A record the bot could not use is pointed out on the page, and START sends
// nothing until it is put right; a record the program refuses is pointed out
// on the field the program names.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fillAccount, openPanel } from './harness.mjs';

let panel;
before(async () => {
  panel = await openPanel('refusals');
  await fillAccount(panel.page);
  await panel.program.recordCalls(['open_bot']);
});
after(() => panel?.close());

// Each case breaks one thing in an otherwise good form, names the tab and
// the element that must show the problem, and puts the form back, after
// which the banner and every mark must be gone (`partly` first puts one of
// two problems right, after which the banner counts the other). Every case
// is made from the Proxies tab, so START must bring the problem's tab up.
const cases = [
  {
    name: 'a missing e-mail',
    tab: 'account',
    marked: '#email[aria-invalid=true]',
    breakIt: (page) => page.fill('#email', ''),
    mend: (page) => page.fill('#email', 'ann@writers.test'),
  },
  {
    name: 'a page range whose minimum exceeds its maximum',
    tab: 'criteria',
    marked: '#max-pages[aria-invalid=true]',
    breakIt: async (page) => { await page.fill('#min-pages', '30'); await page.fill('#max-pages', '10'); },
    // The minimum, not the marked maximum, is put right.
    mend: (page) => page.fill('#min-pages', '1'),
  },
  {
    name: 'no cover message',
    tab: 'bidding',
    marked: '#messages.invalid',
    breakIt: (page) => page.locator('#messages textarea').first().fill('   '),
    mend: (page) => page.locator('#messages textarea').first().fill('Hello'),
  },
  {
    name: 'a proxy asked for but none chosen, nor the country it must be in',
    tab: 'account',
    problems: 'two fields need',
    marked: '#proxy-to-use[aria-invalid=true]',
    breakIt: (page) => page.check('#use-proxy'),
    partly: (page) => page.fill('#country', 'Kenya'),
    mend: async (page) => { await page.uncheck('#use-proxy'); await page.fill('#country', ''); },
  },
  {
    name: 'no subject chosen',
    tab: 'criteria',
    marked: '#subjects.invalid',
    breakIt: (page) => page.click('#subjects .multi-none'),
    mend: (page) => page.click('#subjects .multi-all'),
  },
  {
    name: 'an empty price',
    tab: 'bidding',
    marked: '#pricing-value[aria-invalid=true]',
    breakIt: (page) => page.fill('#pricing-value', ''),
    mend: (page) => page.fill('#pricing-value', '12'),
  },
];

test('START refuses each unusable record on the page and sends nothing', async (t) => {
  const { page, program } = panel;
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page.click(`[data-tab=${c.tab}]`);
      await c.breakIt(page);
      await page.click('[data-tab=proxies]');
      await page.click('#start');
      assert.equal(await page.locator(`[data-tab=${c.tab}]`).getAttribute('aria-selected'), 'true', 'the tab with the problem is shown');
      assert.ok(await page.locator(c.marked).isVisible(), `${c.marked} is marked`);
      assert.equal(await page.locator('#problems').innerText(), `START was not sent: ${c.problems ?? 'one field needs'} attention.`);
      assert.deepEqual(await program.sentCalls('open_bot'), []);
      if (c.partly) {
        await c.partly(page);
        assert.equal(await page.locator('#problems').innerText(), 'START was not sent: one field needs attention.', 'the banner counts what is left');
      }
      await c.mend(page);
      assert.equal(await page.locator('#problems').isVisible(), false, 'the banner goes once the form is put right');
      assert.equal(await page.locator('.settings [aria-invalid=true], .settings .invalid').count(), 0, 'and so does every mark');
      assert.deepEqual(await page.locator('[role=tab] .tab-mark').evaluateAll((marks) => marks.filter((mark) => !mark.hidden).length), 0, 'and every tab\'s mark');
    });
  }

  await page.click('#start');
  assert.equal(await page.locator('#problems').isVisible(), false);
  assert.equal(await page.locator('[aria-invalid=true], .invalid').count(), 0);
  assert.equal((await program.sentCalls('open_bot')).length, 1, 'the mended form is sent');
});

test('a record the program refuses is marked on the field the program names, until that field is changed', async () => {
  const { page, program } = panel;
  // A page of its own, whose START reaches the program.
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#country-list option').length > 0);
  await fillAccount(page);
  // The page takes 1e20 for a whole number; the program, which counts the
  // bids exactly, does not, and says so before it starts anything.
  await page.fill('#max-bids-per-hour', '1e20');
  await page.click('[data-tab=account]');
  await page.click('#start');
  const marked = page.locator('#max-bids-per-hour[aria-invalid=true]');
  await marked.waitFor();
  assert.equal(await page.locator('[data-tab=bidding]').getAttribute('aria-selected'), 'true', 'the tab with the field is shown');
  assert.equal(await page.locator('#problems').innerText(), 'The program refused START: one field needs attention.');
  assert.match(await page.locator('#protection .problem-note').innerText(), /^'max_bids_per_hour' must be a whole number of at least 1/);
  assert.equal(await page.locator('#bot-state').getAttribute('data-state'), 'idle');

  // The page's own checks cannot judge it: an edit elsewhere leaves the mark.
  await page.fill('#refresh-rate', '3');
  assert.ok(await marked.isVisible(), 'the mark stays while another field changes');
  await page.fill('#max-bids-per-hour', '4');
  assert.equal(await page.locator('#problems').isVisible(), false, 'the banner goes once the field is changed');
  assert.equal(await page.locator('.settings [aria-invalid=true]').count(), 0);
  await program.closeWindow();
});
