// The version in the panel's header, the update service's offer of a newer
// version, and the updater's download filling the bar, on the real program
// against the sandbox's update service.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, test } from 'node:test';
import { account, eventually, openPanel, patience } from './harness.mjs';

const updaterName = 'tolvane-setup-2.2.bin';
const updaterLink = `http://updates.sandbox-market.com/files/${updaterName}`;

let panel;
afterEach(async () => {
  await panel?.close();
  panel = undefined;
});

test('the panel shows its version, and no offer while the service has nothing newer', async () => {
  panel = await openPanel('version', { account, orders: [], update: { version: 2.14, updater_link: updaterLink } });
  const { page, program } = panel;

  await program.waitForConsole('Latest version: 2.14 >> Your version: 2.14');
  assert.equal(await page.locator('#version').innerText(), 'v2.14');
  assert.equal(await page.locator('#update-offer').isVisible(), false);
  assert.equal(await page.locator('#download').isVisible(), false);
});

test('a newer version is offered, and its download fills the bar', async () => {
  panel = await openPanel('update', {
    account,
    orders: [],
    update: { version: '2.2', updater_link: updaterLink, download_seconds: 2 },
  });
  const { page, program, sandbox, folder } = panel;
  const updater = Buffer.alloc(256 * 1024, 0x5a);
  await sandbox.serveUpdateFile(updaterName, updater);

  // 2.2 is newer than 2.14: the versions compare as numbers.
  await program.waitForConsole('Latest version: 2.2 >> Your version: 2.14');
  await page.locator('#update-offer').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#update-text').innerText(), 'Version 2.2 is available');
  assert.equal(await page.locator('#update-download').innerText(), 'Download');
  assert.equal(await page.locator('#version').innerText(), 'v2.14');

  // Every value the bar takes, in order, from the moment it opens.
  await page.evaluate(() => {
    const bar = document.getElementById('download-progress');
    window.barValues = [];
    new MutationObserver(() => window.barValues.push(bar.value)).observe(bar, { attributeFilter: ['value'] });
  });
  await page.click('#update-download');
  await page.locator('#download').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#download-title').innerText(), 'Downloading Update...');
  await page.waitForFunction(() => document.getElementById('download-percent').textContent === '100%', null, {
    timeout: patience.long,
  });

  const values = await page.evaluate(() => window.barValues);
  assert.equal(values[0], 0, `the bar opens empty: ${values}`);
  assert.ok(values.filter((value) => value > 0 && value < 100).length >= 3, `the bar fills step by step: ${values}`);
  assert.deepEqual(values, [...values].sort((a, b) => a - b), `the bar never goes back: ${values}`);
  assert.equal(values.at(-1), 100);

  // The sandbox's updater carries no signature: it is kept in Downloads but
  // never started, and the program goes on with the bar as it was.
  const downloaded = path.join(folder.path, 'Downloads', updaterName);
  await eventually(() => existsSync(downloaded), 'the updater in Downloads');
  assert.ok(readFileSync(downloaded).equals(updater), 'the whole updater, byte for byte');
  await page.click('#status');
  await program.waitForConsole('Bot is not running');
  assert.equal(await page.locator('#download').isVisible(), true, 'the bar stays');
});
