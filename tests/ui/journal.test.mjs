// The bid journal in the panel: a journal seeded before the program starts
// shows in the dashboard strip as today's counts, and in the History tab as
// a table that filters, searches and pages, a chart of the last 24 hours,
// the share of each rejection reason today, and an export into Downloads.
// A journal that cannot be opened is said in the History tab while the rest
// of the panel works. The screenshots of the dashboard and the History tab
// are kept.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { account, eventually, fillAccount, openHome, order, patience, paths, startBidding } from './harness.mjs';

const hourMs = 3_600_000;
const vendorFolder = (home) => path.join(home, '.local', 'share', 'Corvalis Technologies');

const rejection = {
  deadline: { code: 'deadline', text: '!!! Deadline is less than your specification' },
  cpp: { code: 'cpp', text: '!!! Order cpp less than your specification' },
  words: { code: 'words', text: '!!! Blacklisted word available in assignment <<exam>>' },
};

// 45 orders over the last 22 hours, newest first, and two from three days
// ago: every decision, reasons alone and together, three titles with a word
// to search for, one with a comma and quotes for the export.
function seededOrders(now) {
  const orders = [];
  for (let index = 0; index < 45; index += 1) {
    const listed = now - 60_000 - index * 29 * 60_000;
    const decision = index % 5 === 0 ? 'bid' : index % 11 === 3 ? 'failed' : index % 13 === 7 ? 'refused' : 'rejected';
    const reasons = decision !== 'rejected' ? []
      : index % 3 === 0 ? [rejection.deadline, rejection.cpp]
        : index % 3 === 1 ? [rejection.cpp] : [rejection.words];
    orders.push({
      listed_at: listed / 1000,
      account: 'ann@writers.test',
      order_id: String(70000 + index),
      title: index % 15 === 4 ? `Quantum optics review ${index}` : index === 6 ? 'Ethics, "care" and duty' : `Patient care plan ${index}`,
      subject: 'Nursing',
      type: 'Essay',
      work_type: 'Writing from scratch',
      pages: 1 + (index % 6),
      cpp: 8 + (index % 7),
      deadline_hours: 48,
      writer_price: 30 + index,
      client_id: String(500 + index),
      decision,
      rejections: reasons,
      ...(decision === 'bid' ? { price: 40 + index / 4 } : {}),
      ...(decision === 'failed' ? { error: 'The bid request timed out' } : {}),
    });
  }
  for (const [index, id] of ['60001', '60002'].entries()) {
    orders.push({ listed_at: (now - 3 * 24 * hourMs - index * 60_000) / 1000, order_id: id, title: `Old order ${id}`, decision: 'rejected', rejections: [rejection.words] });
  }
  // Held for each of its reasons, listed at START, and one whose long title
  // and two reasons the table cannot show whole.
  const recent = (minutes) => (now - minutes * 60_000 - 20_000) / 1000;
  const held = (id, minutes, error, extra = {}) => ({
    listed_at: recent(minutes), account: 'ann@writers.test', order_id: id, title: `Held order ${id}`, subject: 'Nursing',
    pages: 3, cpp: 12, writer_price: 36, decision: 'held', error, ...extra,
  });
  orders.push(
    held('80001', 2, 'watch-only', { price: 36 }),
    held('80002', 3, 'held by the hourly bid limit'),
    held('80003', 4, 'held by the daily bid limit'),
    held('80004', 5, 'held outside the active hours'),
    { listed_at: recent(6), account: 'ann@writers.test', order_id: '80005', title: 'Listed before the start', decision: 'listed' },
    {
      listed_at: recent(7),
      account: 'ann@writers.test',
      order_id: '80006',
      title: longTitle,
      subject: 'Nursing',
      type: 'Research paper',
      work_type: 'Writing from scratch',
      pages: 60,
      cpp: 4.5,
      deadline_hours: 30.25,
      writer_price: 270,
      client_id: '913',
      decision: 'rejected',
      rejections: [
        { code: 'pages', text: '!!! Pages not within your range', compared: '60 pages; your range 1 to 40' },
        { code: 'cpp', text: '!!! Order cpp less than your specification', compared: '4.5 a page; your lowest 9' },
      ],
    },
  );
  return orders;
}

const longTitle = 'A systematic review of nurse-led discharge planning for older adults with heart failure in rural community hospitals';

const sameLocalDay = (a, b) => new Date(a).toDateString() === new Date(b).toDateString();
const listedMs = (order) => order.listed_at * 1000;

// A strict RFC 4180 reader: records end in CRLF, a field with a comma,
// quote, CR or LF is quoted, a quote in a quoted field is doubled.
function parseCsv(text) {
  const records = [];
  let index = 0;
  while (index < text.length) {
    const record = [];
    for (;;) {
      let field = '';
      if (text[index] === '"') {
        index += 1;
        for (;;) {
          if (index >= text.length) throw new Error('an unterminated quoted field');
          if (text[index] === '"') {
            if (text[index + 1] === '"') { field += '"'; index += 2; continue; }
            index += 1;
            break;
          }
          field += text[index++];
        }
      } else {
        while (index < text.length && text[index] !== ',' && text[index] !== '\r') {
          if (text[index] === '"' || text[index] === '\n') throw new Error(`a quote or LF in an unquoted field at ${index}`);
          field += text[index++];
        }
      }
      record.push(field);
      if (text[index] === ',') { index += 1; continue; }
      if (text.slice(index, index + 2) !== '\r\n') throw new Error(`a record that does not end in CRLF at ${index}`);
      index += 2;
      break;
    }
    records.push(record);
  }
  return records;
}

let suite;
let orders;
let seededAt;
before(async () => {
  suite = await openHome('journal');
  seededAt = Date.now();
  orders = seededOrders(seededAt);
  const file = path.join(suite.home, 'orders.json');
  writeFileSync(file, JSON.stringify(orders));
  execFileSync(paths.seedJournal, [path.join(vendorFolder(suite.home), 'journal.db'), file]);
});
after(() => suite?.close());

const tableIds = (page) => page.locator('#journal-rows tr').evaluateAll((rows) => rows.map((row) => row.dataset.orderId));
const newestFirst = (list) => [...list].sort((a, b) => b.listed_at - a.listed_at).map((order) => order.order_id);

// Waits until the table shows `ids`, and says what it shows otherwise.
async function expectRows(page, ids, what) {
  await eventually(async () => JSON.stringify(await tableIds(page)) === JSON.stringify(ids), what).catch(async (error) => {
    throw new Error(`${error.message}: the table shows ${JSON.stringify(await tableIds(page))}, not ${JSON.stringify(ids)}`);
  });
}

test('the dashboard and the History tab show the seeded journal: counts, chart, reasons, filters, search, paging and export', async (t) => {
  await suite.withProgram(async (program) => {
    const { page } = program;
    const today = orders.filter((order) => sameLocalDay(listedMs(order), Date.now()));
    const count = (decision) => today.filter((order) => order.decision === decision).length;

    await t.test('the dashboard shows today\'s counts and the last bid', async () => {
      const expected = {
        seen: String(today.filter((order) => order.decision !== 'listed').length),
        bids: String(count('bid')),
        rejections: String(count('rejected')),
        held: String(count('held')),
        errors: String(count('failed') + count('refused')),
      };
      const shown = async () => ({
        seen: await page.innerText('#dash-seen'),
        bids: await page.innerText('#dash-bids'),
        rejections: await page.innerText('#dash-rejections'),
        held: await page.innerText('#dash-held'),
        errors: await page.innerText('#dash-errors'),
      });
      await eventually(async () => JSON.stringify(await shown()) === JSON.stringify(expected), 'today\'s counts')
        .catch(async (error) => { throw new Error(`${error.message}: ${JSON.stringify(await shown())}`); });
      assert.ok(Number(expected.seen) > 0, 'the seeded orders of today are counted');
      const { seen, ...parts } = await shown();
      assert.equal(Number(seen), Object.values(parts).reduce((sum, part) => sum + Number(part), 0), 'the strip\'s counts add up to Seen');
      assert.match(await page.getAttribute('[data-kind=seen]', 'title'), /; 1 more listed at START were not judged$/);
      const lastBid = orders.filter((order) => order.decision === 'bid').sort((a, b) => b.listed_at - a.listed_at)[0];
      const at = new Date(listedMs(lastBid));
      const time = `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
      assert.match(await page.innerText('#dash-last-bid'), new RegExp(`^Last bid (\\w+ \\d+ )?${time} at ${lastBid.price.toFixed(2)}$`));
      await page.screenshot({ path: path.join(paths.artefacts, 'panel-dashboard.png') });
    });

    await t.test('the History tab pages through every order, newest first', async () => {
      await page.click('[data-tab=history]');
      const all = newestFirst(orders);
      await expectRows(page, all.slice(0, 20), 'the first page');
      assert.equal(await page.isDisabled('#journal-newer'), true);
      await page.click('#journal-older');
      await expectRows(page, all.slice(20, 40), 'the second page');
      assert.equal(await page.innerText('#journal-page'), 'Page 2');
      await page.click('#journal-older');
      await expectRows(page, all.slice(40), 'the last page');
      assert.equal(await page.isDisabled('#journal-older'), true, 'nothing older than the last page');
      await page.click('#journal-newer');
      await expectRows(page, all.slice(20, 40), 'back to the second page');
    });

    await t.test('the filter buttons show one decision, and All every one again', async () => {
      for (const decision of ['bid', 'rejected', 'held', 'refused', 'failed', 'all']) {
        await page.click(`.filters [data-decision=${decision}]`);
        const wanted = newestFirst(decision === 'all' ? orders : orders.filter((order) => order.decision === decision));
        await expectRows(page, wanted.slice(0, 20), `the ${decision} filter`);
        assert.ok(wanted.length > 0, `the seeds hold ${decision} orders`);
      }
      const failed = orders.find((order) => order.decision === 'failed');
      const row = page.locator(`#journal-rows tr[data-order-id="${failed.order_id}"]`);
      await page.click('.filters [data-decision=failed]');
      assert.equal(await row.locator('td').last().innerText(), `Failed\n${failed.error}`, 'a failure shows its cause');
      await page.click('.filters [data-decision=all]');
    });

    await t.test('each held row gives its own reason, and an order listed at START a row of its own', async () => {
      await page.click('.filters [data-decision=held]');
      const reasons = {
        80001: 'Held\nWatch only: would have bid 36.00',
        80002: 'Held\nHourly bid limit reached',
        80003: 'Held\nDaily bid limit reached',
        80004: 'Held\nOutside the active hours',
      };
      await expectRows(page, Object.keys(reasons), 'the held orders');
      for (const [id, text] of Object.entries(reasons)) {
        assert.equal(await page.locator(`#journal-rows tr[data-order-id="${id}"] td`).last().innerText(), text, `order ${id}`);
      }
      await page.click('.filters [data-decision=all]');
      assert.equal(await page.locator('#journal-rows tr[data-order-id="80005"] td').last().innerText(), 'Listed\nlisted at START, not judged');
    });

    await t.test('a row opens to show the order whole and what the filter compared, and stays open when the table is drawn again', async () => {
      const row = page.locator('#journal-rows tr[data-order-id="80006"]');
      const cut = await row.locator('.title-text').evaluate((title) => title.scrollHeight > title.clientHeight + 1);
      assert.ok(cut, 'the long title is cut in the table');
      await row.click();
      const details = page.locator('#journal-rows tr.details');
      await details.waitFor();
      const shown = await details.locator('dt').evaluateAll((terms) =>
        Object.fromEntries(terms.map((term) => [term.textContent, term.nextElementSibling.textContent])));
      assert.equal(shown.Title, longTitle);
      assert.equal(shown['Pages out of range'], '60 pages; your range 1 to 40');
      assert.equal(shown['Price per page too low'], '4.5 a page; your lowest 9');
      assert.equal(shown.Decision, 'Rejected: Pages not within your range; Order cpp less than your specification');
      for (const [term, value] of [['Order', '80006'], ['Pages', '60'], ['Paper type', 'Research paper'], ['Client', '913'],
        ['Price per page', '4.50'], ['Writer price', '270.00'], ['Deadline', '30.25 hours left'], ['Account', 'ann@writers.test']]) {
        assert.equal(shown[term], value, term);
      }
      assert.equal(await row.getAttribute('aria-expanded'), 'true');
      // Another page and back: the row is drawn again, still open.
      await page.click('#journal-older');
      await page.click('#journal-newer');
      await page.locator('#journal-rows tr.details[data-details-of]').waitFor();
      assert.equal(await page.locator('#journal-rows tr[data-order-id="80006"]').getAttribute('aria-expanded'), 'true');
      await page.locator('#journal-rows tr[data-order-id="80006"]').evaluate((opened) => opened.scrollIntoView());
      await page.screenshot({ path: path.join(paths.artefacts, 'panel-history-details.png') });
      // Enter closes it again, as a click does.
      await page.locator('#journal-rows tr[data-order-id="80006"]').press('Enter');
      await details.waitFor({ state: 'detached' });
    });

    await t.test('the search finds titles and reasons, any case, within the filter', async () => {
      for (const [text, match] of [
        ['QUANTUM', (order) => order.title.includes('Quantum')],
        ['blacklisted word', (order) => order.rejections?.some((reason) => reason.code === 'words')],
        ['"care"', (order) => order.title.includes('"care"')],
      ]) {
        await page.fill('#journal-search', text);
        await expectRows(page, newestFirst(orders.filter(match)).slice(0, 20), `the search for ${text}`);
      }
      await page.fill('#journal-search', 'quantum');
      await page.click('.filters [data-decision=bid]');
      await expectRows(page, newestFirst(orders.filter((order) => order.title.includes('Quantum') && order.decision === 'bid')), 'a search within the bids');
      await page.fill('#journal-search', 'no order has this');
      await expectRows(page, [], 'a search that finds nothing');
      assert.equal(await page.isVisible('#journal-empty'), true);
      await page.fill('#journal-search', '');
      await page.click('.filters [data-decision=all]');
      await expectRows(page, newestFirst(orders).slice(0, 20), 'everything again');
    });

    await t.test('the chart draws each of the last 24 hours\' bids and rejections to one scale', async () => {
      const hourStart = new Date();
      hourStart.setMinutes(0, 0, 0);
      const first = hourStart.getTime() - 23 * hourMs;
      const expected = Array.from({ length: 24 }, () => ({ bid: 0, rejected: 0 }));
      for (const order of orders) {
        const slot = Math.floor((listedMs(order) - first) / hourMs);
        if (slot >= 0 && slot < 24 && (order.decision === 'bid' || order.decision === 'rejected')) expected[slot][order.decision] += 1;
      }
      const bars = await page.locator('#journal-chart g.hour').evaluateAll((groups) => groups.map((group) => {
        const bar = (kind) => group.querySelector(`rect.${kind}`);
        return {
          bid: Number(bar('bid').dataset.count),
          rejected: Number(bar('rejected').dataset.count),
          heights: [bar('bid').getBBox().height, bar('rejected').getBBox().height],
        };
      }));
      assert.deepEqual(bars.map(({ bid, rejected }) => ({ bid, rejected })), expected);
      const most = Math.max(...expected.flatMap((hour) => [hour.bid, hour.rejected]));
      const full = bars.flatMap((bar) => bar.heights).reduce((a, b) => Math.max(a, b));
      assert.ok(full > 40, `the tallest bar is drawn (${full} units)`);
      bars.forEach((bar, index) => {
        assert.ok(Math.abs(bar.heights[0] - (full * bar.bid) / most) < 0.05, `hour ${index}: the bids' bar to scale`);
        assert.ok(Math.abs(bar.heights[1] - (full * bar.rejected) / most) < 0.05, `hour ${index}: the rejections' bar to scale`);
      });
    });

    await t.test('"why not" gives each reason\'s share of today\'s rejected orders', async () => {
      const rejected = today.filter((order) => order.decision === 'rejected');
      const shares = {};
      for (const code of ['deadline', 'cpp', 'words', 'pages']) {
        const hits = rejected.filter((order) => order.rejections.some((reason) => reason.code === code)).length;
        if (hits > 0) shares[code] = `${Math.round((hits / rejected.length) * 100)}%`;
      }
      const shown = await page.locator('#why-not li').evaluateAll((items) =>
        Object.fromEntries(items.map((item) => [item.dataset.code, item.querySelector('.why-share').textContent])));
      assert.deepEqual(shown, shares);
      assert.equal(await page.innerText('#why-not li[data-code=cpp] .why-name'), 'Price per page too low');
      await page.locator('.settings').evaluate((box) => { box.scrollTop = 0; });
      await page.screenshot({ path: path.join(paths.artefacts, 'panel-history.png') });
    });

    await t.test('Export writes the chosen days as CSV into Downloads and says where', async () => {
      // The range says it is the export's, and stands apart from what filters the table.
      assert.equal(await page.getByLabel('Export the orders of').getAttribute('id'), 'export-range');
      assert.equal(await page.locator('.journal-tools #export-range, .journal-pager #export-range').count(), 0);
      const downloads = path.join(suite.home, 'Downloads');
      for (const [range, wanted] of [['', orders], ['1', today]]) {
        await page.selectOption('#export-range', range);
        await page.click('#journal-export');
        const note = page.locator('#journal-export-note');
        await eventually(async () => (await note.innerText()).startsWith('Saved as '), 'the export\'s note');
        const file = (await note.innerText()).slice('Saved as '.length);
        assert.equal(path.dirname(file), downloads);
        assert.ok(readdirSync(downloads).includes(path.basename(file)));
        await program.waitForConsole(`The journal was exported to ${file}`);
        const [header, ...rows] = parseCsv(readFileSync(file, 'utf8'));
        assert.equal(header.slice(0, 5).join(','), 'listed_at,day,account,order_id,title');
        const column = (name) => header.indexOf(name);
        assert.deepEqual(rows.map((row) => row[column('order_id')]).sort(), wanted.map((order) => order.order_id).sort());
        for (const row of rows) {
          const order = orders.find((seeded) => seeded.order_id === row[column('order_id')]);
          assert.equal(row[column('title')], order.title);
          assert.equal(row[column('decision')], order.decision);
        }
      }
    });
  });
});

test('the dashboard counts move as the bot judges and bids, without a reload', async () => {
  await suite.withProgram(async (program) => {
    const { page } = program;
    const counts = async () => ({
      seen: Number(await page.innerText('#dash-seen')),
      bids: Number(await page.innerText('#dash-bids')),
      rejections: Number(await page.innerText('#dash-rejections')),
    });
    await eventually(async () => (await counts()).seen > 0, 'the seeded counts');
    const before = await counts();
    await page.click('[data-tab=criteria]');
    await page.fill('#min-pages', '1');
    await page.fill('#max-pages', '10');
    await startBidding({ page, program });
    await program.waitForConsole('Bid process started');
    await suite.sandbox.addOrder({ order: order(7001, { pages: 40 }) });
    await suite.sandbox.addOrder({ order: order(7002) });
    await eventually(async () => (await suite.sandbox.bids()).some((bid) => bid.order === '7002'), 'the bid on order 7002');
    const expected = { seen: before.seen + 2, bids: before.bids + 1, rejections: before.rejections + 1 };
    await eventually(async () => JSON.stringify(await counts()) === JSON.stringify(expected), 'the dashboard showing both orders')
      .catch(async (error) => {
        throw new Error(`${error.message}: it shows ${JSON.stringify(await counts())}, not ${JSON.stringify(expected)}`);
      });
    const bid = (await suite.sandbox.bids()).find((entry) => entry.order === '7002');
    assert.match(await page.innerText('#dash-last-bid'), new RegExp(`^Last bid .+ at ${Number(bid.bid).toFixed(2).replace('.', '\\.')}$`));
  });
});

test('after a restart of the program the caps count the bids of earlier runs, and Protection shows them', async () => {
  await suite.withProgram(async (program) => {
    const { page } = program;
    // The earlier start bid on order 7002; the seeds hold nine bids of the
    // last day, one of them in the last hour.
    await fillAccount(page);
    await page.click('[data-tab=bidding]');
    await eventually(async () => (await page.innerText('#bid-counts')) === '2 bids this hour, 10 today', 'the counts beside the caps')
      .catch(async (error) => { throw new Error(`${error.message}: ${await page.innerText('#bid-counts')}`); });
    await page.fill('#max-bids-per-hour', '2');
    await page.click('#start');
    const oldest = new Date(seededAt - 60_000 + hourMs);
    const resumes = `${String(oldest.getHours()).padStart(2, '0')}:${String(oldest.getMinutes()).padStart(2, '0')}`;
    // The earlier bids fill the cap at once: the light says so from the first poll.
    await program.waitForState('at_bid_limit', patience.long);
    await program.waitForConsole(`Hourly bid limit reached (2); bidding resumes at ${resumes}`, patience.long);
    const bidsBefore = (await suite.sandbox.bids()).length;
    await suite.sandbox.addOrder({ order: order(7101) });
    await page.click('[data-tab=history]');
    await page.locator('#journal-rows tr[data-order-id="7101"][data-decision=held]').waitFor({ timeout: patience.long });
    assert.equal(await page.locator('#journal-rows tr[data-order-id="7101"] td').last().innerText(), 'Held\nHourly bid limit reached');
    assert.equal((await suite.sandbox.bids()).length, bidsBefore, 'no bid past the cap');
    await page.click('[data-tab=bidding]');
    // A different e-mail is another account, whose bids are counted apart.
    await page.click('[data-tab=account]');
    await page.fill('#email', 'bea@writers.test');
    await page.click('[data-tab=bidding]');
    await eventually(async () => (await page.innerText('#bid-counts')) === '0 bids this hour, 0 today', 'another account\'s counts');
  });
});

test('a journal that cannot be opened is said in the History tab and on the dashboard; the rest of the panel works', async () => {
  const journal = path.join(vendorFolder(suite.home), 'journal.db');
  renameSync(journal, `${journal}.kept`);
  mkdirSync(journal);
  await suite.withProgram(async (program) => {
    const { page } = program;
    await page.locator('#dashboard.unavailable').waitFor({ state: 'attached' });
    assert.equal(await page.innerText('#dash-last-bid'), 'Journal not available');
    await page.click('[data-tab=history]');
    const error = page.locator('#journal-error');
    await error.waitFor({ state: 'visible' });
    assert.match(await error.innerText(), /^The bid journal is not available: journal.db could not be opened: .+/);
    assert.equal(await page.getAttribute('#dashboard', 'title'), await error.innerText());
    assert.equal(await page.locator('#journal-rows tr').count(), 0);
    await page.click('[data-tab=account]');
    await page.fill('#email', account.email);
    await page.click('[data-tab=bidding]');
    await eventually(async () => (await page.innerText('#bid-counts')).startsWith('Bids so far not known: The bid journal is not available: '), 'the counts not known');
    // The other tabs still fill from the program.
    await page.click('[data-tab=criteria]');
    assert.ok(await page.locator('#subjects .multi-items li').count() > 10);
  });
});

