// What the UI tests stand on: the sandbox on its build's port, the real
// program started in a home folder of the test's own, and Playwright attached
// over DevTools to the window the program itself opened. Everything a test
// starts runs in one process group per start, and only those groups are
// ended afterwards.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the UI tests through ctest (label ui)`);
  return value;
};

export const paths = {
  get program() { return env('TOLVANE_PROGRAM'); },
  get sandbox() { return env('TOLVANE_SANDBOX'); },
  get sourceDir() { return env('TOLVANE_SOURCE_DIR'); },
  get sandboxPort() { return Number(env('TOLVANE_SANDBOX_PORT')); },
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

// A child in a process group of its own, whose output is kept.
function startGroup(command, args, options) {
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
    // Switches the marketplace's fault mode: {mode: 'status_500', count: -1}
    // for every request from now on, {mode: 'none'} to end it.
    async setFault(fault) {
      const reply = await fetch(`${base}/_control/fault`, { method: 'POST', body: JSON.stringify(fault) });
      if (!reply.ok) throw new Error(`the sandbox refused the fault: ${await reply.text()}`);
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

// The real program in `home` (its vendor data folder lies under it), with the
// page it opens attached to Playwright.
export async function startProgram(home) {
  const devtools = await freePort();
  mkdirSync(path.join(home, '.local', 'share'), { recursive: true });
  mkdirSync(path.join(home, '.config'), { recursive: true });
  mkdirSync(path.join(home, 'tmp'), { recursive: true });
  const group = startGroup(paths.program, [], {
    cwd: paths.sourceDir,
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      TOLVANE_PANEL_DEVTOOLS_PORT: String(devtools),
      TOLVANE_SANDBOX_PORT: String(paths.sandboxPort),
      TMPDIR: path.join(home, 'tmp'),
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
    },
  });
  let browser;
  try {
    const endpoint = `http://127.0.0.1:${devtools}`;
    await eventually(async () => (await fetch(`${endpoint}/json/version`)).ok, `the window's DevTools (${group.output.text})`, patience.long);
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

// A sandbox and the program for one test file; `after` ends both and removes
// the home folder.
export async function openPanel(name, scenario = { account, orders: [] }) {
  const folder = temporaryFolder(name);
  let sandbox;
  let program;
  try {
    sandbox = await startSandbox(scenario, folder.path);
    program = await startProgram(folder.path);
  } catch (error) {
    await sandbox?.stop();
    folder.remove();
    throw error;
  }
  return {
    folder,
    sandbox,
    program,
    page: program.page,
    async close() {
      if (!program.ended) await program.kill();
      await sandbox.stop();
      folder.remove();
    },
  };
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
