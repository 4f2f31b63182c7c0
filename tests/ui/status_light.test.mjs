// The status light beside the bot's buttons follows every state the program
// reports for a run, and START and STOP follow the light: a run from START to
// bidding and back to idle, a run the location check turns down, a stop
// while the browser starts, polls that fail while the bot bids, and a
// password the marketplace refuses.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { account, eventually, fillAccount, openPanel, order, patience } from './harness.mjs';

// The light's colours as the style sheet paints them: grey, the accent's
// blue, the green of a placed bid, the red of STOP and an amber.
const colour = {
  grey: 'rgb(154, 161, 169)',
  blue: 'rgb(37, 99, 235)',
  green: 'rgb(21, 128, 61)',
  red: 'rgb(180, 35, 24)',
  amber: 'rgb(245, 158, 11)',
};
const idle = { state: 'idle', shown: 'Idle', tooltip: '', colour: colour.grey, stoppable: false };
const launching = { state: 'launching', shown: 'Starting the browser', tooltip: '', colour: colour.blue, stoppable: true };
const loggingIn = { state: 'logging_in', shown: 'Logging in', tooltip: '', colour: colour.blue, stoppable: true };
const bidding = { state: 'bidding', shown: 'Bidding', tooltip: '', colour: colour.green, stoppable: true };
const stopping = { state: 'stopping', shown: 'Stopping', tooltip: '', colour: colour.blue, stoppable: false };

let panel;
before(async () => {
  panel = await openPanel('light', { account, orders: [{ order: order(1001) }] });
  await fillAccount(panel.page);
});
after(() => panel?.close());

async function buttons(page) {
  return { start: await page.isEnabled('#start'), stop: await page.isEnabled('#stop'), status: await page.isEnabled('#status') };
}

test('the light follows a run from START to bidding, and STOP takes it back to idle', async () => {
  const { page, program } = panel;
  assert.deepEqual(await buttons(page), { start: true, stop: false, status: true }, 'at load there is nothing to stop');

  await program.recordStates();
  await page.click('#start');
  await program.waitForState('bidding', patience.long);
  assert.deepEqual(await program.shownStates(), [idle, launching, loggingIn, bidding]);
  assert.deepEqual(await buttons(page), { start: true, stop: true, status: true });

  // The program sends the poll's time with a fresh poll at most every 5 s,
  // so an age of 3 s or more is one the page counted on its own.
  const age = page.locator('#last-poll');
  await age.waitFor({ state: 'visible', timeout: patience.long });
  assert.match(await age.innerText(), /^last poll \d+ s ago$/);
  await eventually(async () => Number(/^last poll (\d+) s ago$/.exec(await age.innerText())?.[1]) >= 3, 'the last poll\'s age to count up');

  await program.recordStates();
  await page.click('#stop');
  await program.waitForState('idle', patience.long);
  await program.waitForConsole('Bot terminated successfully');
  assert.deepEqual(await program.shownStates(), [bidding, stopping, idle]);
  assert.deepEqual(await buttons(page), { start: true, stop: false, status: true }, 'a stopped bot leaves nothing to stop');
  assert.equal(await age.isVisible(), false, 'no poll age without a bot that polls');
});

test('a run the location check turns down ends failed with its cause; START goes again without asking, and STOP clears it', async () => {
  const { page, program } = panel;
  const cause = 'Bot not in your specified location';
  const failed = { state: 'failed', shown: `Failed ${cause}`, tooltip: cause, colour: colour.red, stoppable: true };
  // The sandbox places the browser in the United Kingdom.
  await page.click('[data-tab=account]');
  await page.check('#always-assert');
  await page.fill('#country', 'Kenya');

  await program.recordStates();
  await page.click('#start');
  await program.waitForState('failed', patience.long);
  await program.waitForConsole(`${cause}...`);
  assert.deepEqual(await program.shownStates(), [idle, launching, loggingIn, failed]);
  assert.deepEqual(await buttons(page), { start: true, stop: true, status: true }, 'a failed run can be cleared');

  // A failed bot is no running one: START sends at once, with no question.
  await program.recordCalls();
  await program.recordStates();
  await page.click('#start');
  assert.equal(await page.locator('#confirm-restart').evaluate((dialog) => dialog.open), false);
  assert.equal((await program.sentCalls('open_bot')).length, 1);
  const states = await eventually(async () => {
    const shown = (await program.shownStates()).map((entry) => entry.state);
    return shown.includes('launching') && shown.at(-1) === 'failed' ? shown : null;
  }, 'the second run to fail as well', patience.long);
  assert.deepEqual(states.slice(-3), ['launching', 'logging_in', 'failed']);

  await program.recordStates();
  await page.click('#stop');
  await program.waitForState('idle', patience.long);
  assert.deepEqual((await program.shownStates()).at(-1), idle, 'the cause is gone with the failure');
  assert.deepEqual(await buttons(page), { start: true, stop: false, status: true });
  await page.uncheck('#always-assert');
});

test('STOP while the browser starts: the light says stopping until the launch returns, and the bot never logs in', async () => {
  const { page, program } = panel;
  await page.click('#clear-console');
  await program.recordStates();
  await page.click('#start');
  await program.waitForState('launching', patience.long);
  await page.click('#stop');
  await program.waitForConsole('Please wait for the bot to initiate');
  await program.waitForConsole('Bot terminated successfully', patience.long);
  await program.waitForState('idle');
  // Why it waits is the tooltip's to tell; the light itself says Stopping,
  // and goes on saying it, the reason with it, while the bot stops once its
  // browser is there.
  const waiting = { ...stopping, tooltip: 'The bot stops as soon as its browser has started' };
  assert.deepEqual(await program.shownStates(), [idle, launching, waiting, idle]);
  assert.ok(!(await program.consoleText()).includes('orders available'), 'no login, no order list');
});

test('polls that fail turn the light amber with the cause in its tooltip, and a good poll turns it green again', async () => {
  const { page, program, sandbox } = panel;
  await page.click('#clear-console');
  await page.click('#start');
  // Polling begins once the orders listed at the start are counted, and the
  // light says so just after that line.
  await program.waitForConsole('1 orders available', patience.long);
  await program.waitForState('bidding');

  await program.recordStates();
  await sandbox.setFault({ mode: 'status_500', count: -1 });
  const failing = await eventually(async () => (await program.shownStates()).find((entry) => entry.colour === colour.amber), 'an amber light', patience.long);
  assert.match(failing.tooltip, /^The last poll failed: .+/);
  assert.deepEqual(failing, { ...bidding, tooltip: failing.tooltip, colour: colour.amber }, 'still bidding, the cause only in the tooltip');

  await sandbox.setFault({ mode: 'none' });
  await eventually(async () => (await program.shownStates()).at(-1).colour === colour.green, 'a green light again', patience.long);
  assert.deepEqual(await program.shownStates(), [bidding, failing, bidding]);

  await page.click('#stop');
  await program.waitForState('idle', patience.long);
});

test('a refused password ends the run failed with the cause after one try, and marks the password and its tab until it is changed', async () => {
  const { page, program, sandbox } = panel;
  const cause = 'The marketplace refused the e-mail or password; correct them on the Account tab';
  const failed = { state: 'failed', shown: `Failed ${cause}`, tooltip: cause, colour: colour.red, stoppable: true };
  // The account's browser is still logged in from the runs before.
  await sandbox.forgetSessions();
  await page.click('#clear-console');
  await page.click('[data-tab=account]');
  await page.fill('#password', 'wrong horse');

  const submits = async () => (await sandbox.requests()).filter((request) => request.method === 'POST' && request.target.startsWith('/auth/login'));
  const before = (await submits()).length;
  await program.recordStates();
  await page.click('#start');
  await program.waitForState('failed', patience.long);
  assert.deepEqual(await program.shownStates(), [idle, launching, loggingIn, failed]);
  await program.waitForConsole(cause);
  const sent = (await submits()).slice(before);
  assert.equal(sent.length, 1, 'the password went to the marketplace once');
  assert.deepEqual(sent[0].fields.find(([name]) => name === 'password'), ['password', 'wrong horse']);

  const password = page.locator('#password');
  const note = page.locator('label.field', { has: password }).locator('.problem-note');
  const tabMark = page.locator('[data-tab=account] .tab-mark');
  assert.equal(await password.getAttribute('aria-invalid'), 'true');
  assert.equal(await note.innerText(), 'the marketplace refused the e-mail or password');
  assert.equal(await tabMark.isVisible(), true);

  await page.fill('#password', account.password);
  assert.equal(await password.getAttribute('aria-invalid'), null, 'a changed password is no longer the refused one');
  assert.equal(await note.count(), 0);
  assert.equal(await tabMark.isVisible(), false);

  await page.click('#stop');
  await program.waitForState('idle', patience.long);
});
