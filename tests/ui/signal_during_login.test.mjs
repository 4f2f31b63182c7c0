// SIGINT while the bot logs in ends the program with status 1 and with it
// the bot, its driver and its browser, leaving no zombie. A login by hand
// keeps the bot in its login, waiting for the user, until the signal comes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { botProcesses, eventually, fillAccount, nothingLeft, openHome, patience } from './harness.mjs';

let suite;
before(async () => {
  suite = await openHome('sigint');
});
after(() => suite?.close());

// Keeps in the test, as they come, the console's lines and whether the page
// has shown that the program ended: the page closes itself at the end, and
// what it showed then can no longer be read from it.
async function keepWhatThePageShows(page) {
  const shown = { lines: [], ended: false };
  await page.exposeBinding('noteShown', (source, kind, text) => {
    if (kind === 'line') shown.lines.push(text);
    else shown.ended = true;
  });
  await page.evaluate(() => {
    new MutationObserver((changes) => {
      for (const change of changes) for (const line of change.addedNodes) window.noteShown('line', line.textContent);
    }).observe(document.getElementById('console'), { childList: true });
    const ended = document.getElementById('ended');
    new MutationObserver(() => { if (!ended.hidden) window.noteShown('ended'); }).observe(ended, { attributes: true });
  });
  return shown;
}

test('SIGINT during the login ends the program with status 1 and leaves no bot process and no zombie', async (t) => {
  await suite.withProgram(async (program) => {
    const { page } = program;
    await fillAccount(page);
    await page.click('[data-tab=account]');
    await page.check('#manual-login');
    const shown = await keepWhatThePageShows(page);
    await page.click('#start');
    await program.waitForConsole('4. Launch successful', patience.long);
    await program.waitForState('logging_in');
    assert.ok(botProcesses(suite.home).some((process) => process.name === 'chromium'), 'the bot\'s browser runs');

    program.signal('SIGINT');
    assert.deepEqual(await program.exitWithin(patience.short), { code: 1, signal: null }, 'the program ends with status 1');
    // The page's lines reach the test on their own way, maybe after the exit.
    const why = 'Asked to end (SIGINT): stopping the bot and closing its browser';
    await eventually(() => shown.lines.includes(why), `the console to say why (it said:\n${shown.lines.join('\n')})`);
    assert.ok(!shown.lines.some((line) => line.includes('orders available')), 'the bot never got past its login');
    await nothingLeft(suite.home, 'after SIGINT');

    // Asked here, while the window is still there: once this program's turn
    // is over, the window is ended with the rest of its process group.
    await t.test('the page shows that the program has ended and closes itself', async () => {
      await eventually(() => shown.ended || page.isClosed(), 'the ended overlay, or the page closed');
    });
  });
});
