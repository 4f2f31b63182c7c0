// A reload of the panel (F5) is not a close: the bot goes on as it was, the
// reloaded page shows its state as the program tells it, and closing the
// window still ends the program.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { account, fillAccount, openPanel, order, paths, patience, startBidding, startProgram, temporaryFolder } from './harness.mjs';

// The program gives a closed page a moment to come back; this is well past it.
const pastTheWait = paths.pageReturnWait + 2_000;

let panel;
before(async () => {
  panel = await openPanel('reload', { account, orders: [{ order: order(1001) }] });
});
after(() => panel?.close());

test('a reloaded page shows the state the bot is in, not the idle it starts from', async () => {
  const { page, program } = panel;
  // Logged in for browsing only, the bot does not poll, so nothing but the
  // page's own question can tell the reloaded page what it does.
  await fillAccount(page);
  await page.check('#lauch-browser');
  await page.click('#start');
  await program.waitForState('browse_only', patience.long);

  await page.reload();
  await program.waitForState('browse_only');
  assert.equal(await page.locator('#bot-state [role=status]').innerText(), 'Browse only');
  assert.equal(await page.isEnabled('#stop'), true, 'the reloaded page can stop the bot');

  await page.click('#stop');
  await program.waitForState('idle', patience.long);
});

test('a reload while the bot bids keeps it bidding, and closing the window still ends the program', async () => {
  const { page, program, sandbox } = panel;
  await startBidding(panel);
  await program.waitForConsole('1 orders available', patience.long);

  await page.reload();
  assert.equal(await program.exitWithin(pastTheWait), null, 'the program outlives the reload');
  await program.waitForState('bidding');

  await sandbox.addOrder({ order: order(2001) });
  await program.waitForConsole('Bid placed successfully', patience.long);
  await page.click('#status');
  await program.waitForConsole('Bot is running');
  await program.waitForConsole('Total bids placed >> 1');
  assert.deepEqual((await sandbox.bids()).map((bid) => bid.order), ['2001'], 'one bot, one bid');

  assert.deepEqual(await program.closeWindow(), { code: 1, signal: null }, 'closing the window ends the program with status 1');
});

test('a page whose program was killed says that it has ended', async () => {
  // A program of its own, on the same sandbox: the one above has been closed.
  const home = temporaryFolder('killed');
  const killed = await startProgram(home.path);
  try {
    assert.equal(await killed.page.isVisible('#ended'), false);
    // The program alone, not its window: only the connection's close can
    // tell the page, and no child of the program may hold it open.
    process.kill(killed.group.child.pid, 'SIGKILL');
    await killed.page.locator('#ended').waitFor({ state: 'visible', timeout: patience.short });
  } finally {
    await killed.kill();
    home.remove();
  }
});
