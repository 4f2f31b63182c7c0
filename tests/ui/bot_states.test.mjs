// The light and Status say what the bot does when it is not simply bidding:
// waiting for a marketplace that does not answer (connections shut, then
// refused), backing off, finding the marketplace's replies changed, at a bid
// cap, watching only, and outside its active hours. Each has its word, colour and detail on the light, and Status writes
// the same; none of them reads "Bot is running".
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, fillAccount, openPanel, order, patience } from './harness.mjs';

// The light's colours as the style sheet paints them.
const colour = {
  green: 'rgb(21, 128, 61)',
  amber: 'rgb(245, 158, 11)',
  slate: 'rgb(100, 116, 139)',
};

let panel;
before(async () => {
  panel = await openPanel('states', { account: { email: 'ann@writers.test', password: 'correct horse' }, orders: [] });
  await fillAccount(panel.page);
});
after(() => panel?.close());

// The light now: its state, the word and detail a reader sees, and its colour.
async function light(page) {
  return page.evaluate(() => {
    const box = document.getElementById('bot-state');
    return {
      state: box.dataset.state,
      shown: box.querySelector('[role=status]').innerText,
      colour: getComputedStyle(box.querySelector('.light')).backgroundColor,
    };
  });
}

// Presses Status and returns the report's first line.
async function statusLine(program) {
  await program.page.click('#clear-console');
  await program.page.click('#status');
  await program.waitForConsole('Total bids placed >>');
  const lines = (await program.consoleText()).split('\n').map((line) => line.replace(/^\d\d:\d\d:\d\d\s*/, '').trim());
  return lines.find((line) => line.startsWith('Bot is'));
}

async function start(page, program) {
  await page.click('#clear-console');
  await page.click('#start');
  await program.waitForConsole('Bid process started', patience.long);
}

async function stop(page, program) {
  await page.click('#stop');
  await program.waitForState('idle', patience.long);
}

test('a marketplace that answers nothing: amber, the cause and since when, and green again once it answers', async () => {
  const { page, program, sandbox } = panel;
  await start(page, program);
  await program.waitForState('bidding', patience.long);
  assert.equal(await statusLine(program), 'Bot is running', 'a bot that bids says so');

  await sandbox.setOutage({ mode: 'shut' });
  await program.waitForState('waiting_for_marketplace', patience.long);
  await program.waitForConsole('The marketplace does not answer (connection closed without a reply); trying again every');
  const waiting = await light(page);
  assert.match(waiting.shown, /^Waiting for the marketplace since \d\d:\d\d:\d\d \(connection closed without a reply\)$/);
  assert.equal(waiting.colour, colour.amber);
  assert.match(await statusLine(program),
    /^Bot is waiting for the marketplace, which has not answered since \d\d:\d\d:\d\d \(connection closed without a reply\); it tries again by itself$/);

  await sandbox.setOutage({ mode: 'none' });
  await program.waitForState('bidding', patience.long);
  await program.waitForConsole('; bidding goes on');
  assert.match(await program.consoleText(), /The marketplace answers again after \d+ s; bidding goes on/);
  assert.equal((await light(page)).colour, colour.green);

  // Refused connections end by themselves: nothing can reach the sandbox to end them.
  await page.click('#clear-console');
  await sandbox.setOutage({ mode: 'refuse', seconds: 4 });
  await program.waitForState('waiting_for_marketplace', patience.long);
  await program.waitForConsole('The marketplace does not answer (connection refused); trying again every');
  assert.match((await light(page)).shown, /^Waiting for the marketplace since \d\d:\d\d:\d\d \(connection refused\)$/);
  await program.waitForState('bidding', patience.long);
  await program.waitForConsole('; bidding goes on');
  assert.doesNotMatch(await program.consoleText(), /logging in again|Hint:/, 'no lost session, no refresh-rate hint');
  await stop(page, program);
});

test('a back-off is amber until the time it names, and the bot bids again after it', async () => {
  const { page, program, sandbox } = panel;
  await start(page, program);
  await program.waitForState('bidding', patience.long);
  await sandbox.setFault({ mode: 'status_429', count: 1, endpoint: 'order_list', retry_after: '4' });
  await program.waitForState('backing_off', patience.long);
  const backing = await light(page);
  assert.match(backing.shown, /^Backing off requests resume at \d\d:\d\d:\d\d$/);
  assert.equal(backing.colour, colour.amber);
  assert.match(await statusLine(program),
    /^Bot is backing off: the marketplace asked for fewer requests; requests resume at \d\d:\d\d:\d\d$/);
  await program.waitForState('bidding', patience.long);
  await stop(page, program);
});

test('replies whose shape changed are amber with what was missing, and clear once whole replies come back', async () => {
  const { page, program, sandbox } = panel;
  await start(page, program);
  await program.waitForState('bidding', patience.long);
  await sandbox.setReplyChange({ rename_order_keys: { writer_price: 'price' } });
  for (const id of [2101, 2102, 2103]) await sandbox.addOrder({ order: order(id) });
  await program.waitForState('marketplace_changed', patience.long);
  const changed = await light(page);
  assert.deepEqual(changed, {
    state: 'marketplace_changed', shown: "The marketplace's replies changed 3 of the last 3 orders had no writer_price", colour: colour.amber,
  });
  await program.waitForConsole("The marketplace's replies changed: 3 of the last 3 orders had no writer_price.");
  assert.doesNotMatch(await program.consoleText(), /Hint:|The poll failed/, 'no refresh-rate hint, no failed poll');
  assert.equal(await statusLine(program),
    "Bot is polling, but the marketplace's replies changed (3 of the last 3 orders had no writer_price); nothing it cannot read is bid on");

  await sandbox.setReplyChange({});
  await program.waitForState('bidding', patience.long);
  await program.waitForConsole("The marketplace's replies have their usual shape again; bidding goes on");
  await stop(page, program);
});

test('a full bid cap and watch-only are slate and say why no bid goes out', async () => {
  const { page, program, sandbox } = panel;
  await page.click('[data-tab=bidding]');
  await page.fill('#max-bids-per-hour', '1');
  await start(page, program);
  await sandbox.addOrder({ order: order(2001) });
  await program.waitForState('at_bid_limit', patience.long);
  const capped = await light(page);
  assert.match(capped.shown, /^At the bid limit bidding resumes at \d\d:\d\d$/);
  assert.equal(capped.colour, colour.slate);
  assert.match(await statusLine(program), /^Bot is at the bid limit: bidding resumes at \d\d:\d\d$/);
  await stop(page, program);

  await page.fill('#max-bids-per-hour', '');
  await page.check('#watch-only');
  await start(page, program);
  await program.waitForState('watch_only', patience.long);
  const watching = await light(page);
  assert.deepEqual(watching, { state: 'watch_only', shown: 'Watching only no bids are sent', colour: colour.slate });
  assert.equal(await statusLine(program), 'Bot is watching only: it judges every new order and sends no bid');
  await stop(page, program);
  await page.uncheck('#watch-only');
});

test('outside the active hours the light names the next opening, today or tomorrow', async () => {
  const { page, program } = panel;
  // Hours every day that open two hours from now, in the program's time zone (the same as this one).
  const opening = new Date(Date.now() + 2 * 3600_000);
  const at = (date) => `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
  const day = opening.getDate() === new Date().getDate() ? 'today' : 'tomorrow';
  await page.click('[data-tab=bidding]');
  await page.click('#add-active-hours');
  const hours = page.locator('#active-hours li').last();
  for (const box of await hours.locator('.days input').all()) await box.check();
  await hours.locator('.from').fill(at(opening));
  await hours.locator('.to').fill(at(new Date(opening.getTime() + 3600_000)));

  await page.click('#clear-console');
  await page.click('#start');
  await program.waitForState('outside_hours', patience.long);
  const words = `polling starts again ${day} at ${at(opening)}`;
  await program.waitForConsole(`Outside the active hours; ${words}`);
  const outside = await light(page);
  assert.deepEqual(outside, { state: 'outside_hours', shown: `Outside the active hours ${words}`, colour: colour.slate });
  assert.equal(await statusLine(program), `Bot is outside its active hours: ${words}`);
  assert.equal(await page.locator('#last-poll').isVisible(), false, 'no poll age beside a detail');
  await stop(page, program);
  await hours.locator('button').click();
});
