// Closing the window ends the program, and a running bot with it: while the
// bot runs the window asks once per close, with the bot's state in the page's
// question; staying keeps everything running, and a confirmed close ends the
// program. An idle bot's window closes without a question.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { account, expectOneBidEach, openHome, order, patience, startBidding } from './harness.mjs';

let suite;
before(async () => {
  suite = await openHome('close-question', { account, orders: [{ order: order(1001) }] });
});
after(() => suite?.close());

// Closes the window as its close button does, running the page's
// beforeunload; `answer` takes each question the window asks (the page's
// script waits while one is open, so the page is read after it).
async function closeAsked(program, answer) {
  const questions = [];
  const onDialog = async (dialog) => {
    questions.push(dialog.type());
    await answer(dialog);
  };
  program.page.on('dialog', onDialog);
  try {
    await program.page.close({ runBeforeUnload: true });
    return { questions, exit: await program.exitWithin(patience.short / 3) };
  } finally {
    program.page.off('dialog', onDialog);
  }
}

test('an idle bot\'s window closes at once, without a question', async () => {
  await suite.withProgram(async (program) => {
    // A click first: a browser asks only on a page the writer has used.
    await program.page.click('#status');
    await program.waitForConsole('Bot is not running');
    const { questions, exit } = await closeAsked(program, (dialog) => dialog.dismiss());
    assert.deepEqual(questions, []);
    assert.deepEqual(exit, { code: 1, signal: null });
  });
});

test('a running bot\'s window asks once, with the bot\'s state; staying keeps the bot bidding, closing ends the program', async () => {
  await suite.withProgram(async (program) => {
    const { page } = program;
    await startBidding({ page, program });
    await expectOneBidEach(suite.sandbox, [2001]);
    await page.waitForFunction(() => document.getElementById('bot-state').dataset.state === 'bidding');

    // The bids counted in the question are the program's, told with the state.
    await expectOneBidEach(suite.sandbox, [2002]);
    await page.waitForFunction(() => document.getElementById('bot-state').dataset.state === 'bidding');

    const stayed = await closeAsked(program, (dialog) => dialog.dismiss());
    assert.deepEqual(stayed.questions, ['beforeunload'], 'one question for one close');
    assert.equal(await page.locator('#close-question').innerText(),
      'The bot is running: bidding (2 bids placed in this run). Closing the window ends the program and stops the bot. Close it?',
      'the page says what is running');
    assert.equal(stayed.exit, null, 'the program runs on after Stay');
    await expectOneBidEach(suite.sandbox, [2003]);

    const closed = await closeAsked(program, (dialog) => dialog.accept());
    assert.deepEqual(closed.questions, ['beforeunload'], 'asked once again, for the second close');
    assert.deepEqual(closed.exit, { code: 1, signal: null }, 'the confirmed close ends the program with status 1');
  });
});
