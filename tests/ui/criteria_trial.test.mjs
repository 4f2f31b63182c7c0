// The History tab's "Try these criteria": the criteria the form holds now,
// run by the program over a journal seeded before it starts, say how many
// orders would have been bid on, why the others would be turned away, and
// which orders they gain and lose, with the sum of their prices; the window
// of days chosen counts.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { account, eventually, fillAccount, openHome, paths, patience } from './harness.mjs';

const vendorFolder = (home) => path.join(home, '.local', 'share', 'Corvalis Technologies');

// Nursing essays as the panel's starting criteria judged them: bid on at a
// price per page of 5 or more, turned away below it; one from 20 days ago;
// one of another account, one listed at START and one that could not be
// read, which never count.
function seededOrders(now) {
  const judged = (id, hoursAgo, cpp, decision, changes = {}) => ({
    listed_at: (now - hoursAgo * 3_600_000) / 1000,
    account: account.email,
    order_id: id,
    title: `Care plan ${id}`,
    subject: 'Nursing',
    type: 'Essay',
    work_type: 'Writing from scratch',
    pages: 4,
    cpp,
    deadline_hours: 48,
    writer_price: cpp * 4,
    client_id: '555',
    received: { client_id: 555 },
    description: 'Discuss the nursing process.',
    decision,
    ...(decision === 'rejected' ? { rejections: [{ code: 'cpp', text: '!!! Order cpp less than your specification' }] } : {}),
    ...changes,
  });
  return [
    judged('91001', 1, 12, 'bid'),
    judged('91002', 2, 6, 'bid'),
    judged('91003', 3, 4, 'rejected'),
    judged('91004', 4, 3, 'rejected'),
    judged('91005', 5, 9, 'held', { error: 'watch-only', description: 'An urgent exam paper' }),
    judged('91006', 20 * 24, 2, 'rejected'),
    judged('91007', 1, 2, 'rejected', { account: 'other@writers.test' }),
    { listed_at: (now - 3_600_000) / 1000, account: account.email, order_id: '91008', title: 'Listed at START', decision: 'listed' },
    {
      listed_at: (now - 3_600_000) / 1000, account: account.email, order_id: '91009', title: 'Broken order', decision: 'unreadable',
      error: 'no writer_price', received: { id: 91009, topic: 'Broken order', price: 30 },
    },
  ];
}

let suite;
before(async () => {
  suite = await openHome('criteria-trial');
  const file = path.join(suite.home, 'orders.json');
  writeFileSync(file, JSON.stringify(seededOrders(Date.now())));
  execFileSync(paths.seedJournal, [path.join(vendorFolder(suite.home), 'journal.db'), file]);
});
after(() => suite?.close());

// What the trial's box shows.
const shown = (page) => page.evaluate(() => {
  const box = document.getElementById('trial-result');
  const ids = (kind) => [...box.querySelectorAll(`.trial-${kind} li[data-order-id]`)].map((li) => li.dataset.orderId);
  return {
    hidden: box.hidden,
    summary: box.querySelector('.trial-summary')?.textContent ?? '',
    reasons: [...box.querySelectorAll('.trial-reasons li')].map((li) => `${li.querySelector('.why-name').textContent} ${li.querySelector('.count').textContent}`),
    gained: ids('gained'),
    lost: ids('lost'),
    gainedHeading: box.querySelector('.trial-gained h4')?.textContent ?? '',
    lostHeading: box.querySelector('.trial-lost h4')?.textContent ?? '',
  };
});

async function tryCriteria(page, days) {
  await page.click('[data-tab=history]');
  await page.selectOption('#trial-days', String(days));
  // The button stays disabled, beside a note that the trial runs, until the
  // program has answered.
  await page.click('#try-criteria');
  await eventually(async () => page.isEnabled('#try-criteria'), 'the trial answered', patience.short);
  assert.equal(await page.innerText('#trial-note'), '', 'no error');
  return shown(page);
}

test('the form\'s criteria tried on the journal: counts, reasons, orders gained and lost with their prices', async () => {
  await suite.withProgram(async (program) => {
    const { page } = program;
    await fillAccount(page);
    // The criteria as they were: nothing gained or lost.
    assert.deepEqual(await tryCriteria(page, 7), {
      hidden: false,
      summary: 'Of 5 orders judged in the last 7 days, these criteria would have bid on 3; the bot\'s criteria then let 3 through.',
      reasons: ['Price per page too low 2'],
      gained: [],
      lost: [],
      gainedHeading: 'Gained: 0 orders, 0.00 in writer prices',
      lostHeading: 'Lost: 0 orders, 0.00 in writer prices',
    });

    // A higher price per page loses the order at 6 a page; a blacklisted
    // word loses the held one; a lower one no longer.
    await page.click('[data-tab=criteria]');
    await page.fill('#min-cpp', '3.5');
    await page.fill('#blacklisted-words', 'exam');
    const lower = await tryCriteria(page, 7);
    assert.deepEqual(lower.gained, ['91003']);
    assert.deepEqual(lower.lost, ['91005']);
    assert.equal(lower.gainedHeading, 'Gained: 1 order, 16.00 in writer prices');
    assert.equal(lower.lostHeading, 'Lost: 1 order, 36.00 in writer prices');
    assert.deepEqual(lower.reasons, ['Price per page too low 1', 'Blacklisted word 1']);

    // Thirty days take in the order of 20 days ago; still never the other
    // account's nor the one listed at START.
    await page.click('[data-tab=criteria]');
    await page.fill('#min-cpp', '1');
    await page.fill('#blacklisted-words', '');
    const month = await tryCriteria(page, 30);
    assert.match(month.summary, /^Of 6 orders judged in the last 30 days, these criteria would have bid on 6;/);
    assert.deepEqual(month.gained, ['91006', '91004', '91003'], 'oldest first');
    assert.equal(month.gainedHeading, 'Gained: 3 orders, 36.00 in writer prices');
    const day = await tryCriteria(page, 1);
    assert.match(day.summary, /^Of 5 orders judged in the last day,/);

    // The order that could not be read was never judged, and never tried:
    // its row says why, and keeps what it had.
    const broken = page.locator('#journal-rows tr[data-order-id="91009"]');
    assert.equal(await broken.locator('.decision').innerText(), 'Unreadable');
    assert.equal(await broken.locator('.reason').innerText(), 'not judged: no writer_price');
    await broken.click();
    assert.match(await page.locator('[data-details-of] .order-details').innerText(), /As received\s+\{"id":91009,"topic":"Broken order","price":30\}/);
  });
});
