// The panel for all-day use: nothing to press beyond the window's edge, a
// proxies table that fits the window, a search that says when it
// finds nothing, tabs that show where START found a problem, console lines
// with the time they came, and saved options that come back exactly as saved.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { account, expectOneBidEach, openHome, patience } from './harness.mjs';

const windowWidth = 600;

let suite;
before(async () => {
  suite = await openHome('polish', {
    account,
    orders: [],
    update: { version: '2.2', updater_link: 'http://updates.sandbox-market.com/files/tolvane-setup-2.2.bin' },
  });
});
after(() => suite?.close());

// Every element the writer can press or type in that is shown now and
// either reaches past the window's right edge or lies under the scroll bar
// of a box that scrolls it, each with where it reaches.
const outOfReach = (page) => page.evaluate(() => {
  const describe = (element) => element.id ? `#${element.id}`
    : `${element.tagName.toLowerCase()}${element.className ? `.${String(element.className).trim().split(/\s+/).join('.')}` : ''} "${(element.textContent || element.getAttribute('aria-label') || '').trim().slice(0, 30)}"`;
  const edge = window.innerWidth;
  const found = [];
  for (const element of document.querySelectorAll('button, input, select, textarea, label, a[href], [tabindex]')) {
    if (!element.checkVisibility()) continue;
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    if (box.right > edge + 0.5) found.push(`${describe(element)} reaches ${box.right}`);
    for (let parent = element.parentElement; parent; parent = parent.parentElement) {
      const scrolls = /auto|scroll/.test(getComputedStyle(parent).overflowY) && parent.scrollHeight > parent.clientHeight;
      if (!scrolls) continue;
      const inside = parent.getBoundingClientRect().left + parent.clientLeft + parent.clientWidth;
      if (box.right > inside + 0.5) found.push(`${describe(element)} reaches ${box.right}, under the scroll bar of ${describe(parent)} at ${inside}`);
    }
  }
  return found;
});

const tabs = ['account', 'criteria', 'bidding', 'proxies', 'history'];

// The tabs whose mark is shown.
const markedTabs = (page) => page.locator('[role=tab]').evaluateAll((all) =>
  all.filter((tab) => tab.querySelector('.tab-mark').checkVisibility()).map((tab) => tab.dataset.tab));

// The number of line boxes the text of `locator` takes.
const lineCount = (locator) => locator.evaluate((element) => {
  const range = document.createRange();
  range.selectNodeContents(element);
  return range.getClientRects().length;
});

const printLine = (page, text) => page.evaluate(async (line) => (await import('/bridge.js')).call('print_for_js', line), text);

test('the panel at its window\'s size: all within reach, the proxies table fits, an empty search and the refused tabs are shown, console lines are timed', async (t) => {
  await suite.withProgram(async (program) => {
    const { page } = program;
    assert.equal(await page.evaluate(() => window.innerWidth), windowWidth, 'the window keeps its width');
    await program.recordCalls(['open_bot']);
    // The update check's lines are in before the console is read.
    await program.waitForConsole('Latest version: 2.2');

    await t.test('the proxies table fits the window, its Delete on one line', async () => {
      await page.click('[data-tab=proxies]');
      const proxy = {
        name: 'frankfurt-am-main-datacentre-seven',
        proxy: '203.0.113.250',
        httpPort: '65535',
        socksPort: '1080',
        usename: 'a-rather-long-user-name-for-a-proxy',
        password: 'pa55word',
      };
      for (const [name, value] of Object.entries(proxy)) await page.fill(`#proxy-form [name=${name}]`, value);
      await page.click('#add-proxy');
      await page.locator('#proxy-form-note', { hasText: `Proxy ${proxy.name} saved.` }).waitFor();

      const remove = page.getByRole('button', { name: `Delete proxy ${proxy.name}`, exact: true });
      assert.equal(await lineCount(remove), 1, 'Delete on one line');
      const [removeBox, addBox] = [await remove.boundingBox(), await page.locator('#add-proxy').boundingBox()];
      assert.equal(removeBox.height, addBox.height, 'Delete is as high as the one-line Add proxy');
      const fits = await page.locator('table.proxies').evaluate((table) => {
        const frame = table.closest('fieldset');
        const settings = table.closest('.settings');
        return {
          table: table.getBoundingClientRect().right <= frame.getBoundingClientRect().right - frame.clientLeft,
          settings: settings.scrollWidth <= settings.clientWidth,
        };
      });
      assert.deepEqual(fits, { table: true, settings: true });
    });

    await t.test('a list search that matches nothing says so', async () => {
      await page.click('[data-tab=criteria]');
      for (const [list, search, matches] of [['subjects', 'zzqx', 0], ['types', 'dissertation', 10], ['levels', 'doctorate', 0]]) {
        await page.fill(`#${list} .multi-search`, search);
        const note = page.locator(`#${list} .multi-no-match`);
        assert.equal(await page.locator(`#${list} .multi-items li:visible`).count(), matches, `${list} "${search}"`);
        assert.equal(await note.isVisible(), matches === 0, `${list} "${search}": "No match" shown only when nothing matches`);
        if (matches === 0) assert.equal(await note.innerText(), 'No match');
        await page.fill(`#${list} .multi-search`, '');
        assert.equal(await note.isVisible(), false, `${list}: an emptied search shows the whole list again`);
      }
    });

    await t.test('the tabs holding a refused field carry a mark until the fields are mended', async () => {
      // A fresh panel has neither e-mail nor password, and an empty cover message.
      await page.click('[data-tab=proxies]');
      assert.deepEqual(await markedTabs(page), []);
      await page.click('#start');
      assert.equal(await page.locator('#problems').innerText(), 'START was not sent: three fields need attention.');
      assert.deepEqual(await markedTabs(page), ['account', 'bidding'], 'e-mail and password, and the cover message');
      assert.equal(await page.getAttribute('[data-tab=bidding]', 'title'), 'A field here needs attention');

      await page.fill('#email', account.email);
      assert.deepEqual(await markedTabs(page), ['account', 'bidding'], 'the password is still refused');
      await page.fill('#password', account.password);
      assert.deepEqual(await markedTabs(page), ['bidding']);
      await page.click('[data-tab=bidding]');
      await page.locator('#messages textarea').first().fill('Hello');
      assert.deepEqual(await markedTabs(page), []);
      assert.equal(await page.getAttribute('[data-tab=bidding]', 'title'), null);
      assert.deepEqual(await program.sentCalls('open_bot'), []);
    });

    await t.test('each console line shows the time it came, and its text stays what was written', async () => {
      await page.click('#clear-console');
      const before = await page.evaluate(() => Date.now());
      const written = ['A stamped line', 'first part', '\tsecond part  '];
      await printLine(page, written[0]);
      await printLine(page, `${written[1]}\n${written[2]}`);
      await program.waitForConsole('second part');
      const lines = await page.locator('#console .line').evaluateAll((all, since) => {
        const clock = (ms) => {
          const date = new Date(ms);
          return [date.getHours(), date.getMinutes(), date.getSeconds()].map((part) => String(part).padStart(2, '0')).join(':');
        };
        const times = new Set();
        for (let second = Math.floor(since / 1000) * 1000; second <= Date.now(); second += 1000) times.add(clock(second));
        return all.map((line) => {
          const range = document.createRange();
          range.selectNodeContents(line);
          return {
            text: line.textContent,
            shown: line.innerText,
            timeInRange: times.has(line.dataset.time),
            // Where the text begins, past the time drawn before it.
            textIndent: range.getClientRects()[0].left - line.getBoundingClientRect().left,
          };
        });
      }, before);
      assert.deepEqual(lines.map(({ text, shown, timeInRange }) => ({ text, shown, timeInRange })),
        written.map((text) => ({ text, shown: text, timeInRange: true })));
      for (const { text, textIndent } of lines) assert.ok(textIndent > 40, `"${text}" begins ${textIndent} px in, after its time`);
      assert.equal(await page.locator('#console').textContent(), written.join(''), 'the console holds only the text written');
    });

    await t.test('nothing to press lies past the window\'s edge or under a scroll bar', async () => {
      await page.locator('#update-offer').waitFor({ state: 'visible', timeout: patience.short });
      // Enough lines that the console scrolls, read from its top while more
      // come, so that Jump to end shows.
      for (let line = 0; line < 40; line += 1) await printLine(page, `line ${line}`);
      await page.locator('#console').evaluate((box) => { box.scrollTop = 0; box.dispatchEvent(new Event('scroll')); });
      await printLine(page, 'one more');
      await page.locator('#jump-to-end').waitFor({ state: 'visible' });
      // A refused START, so that the banner and the problem notes show.
      await page.click('[data-tab=account]');
      await page.fill('#email', '');
      await page.click('#start');
      await page.locator('#problems').waitFor({ state: 'visible' });

      for (const tab of tabs) {
        await page.click(`[data-tab=${tab}]`);
        assert.deepEqual(await outOfReach(page), [], `on the ${tab} tab`);
      }
      await page.click('#clear-cache');
      assert.equal(await page.locator('#confirm-clear').evaluate((dialog) => dialog.open), true);
      assert.deepEqual(await outOfReach(page), [], 'with the clear-cache dialog open');
      await page.keyboard.press('Escape');
      assert.deepEqual(await program.sentCalls('open_bot'), []);
    });
  });
});

test('cover messages with line feeds, tabs and spaces at their ends come back exactly after Save and a restart, and START bids with them', async () => {
  const first = '\n Hello A\t\n';
  const second = '\n\tHello B, ready \n';
  const saved = `${first}#${second}`;

  await suite.withProgram(async (program) => {
    const { page } = program;
    await page.fill('#email', account.email);
    await page.click('[data-tab=bidding]');
    await page.locator('#messages textarea').first().fill(first);
    await page.click('#add-message');
    await page.locator('#messages textarea').nth(1).fill(second);
    await program.recordCalls();
    await page.click('#save-options');
    await page.locator('#save-options:not(.unsaved)').waitFor();
    const [{ args: [record] }] = await program.sentCalls('save_selected_options');
    assert.equal(record.bid_message, saved, 'Save stores the messages as typed');
    assert.equal((await program.closeWindow()).code, 1);
  });

  await suite.withProgram(async (program) => {
    const { page } = program;
    await page.waitForFunction(() => document.getElementById('email').value !== '');
    await page.click('[data-tab=bidding]');
    assert.deepEqual(await page.locator('#messages textarea').evaluateAll((boxes) => boxes.map((box) => box.value)), [first, second]);

    await page.click('[data-tab=account]');
    await page.fill('#password', account.password);
    await program.recordCalls();
    await page.click('#start');
    await program.waitForState('bidding', patience.long);
    await program.waitForConsole('Bid process started', patience.long);
    // With an unsaved change marked on Save options, the action bar is at its fullest.
    await page.locator('#last-poll').waitFor({ state: 'visible', timeout: patience.long });
    await page.fill('#phone-digits', '12');
    await page.locator('#save-options.unsaved').waitFor();
    assert.equal(await page.locator('.bot-state-text').evaluate((text) => text.scrollWidth <= text.clientWidth), true,
      'the light\'s word is shown whole beside the last poll\'s age');
    const [{ args: [record] }] = await program.sentCalls('open_bot');
    assert.equal(record.bid_message, saved, 'START sends what was saved');

    // The bot takes line feeds off a message's ends and nothing else.
    const ids = [3001, 3002, 3003, 3004];
    await expectOneBidEach(suite.sandbox, ids);
    const reasons = new Set([' Hello A\t', '\tHello B, ready ']);
    for (const bid of await suite.sandbox.bids()) {
      assert.ok(reasons.has(bid.reason), `order ${bid.order} went with ${JSON.stringify(bid.reason)}`);
    }
    assert.equal((await program.closeWindow()).code, 1);
  });
});
