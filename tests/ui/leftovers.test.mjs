// What earlier runs left behind goes at the next start: a save cut off by a
// kill, a killed run's driver folder, the window profiles of older versions.
// Five starts in a row then leave one window profile and no temporary file.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { nothingLeft, openHome } from './harness.mjs';

let suite;
before(async () => { suite = await openHome('leftovers'); });
after(() => suite?.close());

test('leftovers of earlier runs go at the next start, and five starts leave one window profile', async () => {
  const vendor = path.join(suite.home, '.local', 'share', 'Corvalis Technologies');
  const saves = path.join(vendor, 'tolvane', 'customer_defaults');
  const windows = path.join(vendor, 'temp');
  const temporary = path.join(suite.home, 'tmp');
  const anHourAgo = new Date(Date.now() - 3_600_000);
  for (const folder of [saves, windows, temporary]) mkdirSync(folder, { recursive: true, mode: 0o700 });
  // A save killed before its rename, a killed run's driver folder, and the
  // per-start window profile of an older version.
  writeFileSync(path.join(saves, '.options.mk.Kd9x2A'), 'half a record');
  utimesSync(path.join(saves, '.options.mk.Kd9x2A'), anHourAgo, anHourAgo);
  mkdirSync(path.join(temporary, 'kestrix-driver-Kd9x2A'));
  writeFileSync(path.join(temporary, 'kestrix-driver-Kd9x2A', 'chromedriver'), 'a copy of the driver');
  mkdirSync(path.join(windows, 'window-Kd9x2A', 'Default'), { recursive: true });

  for (let start = 1; start <= 5; start += 1) {
    await suite.withProgram(async (program) => {
      await program.page.locator('#start').waitFor();
      assert.deepEqual(await program.closeWindow(), { code: 1, signal: null }, `start ${start} ends with its window`);
    });
  }

  assert.deepEqual(readdirSync(windows), ['window'], 'one window profile, used by every start');
  assert.deepEqual(readdirSync(saves).filter((name) => name.startsWith('.')), [], 'no save temporary');
  assert.deepEqual(readdirSync(temporary).filter((name) => name.startsWith('kestrix-driver-')), [], 'no driver folder');
  await nothingLeft(suite.home, 'after five starts');
});
