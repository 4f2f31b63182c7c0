// A whole bot run driven from the panel against the sandbox: START, the
// launch and login, the seeding count, a bid on a new order, the status
// report, and STOP; the screenshot of the running panel is kept.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { account, fillAccount, openPanel, order, paths, patience } from './harness.mjs';

let panel;
before(async () => {
  panel = await openPanel('bot', { account, orders: [1001, 1002, 1003].map((id) => ({ order: order(id) })) });
});
after(() => panel?.close());

test('START runs the bot to a bid on a new order, Status reports it and STOP ends it', async () => {
  const { page, program, sandbox } = panel;
  await fillAccount(page, { message: 'I can start at once.' });

  await page.click('#start');
  await program.waitForConsole('The bot is being initiated.');
  await program.waitForConsole('Use the STOP button to terminate bot cleanly...');
  for (const step of ['1. Setting up bid browser', '3. Please wait for the browser to start...', '4. Launch successful']) {
    await program.waitForConsole(step, patience.long);
  }
  await program.waitForConsole('3 orders available', patience.long);
  assert.deepEqual(await sandbox.bids(), [], 'the orders listed before the start are only counted');

  // One order the starting criteria turn down (2 a page, below the starting 5), one they accept.
  await sandbox.addOrder({ order: order(2001, { writer_price: 6, topic: 'Cheap order' }) });
  await program.waitForConsole('!!! Order cpp less than your specification', patience.long);
  await sandbox.addOrder({ order: order(2002, { topic: 'Fair order' }) });
  await program.waitForConsole('Bid placed successfully', patience.long);

  const bids = await sandbox.bids();
  assert.equal(bids.length, 1, JSON.stringify(bids));
  assert.equal(bids[0].order, '2002');
  assert.equal(bids[0].bid, '36', 'three pages at the starting 12 a page');
  assert.equal(bids[0].reason, 'I can start at once.');

  // The two kinds of line the writer looks for stand apart.
  const classOf = (text) => page.locator('#console .line', { hasText: text }).first().getAttribute('class');
  assert.match(await classOf('Bid placed successfully'), /\bplaced\b/);
  assert.match(await classOf('!!! Order cpp less'), /\brejected\b/);
  assert.equal(await page.locator('#console .line.placed').count(), 1);

  await page.click('#status');
  await program.waitForConsole('Bot is running');
  await program.waitForConsole('Total bids placed >> 1');

  // The picture shows the light as a writer mostly sees it: with the last poll's age.
  await page.locator('#last-poll').waitFor({ state: 'visible', timeout: patience.long });
  mkdirSync(paths.artefacts, { recursive: true });
  await page.click('[data-tab=criteria]');
  await page.screenshot({ path: path.join(paths.artefacts, 'panel-running.png') });

  await page.click('#stop');
  await program.waitForConsole('Terminating');
  await program.waitForConsole('Bot terminated successfully', patience.long);
  await page.click('#status');
  await program.waitForConsole('Bot is not running');
});
