// The Notifications section: its fields are saved with the options and come
// back after a restart, a webhook URL that is not http or https is refused
// before saving, Send a test reaches the program and says by its button how
// each channel took it, the volume shows its value, and a bid placed plays
// the page's sound.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { account, eventually, fillAccount, openHome, order, patience } from './harness.mjs';

let home;
before(async () => {
  home = await openHome('notifications', { account, orders: [] });
});
after(() => home?.close());

const section = (page) => page.evaluate(() => ({
  events: ['bid-placed', 'bid-refused', 'bot-stopped', 'program-ending', 'outage-began', 'outage-ended', 'replies-changed'].filter((id) => document.getElementById(`notify-${id}`).checked),
  desktop: document.getElementById('notify-desktop').checked,
  sound: document.getElementById('notify-sound').checked,
  volume: document.getElementById('notify-volume').value,
  volumeShown: document.getElementById('notify-volume-value').textContent,
  webhook: document.getElementById('notify-webhook-url').value,
}));

test('the section is saved with the options, restored after a restart, and a bad webhook URL is refused first', async () => {
  await home.withProgram(async (program) => {
    const { page } = program;
    await page.click('[data-tab=bidding]');
    assert.deepEqual(await section(page), {
      events: ['bid-placed', 'bot-stopped', 'program-ending', 'outage-began', 'outage-ended', 'replies-changed'], desktop: true, sound: true, volume: '60', volumeShown: '60%', webhook: '',
    }, 'the defaults: desktop notifications for bids, stops, the end and outages, no webhook');

    await page.check('#notify-bid-refused');
    await page.uncheck('#notify-program-ending');
    await page.uncheck('#notify-desktop');
    await page.fill('#notify-volume', '25');
    assert.equal(await page.locator('#notify-volume-value').innerText(), '25%', 'the slider shows its value as it moves');
    for (const bad of ['ftp://files.example/drop', 'push.example/topic', 'javascript:alert(1)']) {
      await page.fill('#notify-webhook-url', bad);
      await page.click('#save-options');
      assert.equal(await page.getAttribute('#notify-webhook-url', 'aria-invalid'), 'true', bad);
      assert.match(await page.locator('#notifications .problem-note').innerText(), /http:\/\/ or https:\/\//);
    }
    assert.equal(await page.locator('.toast', { hasText: 'Options saved' }).count(), 0, 'nothing was saved');

    await page.fill('#notify-webhook-url', 'https://writer:s3cret@push.example/topic?token=abc');
    assert.equal(await page.locator('#notifications .problem-note').count(), 0, 'a change clears the problem');
    await page.click('#save-options');
    await page.locator('.toast', { hasText: 'Options saved' }).waitFor();
  });

  await home.withProgram(async (program) => {
    const { page } = program;
    await page.click('[data-tab=bidding]');
    await page.waitForFunction(() => document.getElementById('notify-webhook-url').value !== '');
    assert.deepEqual(await section(page), {
      events: ['bid-placed', 'bid-refused', 'bot-stopped', 'outage-began', 'outage-ended', 'replies-changed'],
      desktop: false,
      sound: true,
      volume: '25',
      volumeShown: '25%',
      webhook: 'https://writer:s3cret@push.example/topic?token=abc',
    });

    // A test with no channel on says so; with the webhook on it names the
    // URL without its credentials; each says it by the button as well as in
    // the console, in red for a failure and green for a webhook that took it.
    const result = page.locator('#notify-test-result');
    const shownResult = async (text) => {
      await eventually(async () => (await result.innerText()).includes(text), `"${text}" by the button (${await result.innerText()})`, patience.long);
      return result.getAttribute('data-kind');
    };
    await page.fill('#notify-webhook-url', '');
    await page.uncheck('#notify-sound');
    await page.click('#notify-test');
    await program.waitForConsole('No test was sent: turn on desktop notifications or enter a webhook URL first');
    assert.equal(await shownResult('No test was sent: turn on desktop notifications or enter a webhook URL first'), 'error');
    await page.fill('#notify-webhook-url', 'http://ann:pw@127.0.0.1:9/hook?key=k');
    await page.click('#notify-test');
    const unreachable = 'The webhook test failed: the webhook http://***@127.0.0.1:9/hook?*** refused the connection';
    await program.waitForConsole(unreachable, patience.long);
    assert.equal(await shownResult(unreachable), 'error');
    const text = `${await page.locator('#console').innerText()}\n${await result.innerText()}`;
    assert.ok(!text.includes('pw@') && !text.includes('key=k'), 'no credential reaches the console or the page');

    const hook = createServer((request, response) => { request.resume(); request.on('end', () => response.end('ok')); });
    await new Promise((resolve) => hook.listen(0, '127.0.0.1', resolve));
    try {
      await page.fill('#notify-webhook-url', `http://127.0.0.1:${hook.address().port}/hook`);
      await page.click('#notify-test');
      assert.equal(await shownResult(`The webhook http://127.0.0.1:${hook.address().port}/hook took the test post`), 'ok');
    } finally {
      hook.close();
    }
  });
});

test('a bid placed plays the sound once per bid, and not with the sound off', async () => {
  await home.withProgram(async (program) => {
    const { page } = program;
    await fillAccount(page);
    await page.fill('#notify-webhook-url', '');
    await page.check('#notify-sound');
    await page.fill('#notify-volume', '40');
    await page.click('#start');
    await program.waitForState('bidding', patience.long);
    const sounds = () => page.evaluate(() => Number(document.body.dataset.bidSounds ?? 0));
    assert.equal(await sounds(), 0);

    await home.sandbox.addOrder({ order: order(3001) });
    await program.waitForConsole('Bid placed successfully', patience.long);
    await page.waitForFunction(() => document.body.dataset.bidSounds === '1', null, { timeout: patience.short });

    await page.uncheck('#notify-sound');
    await home.sandbox.addOrder({ order: order(3002) });
    await eventually(async () => (await home.sandbox.bids()).length === 2, 'the second bid', patience.long);
    await page.click('#status');
    await program.waitForConsole('Total bids placed >> 2', patience.long);
    assert.equal(await sounds(), 1, 'the second bid came with the sound off');
  });
});
