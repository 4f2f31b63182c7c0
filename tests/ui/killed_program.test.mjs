// A program killed outright while it bids leaves its bot's browser running
// on the account's profile, when that browser is kept open. The next start
// on the same account closes that browser before its own launch, logs in and
// bids as ever, and its close leaves nothing behind.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  account, botProcesses, eventually, expectOneBidEach, fillAccount, nothingLeft, openHome, order, patience, startBidding,
} from './harness.mjs';

let suite;
before(async () => {
  suite = await openHome('killed', { account, orders: [{ order: order(1001) }] });
});
after(() => suite?.close());

test('after SIGKILL of the program, the next start closes the browser it left, logs in and bids once', async () => {
  const { home, sandbox } = suite;
  const left = await suite.withProgram(async (killed) => {
    await fillAccount(killed.page);
    await killed.page.check('#maintain-browser');
    await killed.page.click('#start');
    await killed.waitForConsole('Bid process started', patience.long);
    // The driver and the browser it started; the browser's helpers come and
    // go as it pleases.
    const running = botProcesses(home);
    const driver = running.find((process) => process.name.includes('chromedriver'));
    const browser = running.find((process) => process.parent === driver?.pid);
    assert.ok(driver && browser, `the driver and its browser run while the bot polls: ${JSON.stringify(running)}`);

    killed.signal('SIGKILL');
    assert.deepEqual(await killed.exited, { code: null, signal: 'SIGKILL' });
    // The window outlives its program, still attached to its DevTools port:
    // the test closes it as a user would, and nothing of the bot goes with it.
    await killed.closeWindow();
    const remaining = botProcesses(home);
    assert.deepEqual([driver, browser].filter((process) => remaining.some(({ pid }) => pid === process.pid)), [driver, browser],
      'the driver and its browser are left running');
    return remaining.map((process) => process.pid);
  });

  await suite.withProgram(async (program) => {
    await startBidding({ page: program.page, program });
    await program.waitForConsole('Bid process started', patience.long);
    const text = await program.consoleText();
    const closed = text.indexOf("A browser left running by an earlier run still held this account's profile; it was closed");
    assert.ok(closed > text.indexOf('1. Setting up bid browser') && closed < text.indexOf('4. Launch successful'), `the left browser is closed before the launch:\n${text}`);
    await eventually(() => !botProcesses(home).some((process) => left.includes(process.pid)), 'the left browser and its driver to end');

    await expectOneBidEach(sandbox, [2001, 2002]);
    assert.deepEqual(await program.closeWindow(), { code: 1, signal: null }, 'closing the window ends the program with status 1');
  });
  await nothingLeft(home, 'after the close of the new start');
});
