// The saved proxies: adding shows the proxy in the list and the proxy choice,
// the store's refusal of a duplicate reaches the console, deleting refreshes
// both, and no password ever reaches the page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPanel } from './harness.mjs';

let panel;
before(async () => { panel = await openPanel('proxies'); });
after(() => panel?.close());

async function addProxy(page, values) {
  for (const [name, value] of Object.entries(values)) await page.fill(`#proxy-form [name=${name}]`, value);
  await page.click('#add-proxy');
}

const rows = (page) => page.locator('#proxy-rows tr').evaluateAll((trs) =>
  trs.map((tr) => [...tr.querySelectorAll('td')].slice(0, 4).map((td) => td.textContent)));
const choices = (page) => page.locator('#proxy-to-use option').evaluateAll((options) => options.map((o) => o.value).filter(Boolean));

test('proxies are added, refused when not unique, and deleted', async () => {
  const { page, program } = panel;
  await page.click('[data-tab=proxies]');
  assert.deepEqual(await rows(page), []);
  assert.ok(await page.locator('#no-proxies').isVisible());

  // A form without its address and with a bad port is pointed out, not sent.
  await program.recordCalls();
  await addProxy(page, { name: 'berlin', proxy: '', httpPort: '80x', usename: 'ann', password: 's3cret!' });
  assert.ok(await page.locator('#proxy-form [name=proxy][aria-invalid=true]').isVisible());
  assert.ok(await page.locator('#proxy-form [name=httpPort][aria-invalid=true]').isVisible());
  assert.deepEqual(await program.sentCalls('save_proxy_settings'), []);

  await addProxy(page, { proxy: '10.1.2.3', httpPort: '3128', socksPort: '1080' });
  await page.locator('#proxy-form-note', { hasText: 'Proxy berlin saved.' }).waitFor();
  assert.deepEqual((await program.sentCalls('save_proxy_settings')).map((c) => c.args[0]), [
    { name: 'berlin', proxy: '10.1.2.3', httpPort: '3128', socksPort: '1080', usename: 'ann', password: 's3cret!' },
  ]);
  assert.deepEqual(await rows(page), [['berlin', '10.1.2.3:3128', '1080', 'ann']]);
  assert.deepEqual(await choices(page), ['berlin']);
  assert.equal(await page.inputValue('#proxy-form [name=name]'), '', 'a saved proxy clears the form');

  // Another proxy on the same address is refused by the store.
  await addProxy(page, { name: 'berlin-2', proxy: '10.1.2.3', httpPort: '8080', usename: 'bob', password: 'b0b-pa55' });
  await program.waitForConsole('The entry already exists in the database: Proxy is not unique.');
  await page.locator('#proxy-form-note', { hasText: 'Not saved' }).waitFor();
  assert.equal(await page.inputValue('#proxy-form [name=name]'), 'berlin-2', 'a refused form is kept for mending');

  await page.fill('#proxy-form [name=proxy]', '10.9.9.9');
  await page.click('#add-proxy');
  await page.locator('#proxy-form-note', { hasText: 'Proxy berlin-2 saved.' }).waitFor();
  assert.deepEqual(await choices(page), ['berlin', 'berlin-2']);

  const shown = await page.locator('main').innerText();
  assert.ok(!shown.includes('s3cret!') && !shown.includes('b0b-pa55'), 'no password is shown');

  // Nor does one reach the page at all: not in what a reloaded page is sent,
  // not in what the listing returns. The store keeps them for the bot.
  const received = [];
  page.on('websocket', (socket) => socket.on('framereceived', ({ payload }) => received.push(String(payload))));
  await page.reload();
  await page.click('[data-tab=proxies]');
  await page.waitForFunction(() => document.querySelectorAll('#proxy-rows tr').length === 2);
  const listed = await page.evaluate(async () => (await import('/bridge.js')).call('get_all_saved_proxies'));
  assert.deepEqual(listed.map((row) => row[6]), ['********', '********']);
  assert.ok(received.some((frame) => frame.includes('berlin-2')), 'the reloaded page was sent the rows');
  for (const frame of received) {
    assert.ok(!frame.includes('s3cret!') && !frame.includes('b0b-pa55'), `a password reached the page: ${frame}`);
  }

  await page.click('[data-tab=account]');
  await page.check('#use-proxy');
  await page.selectOption('#proxy-to-use', 'berlin');
  await page.click('[data-tab=proxies]');
  await page.getByRole('button', { name: 'Delete proxy berlin', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('#proxy-rows tr').length === 1);
  assert.deepEqual(await rows(page), [['berlin-2', '10.9.9.9:8080', '–', 'bob']]);
  assert.deepEqual(await choices(page), ['berlin-2']);
  assert.equal(await page.inputValue('#proxy-to-use'), '', 'a deleted proxy is no longer the chosen one');
});
