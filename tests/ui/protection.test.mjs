// The Protection section of the Bidding tab: its fields go into the record
// START sends and the options it saves, come back after a restart, are
// checked before START, and a watch-only run that judges the orders listed
// at START says what it would bid and sends no bid. A setting changed while
// the bot runs is said to wait for the next START.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { account, fillAccount, openHome, order, patience } from './harness.mjs';

let suite;
before(async () => {
  suite = await openHome('protection', { account, orders: [{ order: order(1001) }] });
});
after(() => suite?.close());

const protectionKeys = ['max_bids_per_hour', 'max_bids_per_day', 'active_hours', 'watch_only', 'judge_listed_orders'];
const only = (record) => Object.fromEntries(protectionKeys.filter((key) => key in record).map((key) => [key, record[key]]));

test('the section is checked before START, saved with the options and restored after a restart', async () => {
  const wanted = {
    max_bids_per_hour: 4,
    active_hours: [
      { days: ['mon', 'tue', 'wed', 'thu', 'fri'], from: '09:00', to: '17:00' },
      { days: ['sat'], from: '22:00', to: '24:00' },
    ],
    watch_only: true,
    judge_listed_orders: true,
  };
  await suite.withProgram(async (program) => {
    const { page } = program;
    await program.recordCalls(['open_bot']);
    await fillAccount(page);
    // Nothing filled in: the record carries none of the keys.
    await page.click('#start');
    assert.deepEqual(only((await program.sentCalls('open_bot'))[0].args[0]), {});

    // Each unusable value keeps START back and is marked where it is.
    const refusals = [
      { name: 'a cap of 0', breakIt: () => page.fill('#max-bids-per-hour', '0'), marked: '#max-bids-per-hour[aria-invalid=true]' },
      { name: 'a cap that is no whole number', breakIt: () => page.fill('#max-bids-per-day', '2.5'), marked: '#max-bids-per-day[aria-invalid=true]' },
      {
        name: 'hours on no day',
        breakIt: async () => {
          await page.click('#add-active-hours');
          for (const box of await page.locator('#active-hours li').last().locator('.days input').all()) await box.uncheck();
        },
        marked: '#active-hours .from[aria-invalid=true]',
      },
      {
        name: 'hours that open and close at once',
        breakIt: async () => {
          await page.click('#add-active-hours');
          await page.locator('#active-hours li').last().locator('.to').fill('09:00');
        },
        marked: '#active-hours .from[aria-invalid=true]',
      },
    ];
    for (const c of refusals) {
      await t_step(c.name, async () => {
        await c.breakIt();
        await page.click('[data-tab=account]');
        await page.click('#start');
        assert.equal(await page.locator('[data-tab=bidding]').getAttribute('aria-selected'), 'true', 'the Bidding tab is shown');
        assert.ok(await page.locator(c.marked).isVisible(), `${c.marked} is marked`);
        assert.equal((await program.sentCalls('open_bot')).length, 1, 'START sent nothing more');
        await page.fill('#max-bids-per-hour', '');
        await page.fill('#max-bids-per-day', '');
        await removeAllHours(page);
      });
    }

    await page.fill('#max-bids-per-hour', '4');
    await page.click('#add-active-hours');
    await page.click('#add-active-hours');
    const weekend = page.locator('#active-hours li').last();
    for (const box of await weekend.locator('.days input').all()) await box.uncheck();
    await weekend.locator('.days input[value=sat]').check();
    await weekend.locator('.from').fill('22:00');
    await weekend.locator('.to').fill('00:00');
    await page.check('#watch-only');
    await page.check('#judge-listed-orders');
    await page.click('#start');
    const sent = await program.sentCalls('open_bot');
    assert.equal(sent.length, 2);
    assert.deepEqual(only(sent[1].args[0]), wanted);

    await page.click('#save-options');
    await page.waitForFunction(() => window.sentCalls.some((entry) => entry.call === 'save_selected_options'));
    const [{ args: [saved] }] = await program.sentCalls('save_selected_options');
    assert.deepEqual(only(saved), wanted);
    await program.closeWindow();
  });

  await suite.withProgram(async (program) => {
    const { page } = program;
    await page.click('[data-tab=bidding]');
    await page.locator('#active-hours li').nth(1).waitFor({ timeout: patience.short });
    assert.equal(await page.inputValue('#max-bids-per-hour'), '4');
    assert.equal(await page.inputValue('#max-bids-per-day'), '');
    assert.ok(await page.isChecked('#watch-only'));
    assert.ok(await page.isChecked('#judge-listed-orders'));
    assert.equal(await page.locator('#active-hours li').last().locator('.to').inputValue(), '00:00');
    await program.recordCalls(['open_bot']);
    await page.click('[data-tab=account]');
    await page.fill('#password', account.password);
    await page.click('#start');
    assert.deepEqual(only((await program.sentCalls('open_bot'))[0].args[0]), wanted, 'the restored section sends the same keys');
    await program.closeWindow();
  });
});

test('a watch-only run judges the listed orders, says what it would bid and sends no bid; a change meanwhile waits for the next START', async () => {
  await suite.withProgram(async (program) => {
    const { page } = program;
    await fillAccount(page);
    await page.click('[data-tab=bidding]');
    // The restored active hours would keep the bot from polling at this hour.
    await removeAllHours(page);
    await page.fill('#max-bids-per-hour', '');
    assert.ok(await page.isChecked('#watch-only'));
    await page.click('#start');
    await program.waitForConsole('1 orders available', patience.long);
    await program.waitForConsole('Would bid 36 on 1001', patience.long);
    await suite.sandbox.addOrder({ order: order(1002, { writer_price: 99.5 }) });
    await program.waitForConsole('Would bid 99.5 on 1002', patience.long);
    assert.deepEqual(await suite.sandbox.bids(), [], 'no bid request reached the marketplace');

    assert.equal(await page.locator('#next-start-note').isVisible(), false);
    await page.click('[data-tab=criteria]');
    await page.fill('#min-deadline', '30');
    assert.ok(await page.locator('#next-start-note').isVisible(), 'the changed setting waits for the next START');
    assert.match(await page.locator('#next-start-note').innerText(), /take effect at the next START/);
    await page.fill('#min-deadline', '12');
    assert.equal(await page.locator('#next-start-note').isVisible(), false, 'back as started, nothing waits');

    await page.click('#stop');
    await program.waitForConsole('Bot terminated successfully', patience.long);
    await program.waitForState('idle', patience.long);
    await page.fill('#min-deadline', '30');
    assert.equal(await page.locator('#next-start-note').isVisible(), false, 'no bot runs, so nothing waits');
    await program.closeWindow();
  });
});

async function removeAllHours(page) {
  while (await page.locator('#active-hours li').count() > 0) await page.locator('#active-hours li button').first().click();
}

// A named step whose failure names it.
async function t_step(name, body) {
  try {
    await body();
  } catch (error) {
    error.message = `${name}: ${error.message}`;
    throw error;
  }
}
