// One bot per account: a second copy of the program, in the same home and
// so on the same data folder, refuses to run a bot for the account a first
// copy bids for, and stays idle, while the first goes on bidding, once per
// order; closing the second leaves the first bidding, its browser spared.
// (A second start normally only brings the first copy's window forward; one
// that cannot find the first copy, here because its token file is gone,
// opens a window of its own, and the account's lock is what keeps it idle.)
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { account, botProcesses, expectOneBidEach, fillAccount, nothingLeft, openHome, order, patience } from './harness.mjs';

const refusal = 'Another copy of the program is already bidding for this account';

let suite;
before(async () => {
  suite = await openHome('copies', { account, orders: [{ order: order(1001) }] });
});
after(() => suite?.close());

test('a second copy on the same account refuses and stays idle, and the first bids once on each new order', async () => {
  const { home, sandbox } = suite;
  await suite.withProgram(async (first) => {
    // With its browser kept open, so that the second copy's end has a
    // driver and a browser of the first copy's to spare.
    await fillAccount(first.page);
    await first.page.check('#maintain-browser');
    await first.page.click('#start');
    await first.waitForConsole('Bid process started', patience.long);
    assert.ok(botProcesses(home).some((process) => process.name === 'chromium'), 'the first copy keeps its browser');

    rmSync(path.join(home, '.local', 'share', 'Corvalis Technologies', 'last_token.txt'));
    await suite.withProgram(async (second) => {
      await fillAccount(second.page);
      await second.recordStates();
      await second.page.click('#start');
      await second.waitForConsole(refusal, patience.long);
      await second.waitForState('idle');
      const states = await second.shownStates();
      assert.deepEqual(states.at(-1), { ...states[0], tooltip: refusal }, 'idle again, with the reason in the tooltip');
      assert.deepEqual(states.map((entry) => entry.state).filter((state) => state !== 'idle' && state !== 'launching'), [],
        'the second copy never logs in');
      assert.ok(!(await second.consoleText()).includes('1. Setting up bid browser'), 'nor starts a browser');

      // Both copies are up: a second bot would bid as well.
      await expectOneBidEach(sandbox, [2001, 2002]);
      assert.equal(await second.page.locator('#console .line.placed').count(), 0, 'no bid from the second copy');
      assert.deepEqual(await second.closeWindow(), { code: 1, signal: null }, 'closing its window ends the second copy with status 1');
    });

    assert.ok(botProcesses(home).some((process) => process.name === 'chromium'), 'the second copy\'s end spared the first copy\'s browser');
    await expectOneBidEach(sandbox, [2003]);
    assert.equal(await first.page.getAttribute('#bot-state', 'data-state'), 'bidding');
    assert.deepEqual(await first.closeWindow(), { code: 1, signal: null }, 'closing its window ends the first copy with status 1');
  });
  await nothingLeft(home, 'after both copies closed');
});
