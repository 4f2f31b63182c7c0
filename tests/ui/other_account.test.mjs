// Another account on the same machine, here uid 65534 through setpriv, gets
// nothing of a running bot: its browser listens on no DevTools port, the
// driver's endpoints answer nothing without their random path, the session's
// id is on no command line, and no file or folder of the program's data tree
// opens to it. After the run every file of that tree is its owner's alone.
// Switching to another account needs root outside a user namespace; elsewhere
// the suite skips and says why.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, lstatSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { account, botProcesses, fillAccount, nothingLeft, openHome, order, patience } from './harness.mjs';

const nobody = ['--reuid=65534', '--regid=65534', '--clear-groups'];
// Why the suite cannot switch to another account here, if it cannot: that
// needs root outside a user namespace, and a Node that the account can run.
function noSwitch() {
  if (process.getuid() !== 0) return 'switching to another account (uid 65534) needs root';
  const run = spawnSync('setpriv', [...nobody, process.execPath, '-e', ''], { encoding: 'utf8' });
  if (run.status !== 0) return `uid 65534 cannot run ${process.execPath} here (${(run.stderr || run.error || '').toString().trim()}); a root outside a user namespace is needed`;
  return false;
}
const skip = noSwitch();

let suite;
before(async () => {
  if (skip) return;
  suite = await openHome('other-account', { account, orders: [{ order: order(1001) }] });
  // The home folder opens to others as a user's home does on Debian (0755),
  // so that only the program's own modes keep them out of its data.
  chmodSync(suite.home, 0o755);
});
after(() => suite?.close());

// The loopback TCP ports that the processes `pids` listen on, from
// /proc/net/tcp and tcp6 (state 0A) matched to their descriptors' sockets.
function listeningPorts(pids) {
  const inodes = new Set();
  for (const pid of pids) {
    try {
      for (const fd of readdirSync(`/proc/${pid}/fd`)) {
        let target = '';
        try {
          target = readlinkSync(`/proc/${pid}/fd/${fd}`);
        } catch {
          // Closed while the list was read.
        }
        const socket = /^socket:\[(\d+)\]$/.exec(target);
        if (socket) inodes.add(socket[1]);
      }
    } catch {
      // It ended meanwhile.
    }
  }
  const ports = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9 && fields[3] === '0A' && inodes.has(fields[9])) {
        ports.add(parseInt(fields[1].split(':')[1], 16));
      }
    }
  }
  return [...ports];
}

// Runs `probe` (the body of an async function of `input`, returning what it
// found) in Node as uid 65534 and gives what it returned. The input goes in
// on the standard input, so that no command line of the probe holds it.
function asNobody(probe, input) {
  const script = `const input = JSON.parse((await import('node:fs')).readFileSync(0, 'utf8'));
    const found = await (async () => { ${probe} })();
    process.stdout.write(JSON.stringify(found));`;
  const run = spawnSync('setpriv', [...nobody, process.execPath, '--input-type=module', '-e', script],
    { encoding: 'utf8', cwd: '/', timeout: 60_000, input: JSON.stringify(input) });
  assert.equal(run.status, 0, `the probe as uid 65534 ran: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

// What another account gets from each of `urls`: the status and the first
// bytes of the body, or the failure.
const fetchProbe = `
  const answers = {};
  for (const url of input.urls) {
    try {
      const reply = await fetch(url, { signal: AbortSignal.timeout(5000) });
      answers[url] = { status: reply.status, body: (await reply.text()).slice(0, 200) };
    } catch (error) {
      answers[url] = { failed: String(error.cause?.code ?? error) };
    }
  }
  return answers;`;

// Whether another account completes a WebSocket upgrade at each of `urls`.
const upgradeProbe = `
  const net = await import('node:net');
  const answers = {};
  for (const url of input.urls) {
    const { port, pathname } = new URL(url);
    answers[url] = await new Promise((resolve) => {
      const socket = net.connect(Number(port), '127.0.0.1', () => socket.write([
        'GET ' + pathname + ' HTTP/1.1', 'Host: 127.0.0.1:' + port, 'Connection: Upgrade', 'Upgrade: websocket',
        'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', '', ''].join('\\r\\n')));
      let received = '';
      socket.on('data', (chunk) => { received += chunk; if (received.includes('\\r\\n')) { socket.destroy(); resolve(received.split('\\r\\n')[0]); } });
      socket.on('error', (error) => resolve(String(error.code)));
      socket.setTimeout(5000, () => { socket.destroy(); resolve('no answer'); });
    });
  }
  return answers;`;

// Every command line and environment another account can read that holds
// `input.secret`, and every file or folder of `input.paths` it can open.
const readingProbe = `
  const fs = await import('node:fs');
  const leaks = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\\d+$/.test(name))) {
    for (const part of ['cmdline', 'environ']) {
      try {
        if (fs.readFileSync('/proc/' + pid + '/' + part, 'latin1').includes(input.secret)) leaks.push(pid + '/' + part);
      } catch {}
    }
  }
  const opened = [];
  for (const entry of input.paths) {
    try {
      if (fs.lstatSync(entry).isDirectory()) fs.readdirSync(entry); else fs.closeSync(fs.openSync(entry, 'r'));
      opened.push(entry);
    } catch {}
  }
  return { leaks, opened };`;

// Every entry under `folder`, links included, not followed; none when there
// is no such folder.
function entriesUnder(folder) {
  const entries = [];
  if (!existsSync(folder)) return entries;
  for (const name of readdirSync(folder)) {
    const entry = path.join(folder, name);
    entries.push(entry);
    if (lstatSync(entry).isDirectory()) entries.push(...entriesUnder(entry));
  }
  return entries;
}

test('another account reaches nothing of a running bot, and every file of the data tree is the owner\'s alone', { skip }, async () => {
  const { home } = suite;
  const vendor = path.join(home, '.local', 'share', 'Corvalis Technologies');
  const protectionKeys = path.join(home, '.config', 'Corvalis Technologies');
  await suite.withProgram(async (program) => {
    // The browser kept open, so that it runs while the bot polls.
    await fillAccount(program.page);
    await program.page.check('#maintain-browser');
    await program.page.click('#start');
    await program.waitForConsole('Bid process started', patience.long);

    const bot = botProcesses(home);
    const driver = bot.find((process) => process.name.includes('chromedriver'));
    const browsers = bot.filter((process) => process.name === 'chromium');
    assert.ok(driver && browsers.length > 0, 'the bot\'s driver and browser run');

    // 1. No DevTools port: the browser listens on nothing, and the only
    // port of the bot is the driver's.
    assert.deepEqual(listeningPorts(browsers.map((process) => process.pid)), [], 'the bot\'s browser listens on no port');
    const driverPorts = listeningPorts([driver.pid]);
    assert.equal(driverPorts.length, 1, `the driver listens on one port (${driverPorts})`);
    const origin = `http://127.0.0.1:${driverPorts[0]}`;

    // 2. The driver's endpoints, as another account that knocks on its port.
    const answers = asNobody(fetchProbe, { urls: ['/status', '/sessions', '/session', '/json/version', '/json/list'].map((endpoint) => origin + endpoint) });
    for (const [url, answer] of Object.entries(answers)) {
      assert.ok(answer.failed || answer.status === 400, `${url} answers another account: ${JSON.stringify(answer)}`);
      assert.doesNotMatch(answer.body ?? '', /sessionId|"value"|webSocketDebuggerUrl|Browser/, `${url} tells another account something`);
    }
    // The program knows the random path of the driver's endpoints, and
    // under it the session's id.
    const base = /--url-base=(\S+)/.exec(driver.commandLine)?.[1];
    assert.match(base ?? '', /^\/[0-9a-f]{32}$/, `the driver's endpoints lie under a random path (${driver.commandLine})`);
    const sessions = await (await fetch(`${origin}${base}/sessions`)).json();
    assert.equal(sessions.value.length, 1, JSON.stringify(sessions));
    const id = sessions.value[0].id;
    // (The driver's own socket for new BiDi sessions, /session with no id,
    // ignores the random path and stays open to every account: the README's
    // security section says what that allows.)
    const upgrades = asNobody(upgradeProbe, { urls: [`${origin}/session/${'0'.repeat(32)}`, `${origin}${base}/session/${id}`] });
    for (const [url, status] of Object.entries(upgrades)) {
      assert.doesNotMatch(status, / 101 /, `another account opens the WebSocket at ${url}`);
    }

    // 3. The session's id on no command line and in no environment, and no
    // file or folder of the data tree or of the driver's folder opens.
    const tree = [vendor, ...entriesUnder(vendor), ...entriesUnder(protectionKeys),
      ...entriesUnder(path.join(home, 'tmp')).filter((entry) => !entry.endsWith('/tmp'))];
    const reading = asNobody(readingProbe, { secret: id, paths: tree });
    assert.deepEqual(reading.leaks, [], 'the session\'s id is readable by another account');
    assert.deepEqual(reading.opened, [], 'another account opens these');
    assert.deepEqual(await program.closeWindow(), { code: 1, signal: null }, 'closing the window ends the program with status 1');
  });
  await nothingLeft(home, 'after the program ended');

  // 4. The modes after the run: every folder 0700, every file 0600 or
  // stricter (0700 for programs); a link's own mode means nothing.
  const loose = [];
  for (const entry of [...entriesUnder(vendor), ...entriesUnder(protectionKeys)]) {
    const info = lstatSync(entry);
    if (info.isSymbolicLink()) continue;
    if ((info.mode & 0o077) !== 0 || (info.isDirectory() && (info.mode & 0o777) !== 0o700)) {
      loose.push(`${(info.mode & 0o777).toString(8)} ${path.relative(vendor, entry)}`);
    }
  }
  assert.deepEqual(loose, [], 'these entries of the data tree open to others');
  // The run did write the window's and the bot's browser profiles.
  const written = entriesUnder(vendor).map((entry) => path.relative(vendor, entry));
  assert.ok(written.some((entry) => /^temp\/window\/.*Local State$/.test(entry)), 'the window\'s profile was written');
  assert.ok(written.some((entry) => /^tolvane\/profiles\/prof_[^/]+\/Local State$/.test(entry)), 'the bot\'s profile was written');
});
