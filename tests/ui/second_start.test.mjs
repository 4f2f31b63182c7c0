// A second start of the program while it runs opens no window of its own: it
// asks the running copy, through that copy's bridge, to bring its window to
// the front, and ends. The suite runs under an Xvfb display of its own, so
// that the windows are real X windows and the focus is the desktop's.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { eventually, freePort, launchProgram, openHome, patience, processList, startGroup } from './harness.mjs';

let xvfb;
let suite;
before(async () => {
  // A display number no server of the machine holds; the suite's network
  // namespace keeps its socket apart from the machine's.
  let display = 400 + (process.pid % 400);
  while (existsSync(`/tmp/.X${display}-lock`)) display += 1;
  xvfb = startGroup('Xvfb', [`:${display}`, '-screen', '0', '1366x768x24', '-nolisten', 'tcp'], {});
  process.env.DISPLAY = `:${display}`;
  await eventually(() => existsSync(`/tmp/.X11-unix/X${display}`), `the Xvfb display (${xvfb.output.text})`);
  suite = await openHome('second-start');
});
after(async () => {
  await suite?.close();
  xvfb?.kill();
});

// The browsers that show a panel window of a program in `home`: the one
// process of each with --app= on its start file (its helpers carry --type=).
const panelWindows = (home) => processList()
  .filter(({ commandLine, state }) => state !== 'Z' && commandLine.includes('--app=file://') && commandLine.includes(home) && !commandLine.includes('--type='))
  .map(({ pid }) => pid);

test('a second start brings the running window to the front with the focus, opens none of its own, and ends', async () => {
  await suite.withProgram(async (first) => {
    const windows = panelWindows(suite.home);
    assert.equal(windows.length, 1, 'one panel window');
    // Playwright makes its pages count as focused whatever the desktop says;
    // here the page must say what the desktop does.
    const session = await first.page.context().newCDPSession(first.page);
    await session.send('Emulation.setFocusEmulationEnabled', { enabled: false });
    await eventually(() => first.page.evaluate(() => document.hasFocus()), 'the panel with the focus at its start');

    // Another program's window over the panel takes the focus, as a click
    // on it would (with no window manager, a window takes it when it asks).
    const coverProfile = path.join(suite.home, 'cover-profile');
    mkdirSync(coverProfile);
    const coverDevtools = await freePort();
    const cover = startGroup('/usr/bin/chromium', [
      '--app=data:text/html,<title>cover</title>', `--user-data-dir=${coverProfile}`, '--window-position=0,0',
      '--window-size=1366,768', '--no-first-run', '--test-type', `--remote-debugging-port=${coverDevtools}`,
      ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
    ], {});
    let coverBrowser;
    try {
      coverBrowser = await eventually(() => chromium.connectOverCDP(`http://127.0.0.1:${coverDevtools}`), 'the cover window\'s DevTools', patience.long);
      const coverPage = await eventually(() => coverBrowser.contexts().flatMap((context) => context.pages())[0], 'the cover page');
      await coverPage.bringToFront();
      await eventually(async () => !(await first.page.evaluate(() => document.hasFocus())), 'the cover window to take the focus');

      const second = launchProgram(suite.home, { devtools: await freePort() });
      const end = await Promise.race([second.exited, new Promise((resolve) => { setTimeout(() => resolve(null), patience.short); })]);
      if (!end) second.kill();
      assert.deepEqual(end, { code: 0, signal: null }, `the second start ends by itself, with status 0: ${second.output.text}`);
      assert.match(second.output.text, /^Tolvane is already running: its window was brought to the front$/m);
      await eventually(() => first.page.evaluate(() => document.hasFocus()), 'the panel to have the focus again');
      assert.deepEqual(panelWindows(suite.home), windows, 'no second panel window');
    } finally {
      await coverBrowser?.close().catch(() => {});
      cover.kill();
    }

    // The first copy goes on as it was, on its own page connection.
    await first.page.click('#status');
    await first.waitForConsole('Bot is not running');
    assert.deepEqual(await first.closeWindow(), { code: 1, signal: null });
  });
});
