// The demo as a user runs it: scripts/demo with no display (so it starts
// Xvfb itself), the demo's program (the build's, with the demo preset's
// settings; see CMakeLists.txt here), the sandbox on 127.0.0.1:18777 and the
// autopilot that presses START, all inside this test's network, PID and
// mount namespace (see tests/ui/in-private-namespace). The test reads the
// demo's terminal line by line, as it arrives, and attaches to the panel
// window over DevTools as the demo's autopilot does.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { eventually, freePort, patience, processList, temporaryFolder } from '../ui/harness.mjs';

// playwright-core is installed for the UI tests (npm ci in tests/ui).
const { chromium } = createRequire(new URL('../ui/package.json', import.meta.url))('playwright-core');

const source = process.env.TOLVANE_SOURCE_DIR;
if (!source) throw new Error('TOLVANE_SOURCE_DIR is not set; run the demo tests through ctest (label demo)');
const sandbox = 'http://127.0.0.1:18777';
// From a bid's arrival at the sandbox to its line in the demo's terminal.
const echoBound = 2_000;
// The demo's own bound for the window to open, and its clean-up after.
const windowBound = 15_000;
const cleanupBound = 6_000;

// This test's clock in milliseconds, finer than Date.now(): the terminal's
// lines and the sandbox's clock are read on it.
const now = () => performance.timeOrigin + performance.now();

// What `promise` gives when it settles within `ms`, else null. The timer goes
// with the promise: one left running would keep the test from ending.
function within(promise, ms) {
  let timer;
  const expiry = new Promise((resolve) => { timer = setTimeout(() => resolve(null), ms); });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// The demo in a process group of its own, with every line of its terminal
// (standard output and error apart) and the time each arrived.
async function startDemo(folder) {
  const port = await freePort();
  const env = {
    ...process.env,
    TOLVANE_DEMO_FOLDER: folder,
    TOLVANE_PANEL_DEVTOOLS_PORT: String(port),
  };
  delete env.DISPLAY;
  const child = spawn('bash', [path.join(source, 'scripts', 'demo')], { cwd: source, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const streams = { stdout: [], stderr: [] };
  for (const name of Object.keys(streams)) {
    let partial = '';
    child[name].setEncoding('utf8');
    child[name].on('data', (chunk) => {
      const at = now();
      const pieces = (partial + chunk).split('\n');
      partial = pieces.pop();
      for (const text of pieces) streams[name].push({ text, at });
    });
  }
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal, at: now() })));
  return {
    devtools: port,
    lines: streams.stdout,
    errors: streams.stderr,
    exited,
    transcript: () => [...streams.stdout, ...streams.stderr].map((line) => line.text).join('\n'),
    // The first terminal line at or after `from` that `match` accepts, once it is there.
    async line(match, what, timeout = patience.long, from = 0) {
      const find = () => streams.stdout.findIndex((line, index) => index >= from && match(line.text));
      const index = await eventually(() => find() + 1, `${what} in the demo's terminal`, timeout).catch((error) => {
        throw new Error(`${error.message}; the terminal so far:\n${this.transcript()}`);
      });
      return { index: index - 1, ...streams.stdout[index - 1] };
    },
    // Ctrl-C as the terminal sends it, then SIGKILL for what is left.
    async stop() {
      try {
        process.kill(-child.pid, 'SIGINT');
      } catch {
        return exited;
      }
      if (!(await within(exited, 10_000))) process.kill(-child.pid, 'SIGKILL');
      return exited;
    },
  };
}

// The processes of this namespace other than this test and the ones that
// started it.
function othersThanTheTest() {
  const all = processList();
  const ours = new Set();
  for (let pid = process.pid; pid > 0 && !ours.has(pid);) {
    ours.add(pid);
    pid = all.find((entry) => entry.pid === pid)?.parent ?? 0;
  }
  return all.filter((entry) => !ours.has(entry.pid) && entry.state !== 'Z');
}

async function expectNothingLeft(when) {
  await eventually(() => othersThanTheTest().length === 0, `every process of the demo to end ${when}`, patience.short).catch((error) => {
    throw new Error(`${error.message}; left:\n${othersThanTheTest().map((entry) => `  ${entry.pid} ${entry.commandLine || entry.name}`).join('\n')}`);
  });
}

// Lines of the terminal, on either stream, that are neither the demo's own
// ("demo: ") nor the program's console ("  | "): Chromium's D-Bus complaints,
// say. The build's output, which comes before the demo's first line, is not
// counted.
function terminalNoise(demo) {
  const first = demo.lines.findIndex((line) => line.text.startsWith('demo: '));
  if (first < 0) return [];
  return [...demo.lines.slice(first), ...demo.errors.filter((line) => line.at >= demo.lines[first].at)]
    .map((line) => line.text)
    .filter((text) => !/^(demo: | {2}\| )/.test(text));
}

// The sandbox's clock (seconds since it started) against this test's clock,
// from the request that took the least time of a few: the sandbox records
// when each request reached it.
async function sandboxClockOffset() {
  let best = null;
  for (let probe = 0; probe < 5; probe += 1) {
    const target = `/demo-test-clock/${probe}`;
    const sent = now();
    await fetch(`${sandbox}${target}`).then((reply) => reply.arrayBuffer());
    const answered = now();
    const requests = await (await fetch(`${sandbox}/_control/requests`)).json();
    const record = requests.find((request) => request.target === target);
    assert.ok(record, `the sandbox recorded ${target}`);
    const uncertainty = (answered - sent) / 2;
    if (!best || uncertainty < best.uncertainty) best = { offset: sent + uncertainty - record.received_at * 1000, uncertainty };
  }
  return best;
}

// Runs `use` with a fake browser bound over Debian's Chromium in this mount
// namespace, so that the demo launches it in place of the real one.
async function withFakeBrowser(folder, script, use) {
  const fake = path.join(folder, 'fake-chromium');
  writeFileSync(fake, script);
  chmodSync(fake, 0o755);
  const bound = spawnSync('mount', ['--bind', fake, '/usr/bin/chromium'], { encoding: 'utf8' });
  assert.equal(bound.status, 0, `bind the fake browser: ${bound.stderr}`);
  try {
    return await use();
  } finally {
    spawnSync('umount', ['/usr/bin/chromium']);
  }
}

test('the demo echoes each console line as it is written, past a cleared view and the page\'s cap, with a clean window and terminal', async (t) => {
  const folder = temporaryFolder('demo');
  const demo = await startDemo(folder.path);
  let browser;
  try {
    await demo.line((text) => text.startsWith('demo: opening the control panel'), 'the program\'s start', patience.long);
    await demo.line((text) => text === 'demo: START pressed', 'START pressed by the autopilot');

    browser = await chromium.connectOverCDP(`http://127.0.0.1:${demo.devtools}`);
    const page = browser.contexts().flatMap((context) => context.pages()).find((p) => p.url().endsWith('/index.html'));
    assert.ok(page, 'the panel is among the window\'s pages');
    page.setDefaultTimeout(patience.short);
    const [inner, outer] = await page.evaluate(() => [window.innerHeight, window.outerHeight]);
    assert.equal(inner, outer, 'nothing stands over the page in its window (Chromium\'s unsupported-flag bar takes 57 px)');

    // The first accepted bid, from the sandbox's record, against the moment
    // its line reached the terminal.
    const clock = await sandboxClockOffset();
    const bid = await eventually(async () => (await (await fetch(`${sandbox}/_control/bids`)).json()).find((entry) => entry.applied), 'a bid the sandbox accepted', patience.long);
    const bidAt = clock.offset + bid.received_at * 1000;
    const placed = await demo.line((text) => text === '  | Bid placed successfully', 'the first bid\'s line', patience.short);
    const delay = placed.at - bidAt;
    t.diagnostic(`the first bid's line reached the terminal ${delay.toFixed(1)} ms after the sandbox received the bid`);
    assert.ok(delay <= echoBound, `the first bid's line was echoed ${delay} ms after the sandbox received the bid (at most ${echoBound} ms)`);
    // The sandbox stamps a request when it has read it, which may come a
    // little after the probe's midpoint; a line before the bid would be
    // far earlier.
    assert.ok(delay >= -(clock.uncertainty + 5), `the line came after the bid (${delay} ms, clock known to ${clock.uncertainty} ms)`);

    // Clear view empties the page's console, and past 4,000 lines the page
    // drops its oldest: the terminal keeps every line either way.
    await page.click('#clear-console');
    assert.equal(await page.locator('#console').evaluate((box) => box.childElementCount), 0, 'Clear view emptied the page\'s console');
    const count = 4_100;
    const afterClear = demo.lines.length;
    await page.evaluate(async (n) => {
      const { call } = await import('/bridge.js');
      for (let start = 0; start < n; start += 100) {
        await Promise.all(Array.from({ length: Math.min(100, n - start) }, (_, i) => call('print_for_js', `echo check ${start + i + 1}`)));
      }
    }, count);
    const last = await demo.line((text) => text === `  | echo check ${count}`, 'the last printed line', patience.short, afterClear);
    const echoed = demo.lines.slice(afterClear, last.index + 1).map((line) => line.text).filter((text) => text.startsWith('  | echo check '));
    assert.deepEqual(echoed, Array.from({ length: count }, (_, i) => `  | echo check ${i + 1}`), 'every printed line was echoed once, in order');
    assert.equal(await page.locator('#console').evaluate((box) => box.childElementCount), 4_000, 'the page itself kept only its last 4,000 lines');
    // The bot's own lines go on after that: the next order's summary.
    await demo.line((text) => text.startsWith('  | Title: '), 'the next order\'s summary after the cleared view', 60_000, last.index + 1);

    assert.deepEqual(terminalNoise(demo), [], 'the terminal holds only the demo\'s lines and the console');

    // Closing the window ends the demo, as the README says.
    const session = await browser.newBrowserCDPSession();
    await session.send('Browser.close').catch(() => {});
    const end = await within(demo.exited, patience.short);
    assert.ok(end, 'the demo ended once its window closed');
    assert.equal(end.code, 0);
    assert.ok(demo.lines.some((line) => line.text === 'demo: the panel was closed'), demo.transcript());
    await expectNothingLeft('after the window closed');
  } finally {
    await browser?.close().catch(() => {});
    await demo.stop();
    folder.remove();
  }
});

test('a browser that cannot run, or whose window never opens, ends the demo at once or within 15 s with what to install', async () => {
  const cases = [
    {
      name: 'a browser that cannot run',
      script: '#!/bin/sh\necho "chromium: cannot open shared object file" >&2\nexit 127\n',
      says: [/^demo: Chromium does not run: .*cannot open shared object file/, /^demo: the demo needs Debian's chromium: sudo apt-get install chromium/],
      startsProgram: false,
    },
    {
      name: 'a browser whose window never opens',
      script: '#!/bin/sh\ncase "$*" in *--version*) echo "Chromium 1.0"; exit 0 ;; esac\necho "no window today" >&2\nexec sleep 600\n',
      says: [/^demo: the panel's window did not open within 15 s/, /^demo:   no window today$/, /^demo: the demo needs Debian's chromium and, without a display, xvfb: sudo apt-get install chromium xvfb/],
      startsProgram: true,
    },
  ];
  for (const c of cases) {
    const folder = temporaryFolder('demo-browser');
    try {
      await withFakeBrowser(folder.path, c.script, async () => {
        const demo = await startDemo(path.join(folder.path, 'run'));
        try {
          const end = await within(demo.exited, patience.long);
          assert.ok(end, `${c.name}: the demo ended by itself`);
          assert.equal(end.code, 1, `${c.name}: the demo failed`);
          for (const expected of c.says) {
            assert.ok(demo.lines.some((line) => expected.test(line.text)), `${c.name}: the demo says ${expected}:\n${demo.transcript()}`);
          }
          const opening = demo.lines.find((line) => line.text.startsWith('demo: opening the control panel'));
          assert.equal(Boolean(opening), c.startsProgram, `${c.name}: whether the program was started`);
          if (opening) {
            const waited = end.at - opening.at;
            assert.ok(waited <= windowBound + cleanupBound, `${c.name}: the demo ended ${waited} ms after it started the program (at most ${windowBound} ms and its clean-up)`);
          }
          assert.deepEqual(terminalNoise(demo), [], `${c.name}: the terminal holds only the demo's lines`);
          await expectNothingLeft(`after ${c.name}`);
        } finally {
          await demo.stop();
        }
      });
    } finally {
      folder.remove();
    }
  }
});

test('with playwright-core cut short the demo says in one line that nothing presses START, and runs on without a stack trace', async () => {
  // An install cut short leaves the package's folder empty: an empty folder
  // bound over it in this mount namespace.
  const folder = temporaryFolder('demo-no-autopilot');
  const empty = path.join(folder.path, 'empty');
  mkdirSync(empty);
  const installed = path.join(source, 'tests', 'ui', 'node_modules', 'playwright-core');
  const bound = spawnSync('mount', ['--bind', empty, installed], { encoding: 'utf8' });
  assert.equal(bound.status, 0, `bind an empty folder over playwright-core: ${bound.stderr}`);
  try {
    const demo = await startDemo(path.join(folder.path, 'run'));
    try {
      await demo.line((text) => text.startsWith('demo: playwright-core is missing or broken in tests/ui/node_modules, so nothing presses START for you'),
        'the line that nothing presses START', patience.long);
      // The program runs on, and its window with it, for the writer to use.
      assert.equal(await within(demo.exited, 2_000), null, 'the demo runs on');
      assert.deepEqual(terminalNoise(demo), [], 'the terminal holds only the demo\'s lines: no stack trace');
      assert.ok(!demo.lines.some((line) => line.text === 'demo: START pressed'), 'nothing pressed START');
    } finally {
      await demo.stop();
    }
    await expectNothingLeft('after the demo without its autopilot');
  } finally {
    spawnSync('umount', [installed]);
    folder.remove();
  }
});
