// START while a bot runs restarts it only when the writer says so in the
// dialog: Cancel and Escape leave the bot as it is, Restart starts it afresh
// with the form's settings.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { account, eventually, openPanel, order, patience, startBidding } from './harness.mjs';

let panel;
before(async () => {
  panel = await openPanel('restart', { account, orders: [{ order: order(1001) }] });
  await startBidding(panel);
});
after(() => panel?.close());

const dialog = (page) => page.locator('#confirm-restart');
const isOpen = (page) => dialog(page).evaluate((element) => element.open);

// Presses START and answers the dialog with `answer`, then makes sure the
// program has had every call the page sent: a status report runs after them.
async function startAndAnswer(page, answer) {
  await page.click('#clear-console');
  await page.click('#start');
  assert.equal(await isOpen(page), true, 'START asks first');
  assert.equal(await dialog(page).locator('p').innerText(), 'The bot is running. Restart it with these settings?');
  await answer();
  await eventually(async () => !(await isOpen(page)), 'the dialog to close');
  await page.click('#status');
}

test('START while the bot runs asks, and only Restart restarts it', async (t) => {
  const { page, program, sandbox } = panel;
  await program.recordCalls();

  await t.test('a form the bot cannot use is pointed out before anything is asked', async () => {
    await page.click('[data-tab=account]');
    await page.fill('#email', '');
    await page.click('#start');
    assert.equal(await isOpen(page), false);
    assert.equal(await page.locator('#problems').innerText(), 'START was not sent: one field needs attention.');
    await page.fill('#email', account.email);
  });

  for (const [name, answer] of [
    ['Cancel leaves the bot as it is', () => page.click('#confirm-restart button[value=cancel]')],
    ['Escape leaves the bot as it is', () => page.keyboard.press('Escape')],
  ]) {
    await t.test(name, async () => {
      await startAndAnswer(page, answer);
      await program.waitForConsole('Bot is running');
      assert.ok(!(await program.consoleText()).includes('The bot will be restarted'));
      assert.deepEqual(await program.sentCalls('open_bot'), []);
      assert.equal(await page.getAttribute('#bot-state', 'data-state'), 'bidding');
    });
  }

  await t.test('Restart restarts it with the form\'s settings, and the new run bids', async () => {
    await page.click('[data-tab=bidding]');
    await page.locator('#messages textarea').first().fill('Restarted with this message.');
    await program.recordStates();
    await startAndAnswer(page, () => page.click('#confirm-restart-yes'));
    await program.waitForConsole('The bot will be restarted');
    const states = await eventually(async () => {
      const shown = (await program.shownStates()).map((entry) => entry.state);
      return shown.includes('launching') && shown.at(-1) === 'bidding' ? shown : null;
    }, 'the new run to bid', patience.long);
    assert.deepEqual(states.slice(-4), ['idle', 'launching', 'logging_in', 'bidding']);
    assert.equal((await program.sentCalls('open_bot')).length, 1);

    await program.waitForConsole('1 orders available', patience.long);
    await sandbox.addOrder({ order: order(2001) });
    await program.waitForConsole('Bid placed successfully', patience.long);
    assert.deepEqual((await sandbox.bids()).map(({ order: id, reason }) => [id, reason]), [['2001', 'Restarted with this message.']]);
  });
});
