// Closing the window while the bot's browser is being set up ends the
// program, and with it the driver and whatever browser it has started by
// then; a new start of the program on the same account then logs in and
// bids as ever.
import { testClosingAtEachStage } from './harness.mjs';

// The program gives a closed page a moment to connect again before it ends,
// so a close at the first line ends a bot that has gone on meanwhile; the
// held browser keeps the second stage where it is until the program is gone.
const stages = [
  { name: 'the driver starts', line: '1. Setting up bid browser' },
  { name: 'the browser starts', line: '3. Please wait for the browser to start...', holdBrowser: true, withBrowser: true, notYet: '4. Launch successful' },
];

testClosingAtEachStage('close-starting', stages);
