// The marketplace ends the session while the bot polls: the light shows the
// bot logging in again and then bidding, the bot bids once on an order listed
// meanwhile and never on one it saw before, and Status never calls a bot that
// is logging in again a running one.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { account, openPanel, order, patience, startBidding } from './harness.mjs';

let panel;
before(async () => {
  panel = await openPanel('recovery', { account, orders: [{ order: order(1001) }] });
});
after(() => panel?.close());

test('a session the marketplace ends is renewed, and the bot goes on bidding with what it had seen', async () => {
  const { page, program, sandbox } = panel;
  await startBidding(panel);
  await program.waitForConsole('1 orders available', patience.long);

  // Every status report's first line, with the state the light showed as it arrived.
  await page.evaluate(() => {
    window.reports = [];
    const light = document.getElementById('bot-state');
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const line of change.addedNodes) {
          const text = line.textContent;
          if (text.startsWith('Bot is') || text.startsWith('Bot lost')) window.reports.push({ text, light: light.dataset.state });
        }
      }
    }).observe(document.getElementById('console'), { childList: true });
  });
  await program.recordStates();

  await sandbox.forgetSessions();
  await sandbox.addOrder({ order: order(2001, { topic: 'Listed while logged out' }) });
  await program.waitForState('recovering', patience.long);
  const recovering = (await program.shownStates()).at(-1);
  assert.equal(recovering.shown, 'Logging in again The marketplace ended the session');
  await page.click('#status');
  await program.waitForState('bidding', patience.long);

  await program.waitForConsole('Bid placed successfully', patience.long);
  // One more order, bid on only after at least one more poll: a second bid
  // on the first would be in by then.
  await sandbox.addOrder({ order: order(2002) });
  await page.waitForFunction(() => document.querySelectorAll('#console .line.placed').length === 2, null, { timeout: patience.long });
  assert.deepEqual((await sandbox.bids()).map((bid) => bid.order), ['2001', '2002'], 'one bid each on the new orders, none on the one seen before');

  assert.deepEqual((await program.shownStates()).map((entry) => entry.state), ['bidding', 'recovering', 'bidding']);
  const text = await program.consoleText();
  const ended = text.indexOf('The marketplace ended the session; logging in again');
  const again = text.indexOf('Logged in again; the bot goes on bidding');
  assert.ok(ended >= 0 && again > ended, `the two lines of the renewal, in order:\n${text}`);

  await page.click('#status');
  await program.waitForConsole('Bot is running');
  const reports = await page.evaluate(() => window.reports);
  assert.ok(reports.some((report) => report.light === 'recovering'), `Status was pressed while the light said recovering: ${JSON.stringify(reports)}`);
  assert.deepEqual(reports.filter((report) => report.light === 'recovering' && report.text.startsWith('Bot is running')), [],
    `no "Bot is running" while the light said recovering: ${JSON.stringify(reports)}`);
});
