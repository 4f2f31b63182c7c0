// Closing the window while the bot logs in or polls ends the program, and
// with it the bot, its driver and its browser; a new start of the program on
// the same account then logs in and bids as ever.
import { testClosingAtEachStage } from './harness.mjs';

// The bot pauses before it logs in, longer than the program waits for a
// closed page to connect again (the build's settings; tests/ui/CMakeLists.txt
// holds them to it), so the first stage ends a bot in its login.
// A polling bot keeps its browser only when told to, and then that browser
// must go with the program.
const stages = [
  { name: 'the bot logs in', line: '4. Launch successful', withBrowser: true, notYet: 'orders available' },
  { name: 'the bot polls', line: 'Bid process started', keepBrowser: true, withBrowser: true },
];

testClosingAtEachStage('close-running', stages);
