// What the UI tests stand on: the sandbox on its build's port, the real
// program started in a home folder of the test's own, and Playwright attached
// over DevTools to the window the program itself opened. Everything a test
// starts runs in one process group per start, and only those groups are
// ended afterwards.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

// A variable the CTest registration sets.
export const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the UI and package tests through ctest (labels ui, package)`);
  return value;
};

export const paths = {
  get program() { return env('TOLVANE_PROGRAM'); },
  get sandbox() { return env('TOLVANE_SANDBOX'); },
  get seedJournal() { return env('TOLVANE_SEED_JOURNAL'); },
  get sourceDir() { return env('TOLVANE_SOURCE_DIR'); },
  get sandboxPort() { return Number(env('TOLVANE_SANDBOX_PORT')); },
  // How long the program waits for a closed page to connect again, in ms.
  get pageReturnWait() { return Number(env('TOLVANE_PAGE_RETURN_SECONDS')) * 1000; },
  get artefacts() { return process.env.TOLVANE_UI_ARTEFACTS ?? path.join(tmpdir(), 'tolvane-ui-artefacts'); },
};

export const account = { email: 'ann@writers.test', password: 'correct horse' };

// An order of the sandbox's list that the panel's starting criteria accept,
// with `changes` over it.
export function order(id, changes = {}) {
  return {
    id,
    pages: 3,
    spacing: '2',
    writer_price: 30,
    instructions: 'Discuss the nursing process.',
    time_left: { d: 2, h: 0, m: 0 },
    work_type: 'Writing from scratch',
    subject: 'Nursing',
    paper_type: 'Essay',
    topic: 'Patient care',
    client_id: 555,
    ...changes,
  };
}

// Bounds for waits on the real program: generous, since the sanitizer build
// and a cold Chromium are slow, and never a measure of speed.
export const patience = { short: 15_000, long: 120_000 };

export function temporaryFolder(prefix) {
  const folder = mkdtempSync(path.join(tmpdir(), `tolvane-ui-${prefix}-`));
  return { path: folder, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it gives a truthy value, which it returns; throws with
// `what` once `timeout` ms have passed.
export async function eventually(probe, what, timeout = patience.short) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what} (last: ${last})`);
    await sleep(100);
  }
}

// Every process of this PID namespace as /proc shows it: {pid, parent,
// state, name, commandLine, workingFolder}. A process that ends while it is
// read is left out; a working folder that cannot be read is null.
export function processList() {
  const processes = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // The name stands in parentheses and may hold both, so the fields
      // after it are found from the last one.
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const [state, parent] = stat.slice(close + 2).split(' ');
      let workingFolder = null;
      try {
        workingFolder = readlinkSync(`/proc/${entry}/cwd`);
      } catch {
        // A zombie has none, and another user's process shows none.
      }
      processes.push({
        pid: Number(entry),
        parent: Number(parent),
        state,
        name: stat.slice(stat.indexOf('(') + 1, close),
        // Chromium's helpers rewrite their arguments as one line with
        // spaces, so the command line is kept as text.
        commandLine: readFileSync(`/proc/${entry}/cmdline`, 'utf8').replaceAll('\0', ' ').trim(),
        workingFolder,
      });
    } catch {
      // It ended between the listing and the reading.
    }
  }
  return processes;
}

// The program's bot processes in `home` that still run (zombies do not):
// every Chromium process on an account's profile, each of whose helpers
// carries the profile's --user-data-dir, and every ChromeDriver, which runs
// in a driver folder under the home's TMPDIR.
export function botProcesses(home) {
  // The vendor's folder name holds a space, so the profile's path runs up
  // to the next switch rather than to the next space.
  const escaped = home.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const profile = new RegExp(`--user-data-dir=${escaped}/(?:(?! --).)*/profiles/prof_`);
  const driverFolders = `${path.join(home, 'tmp')}/`;
  return processList().filter((process) => process.state !== 'Z' && (profile.test(process.commandLine)
    || (process.name.includes('chromedriver') && (process.workingFolder ?? '').startsWith(driverFolders))));
}

// Waits until no bot process of the program runs in `home` and no process of
// this namespace is a zombie, and throws with what is left otherwise. After
// a stop or an exit the browser takes a moment to go, hence the wait.
export async function nothingLeft(home, when) {
  const left = () => [...botProcesses(home), ...processList().filter((process) => process.state === 'Z')];
  await eventually(() => left().length === 0, `no bot process and no zombie ${when}`, patience.short).catch((error) => {
    const lines = left().map(({ pid, parent, state, commandLine, name }) => `  ${pid} (parent ${parent}, ${state}) ${commandLine || name}`);
    throw new Error(`${error.message}; left:\n${lines.join('\n')}`);
  });
}

// A child in a process group of its own, whose output is kept.
export function startGroup(command, args, options) {
  const child = spawn(command, args, { ...options, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { text: '' };
  child.stdout.on('data', (chunk) => { output.text += chunk; });
  child.stderr.on('data', (chunk) => { output.text += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const kill = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // The group has ended already.
    }
  };
  return { child, output, exited, kill };
}

// The sandbox with `scenario`, on the port this build's settings send the
// marketplace's names to.
export async function startSandbox(scenario, folder) {
  const file = path.join(folder, 'scenario.json');
  writeFileSync(file, JSON.stringify(scenario));
  const group = startGroup(paths.sandbox, ['--port', String(paths.sandboxPort), '--scenario', file], {});
  await eventually(() => group.output.text.includes('sandbox listening'), `the sandbox (${group.output.text})`);
  const base = `http://127.0.0.1:${paths.sandboxPort}`;
  return {
    ...group,
    async addOrder(entry) {
      const reply = await fetch(`${base}/_control/orders`, { method: 'POST', body: JSON.stringify(entry) });
      if (!reply.ok) throw new Error(`the sandbox refused the order: ${await reply.text()}`);
    },
    async bids() {
      return (await fetch(`${base}/_control/bids`)).json();
    },
    // Every request the sandbox received, as its control page lists them.
    async requests() {
      return (await fetch(`${base}/_control/requests`)).json();
    },
    // Switches the marketplace's fault mode: {mode: 'status_500', count: -1}
    // for every request from now on, {mode: 'none'} to end it.
    async setFault(fault) {
      const reply = await fetch(`${base}/_control/fault`, { method: 'POST', body: JSON.stringify(fault) });
      if (!reply.ok) throw new Error(`the sandbox refused the fault: ${await reply.text()}`);
    },
    // Makes the sandbox answer nothing: {mode: 'shut'} takes every connection
    // and shuts it until {mode: 'none'}; {mode: 'refuse', seconds: N} refuses
    // them for N seconds (nothing can reach it meanwhile to end it sooner).
    async setOutage(outage) {
      const reply = await fetch(`${base}/_control/outage`, { method: 'POST', body: JSON.stringify(outage) });
      if (!reply.ok) throw new Error(`the sandbox refused the outage: ${await reply.text()}`);
    },
    // Changes the shape of the marketplace's replies (sandbox.h's ReplyChange);
    // {} brings the usual shape back.
    async setReplyChange(change) {
      const reply = await fetch(`${base}/_control/reply_change`, { method: 'POST', body: JSON.stringify(change) });
      if (!reply.ok) throw new Error(`the sandbox refused the reply change: ${await reply.text()}`);
    },
    // Ends every login session, as a marketplace that logs its writers out.
    async forgetSessions() {
      const reply = await fetch(`${base}/_control/sessions/forget`, { method: 'POST' });
      if (!reply.ok) throw new Error(`the sandbox did not end the sessions: ${await reply.text()}`);
    },
    // Serves `bytes` as /files/<name> of the update host.
    async serveUpdateFile(name, bytes) {
      const reply = await fetch(`${base}/_control/update/file?name=${encodeURIComponent(name)}`, { method: 'POST', body: bytes });
      if (!reply.ok) throw new Error(`the sandbox refused the file: ${await reply.text()}`);
    },
    async stop() {
      group.kill();
      await group.exited;
    },
  };
}

// The file that holds the bot's browser of a program in `home` before it
// starts, for as long as it exists (see chrome-launcher).
const browserGate = (home) => path.join(home, 'hold-browser');

// Holds the start of every bot browser in `home` until the function this
// returns is called, so that a test can act while the bot waits for its
// browser.
export function holdBotBrowser(home) {
  writeFileSync(browserGate(home), '');
  return () => rmSync(browserGate(home), { force: true });
}

// The real program started in `home` (its vendor data folder lies under it),
// in a process group of its own, its window listening for DevTools on
// `devtools`; `program` and `cwd` as startProgram takes them.
export function launchProgram(home, { program = paths.program, cwd = paths.sourceDir, devtools }) {
  mkdirSync(path.join(home, '.local', 'share'), { recursive: true });
  mkdirSync(path.join(home, '.config'), { recursive: true });
  mkdirSync(path.join(home, 'tmp'), { recursive: true });
  return startGroup(program, [], {
    cwd,
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      TOLVANE_PANEL_DEVTOOLS_PORT: String(devtools),
      TOLVANE_SANDBOX_PORT: String(paths.sandboxPort),
      TMPDIR: path.join(home, 'tmp'),
      TOLVANE_UI_HOLD_BROWSER: browserGate(home),
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
    },
  });
}

// The real program in `home` (its vendor data folder lies under it), with the
// page it opens attached to Playwright. `launch` may name another `program`
// (the build's own by default) and another working folder `cwd` (the source
// folder by default) to start it in.
export async function startProgram(home, launch = {}) {
  const devtools = await freePort();
  const group = launchProgram(home, { ...launch, devtools });
  let browser;
  try {
    const endpoint = `http://127.0.0.1:${devtools}`;
    // Playwright attaches only once the page is the panel: one attached while
    // the start file hands over to the panel's address (a move to another
    // renderer) sometimes never gets the page's utility world, and then no
    // locator ever resolves though evaluate works. The panel's address ends
    // in /index.html once its script has taken the secret out of it.
    await eventually(async () => (await (await fetch(`${endpoint}/json/list`)).json())
      .some((target) => target.type === 'page' && target.url.endsWith('/index.html')), `the panel in the window's DevTools listing (${group.output.text})`, patience.long);
    browser = await chromium.connectOverCDP(endpoint);
    const page = await eventually(
      () => browser.contexts().flatMap((context) => context.pages()).find((p) => p.url().endsWith('/index.html')),
      'the panel page',
    );
    await page.waitForFunction(() => document.querySelectorAll('#country-list option').length > 0, null, { timeout: patience.short });
    page.setDefaultTimeout(patience.short);
    return new Program(group, browser, page);
  } catch (error) {
    await browser?.close().catch(() => {});
    group.kill();
    throw error;
  }
}

class Program {
  constructor(group, browser, page) {
    this.group = group;
    this.browser = browser;
    this.page = page;
    this.ended = false;
  }

  get exited() { return this.group.exited; }

  // Sends `signal` to the program alone: its window and the drivers it
  // started stay where they are, as they would for a signal from outside.
  signal(signal) {
    process.kill(this.group.child.pid, signal);
  }

  // The program's exit when it comes within `ms`, else null.
  exitWithin(ms) {
    // The timer goes with the exit: one left running would keep the test
    // file from ending until it fired.
    let timer;
    const expiry = new Promise((resolve) => { timer = setTimeout(() => resolve(null), ms); });
    return Promise.race([this.group.exited, expiry]).finally(() => clearTimeout(timer));
  }

  // Everything the console shows, as text.
  consoleText() {
    return this.page.locator('#console').innerText();
  }

  async waitForConsole(text, timeout = patience.short) {
    await this.page.waitForFunction(
      (needle) => document.getElementById('console').textContent.includes(needle),
      text,
      { timeout },
    ).catch(async (error) => {
      throw new Error(`the console never showed "${text}":\n${await this.consoleText()}\n(${error.message})`);
    });
  }

  // Records every call the page makes from now on ({call, args}); calls
  // named in `hold` are recorded but not passed on to the program.
  async recordCalls(hold = []) {
    await this.page.evaluate((held) => {
      window.sentCalls = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function record(data) {
        let message = null;
        try { message = JSON.parse(data); } catch { /* not a call */ }
        if (message && typeof message.call === 'string') {
          window.sentCalls.push({ call: message.call, args: message.args });
          if (held.includes(message.call)) return undefined;
        }
        return send.call(this, data);
      };
    }, hold);
  }

  async sentCalls(name) {
    const calls = await this.page.evaluate(() => window.sentCalls);
    return name ? calls.filter((entry) => entry.call === name) : calls;
  }

  // Records, from now on, every state the status light takes, in order and
  // without repeats: {state, shown, tooltip, colour, stoppable} with the text
  // a reader sees or hears beside the light, the light's tooltip and colour,
  // and whether STOP could be pressed.
  async recordStates() {
    await this.page.evaluate(() => {
      const box = document.getElementById('bot-state');
      const entry = () => ({
        state: box.dataset.state,
        shown: box.querySelector('[role=status]').innerText,
        tooltip: box.title,
        colour: getComputedStyle(box.querySelector('.light')).backgroundColor,
        stoppable: !document.getElementById('stop').disabled,
      });
      window.shownStates = [entry()];
      new MutationObserver(() => {
        const now = entry();
        const last = window.shownStates.at(-1);
        if (Object.keys(now).some((key) => now[key] !== last[key])) window.shownStates.push(now);
      }).observe(box, { subtree: true, childList: true, characterData: true, attributes: true });
    });
  }

  async shownStates() {
    return this.page.evaluate(() => window.shownStates);
  }

  async waitForState(state, timeout = patience.short) {
    await this.page.locator(`#bot-state[data-state="${state}"]`).waitFor({ state: 'attached', timeout }).catch(async (error) => {
      const light = this.page.locator('#bot-state');
      const [shown, detail] = [await light.getAttribute('data-state'), await light.getAttribute('title')];
      throw new Error(`the light never showed "${state}" (it shows "${shown}", "${detail}"):\n${await this.consoleText()}\n(${error.message})`);
    });
  }

  // Closes the window as the user would; the program ends when its page's
  // connection closes. Returns the program's exit.
  async closeWindow() {
    this.ended = true;
    const session = await this.browser.newBrowserCDPSession();
    await session.send('Browser.close').catch(() => {});
    const result = await this.exitWithin(patience.short);
    this.group.kill();
    return result ?? (await this.group.exited);
  }

  async kill() {
    this.ended = true;
    await this.browser.close().catch(() => {});
    this.group.kill();
    await this.group.exited;
  }
}

// A sandbox and a home folder for one test file, where it starts the program
// as often as it likes, as startProgram's `launch` says; `after` ends every
// program that is still there, then the sandbox, and removes the home folder.
export async function openHome(name, scenario = { account, orders: [] }, launch = {}) {
  const folder = temporaryFolder(name);
  let sandbox;
  try {
    sandbox = await startSandbox(scenario, folder.path);
  } catch (error) {
    folder.remove();
    throw error;
  }
  const programs = [];
  return {
    folder,
    home: folder.path,
    sandbox,
    async startProgram() {
      const program = await startProgram(folder.path, launch);
      programs.push(program);
      return program;
    },
    // Starts the program and runs `use` on it; a program that `use` leaves
    // running when it fails is ended, so that the next test finds the
    // account free.
    async withProgram(use) {
      const program = await this.startProgram();
      try {
        return await use(program);
      } finally {
        if (!program.ended) await program.kill();
      }
    },
    async close() {
      for (const program of programs) {
        if (!program.ended) await program.kill();
      }
      await sandbox.stop();
      folder.remove();
    },
  };
}

// A sandbox and the program for one test file; `after` ends both and removes
// the home folder.
export async function openPanel(name, scenario = { account, orders: [] }) {
  const home = await openHome(name, scenario);
  let program;
  try {
    program = await home.startProgram();
  } catch (error) {
    await home.close();
    throw error;
  }
  return { ...home, program, page: program.page };
}

// Fills what every START needs: the sandbox's account and one cover message.
export async function fillAccount(page, { email = account.email, password = account.password, message = 'Hello, I can start at once.' } = {}) {
  await page.click('[data-tab=account]');
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('[data-tab=bidding]');
  await page.locator('#messages textarea').first().fill(message);
}

// Fills the account, presses START and waits for the light to say the bot bids.
export async function startBidding(panel) {
  await fillAccount(panel.page);
  await panel.page.click('#start');
  await panel.program.waitForState('bidding', patience.long);
}

// Lists each order of `ids` in turn, the next once the bid on the one before
// is in, and checks that the marketplace then holds one bid on each and no
// other bid since the call: a second bid on any but the last, from the same
// bot or from another, would have come with the bidding bot's next poll.
export async function expectOneBidEach(sandbox, ids) {
  const earlier = (await sandbox.bids()).length;
  for (const id of ids) {
    await sandbox.addOrder({ order: order(id) });
    await eventually(async () => (await sandbox.bids()).some((bid) => bid.order === String(id)), `a bid on order ${id}`, patience.long);
  }
  assert.deepEqual((await sandbox.bids()).slice(earlier).map((bid) => bid.order), ids.map(String), 'one bid on each new order, and none besides');
}

// A new start of the program in the home folder of `suite` (from openHome)
// logs in and bids once on each of the new orders `ids`; closing its window
// then ends it with status 1 and leaves nothing of its bot.
export async function expectBiddingAfterRestart(suite, ids) {
  await suite.withProgram(async (program) => {
    await startBidding({ page: program.page, program });
    await program.waitForConsole('Bid process started', patience.long);
    await expectOneBidEach(suite.sandbox, ids);
    assert.deepEqual(await program.closeWindow(), { code: 1, signal: null }, 'closing the window ends the program with status 1');
  });
  await nothingLeft(suite.home, 'after the close of the new start');
}

// Starts the program in the home folder of `suite` (from openHome), presses
// START and closes the window once the run reaches `stage`, a row of a
// stage table:
//   line         the console line that marks the stage
//   keepBrowser  with "Keep the browser open", so a polling bot has one
//   holdBrowser  the bot's browser is held back from starting until the
//                program has ended
//   withBrowser  the bot's browser, or the start of one, must run by then
//   notYet       a line the console must not show by then
// The program must end with status 1 and leave nothing of its bot.
export async function expectCloseAt(suite, stage) {
  const release = stage.holdBrowser ? holdBotBrowser(suite.home) : () => {};
  try {
    await suite.withProgram(async (program) => {
      const { page } = program;
      await fillAccount(page);
      if (stage.keepBrowser) await page.check('#maintain-browser');
      await page.click('#start');
      await program.waitForConsole(stage.line, patience.long);
      if (stage.withBrowser) {
        await eventually(() => botProcesses(suite.home).some((process) => !process.name.includes('chromedriver')), 'the bot\'s browser', patience.long);
      }
      if (stage.notYet) {
        assert.ok(!(await program.consoleText()).includes(stage.notYet), `closed before "${stage.notYet}"`);
      }
      assert.deepEqual(await program.closeWindow(), { code: 1, signal: null }, 'closing the window ends the program with status 1');
    });
    await nothingLeft(suite.home, `after the window closed while ${stage.name}`);
  } finally {
    release();
  }
}

// The tests of one suite file that closes the window at each of `stages`
// (rows as expectCloseAt takes them): each close ends the program with its
// bot, and a new start on the same account then bids once on new orders.
// The stages are shared out among a few files, so that each runs side by
// side with the others.
export function testClosingAtEachStage(name, stages) {
  let suite;
  before(async () => {
    suite = await openHome(name, { account, orders: [{ order: order(1001) }] });
  });
  after(() => suite?.close());
  for (const [index, stage] of stages.entries()) {
    test(`the window closed while ${stage.name} ends the program with its bot, and a new start bids once on a new order`, async () => {
      await expectCloseAt(suite, stage);
      const first = 2001 + 10 * index;
      await expectBiddingAfterRestart(suite, [first, first + 1]);
    });
  }
}
