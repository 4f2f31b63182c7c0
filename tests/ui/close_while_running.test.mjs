// Closing the window while the bot logs in or polls ends the program, and
// with it the bot, its driver and its browser; a new start of the program on
// the same account then logs in and bids as ever.
import { after, before, test } from 'node:test';
import { account, expectBiddingAfterRestart, expectCloseAt, openHome, order } from './harness.mjs';

// The bot pauses before it logs in, longer than the program waits for a
// closed page to connect again, so the first stage ends a bot in its login.
// A polling bot keeps its browser only when told to, and then that browser
// must go with the program.
const stages = [
  { name: 'the bot logs in', line: '4. Launch successful', withBrowser: true, notYet: 'orders available' },
  { name: 'the bot polls', line: 'Bid process started', keepBrowser: true, withBrowser: true },
];

let suite;
before(async () => {
  suite = await openHome('close-running', { account, orders: [{ order: order(1001) }] });
});
after(() => suite?.close());

for (const [index, stage] of stages.entries()) {
  test(`the window closed while ${stage.name} ends the program with its bot, and a new start bids once on a new order`, async () => {
    await expectCloseAt(suite, stage);
    const first = 2001 + 10 * index;
    await expectBiddingAfterRestart(suite, [first, first + 1]);
  });
}
