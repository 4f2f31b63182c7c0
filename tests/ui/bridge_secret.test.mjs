// Only the window the program opened reaches its operations. Any local
// account can find the program's port and send its own Host and Origin; what
// it cannot get is the bridge's secret of this run, which the window's page
// gets through files only the program's owner can read and never on a command
// line. Every start opens its window on the one browser profile.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { connect } from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openHome, processList } from './harness.mjs';

let suite;
let vendor;
before(async () => {
  suite = await openHome('secret');
  vendor = path.join(suite.home, '.local', 'share', 'Corvalis Technologies');
});
after(() => suite?.close());

// One masked WebSocket text frame, as a page sends it (RFC 6455, 5.2); the
// text under 126 bytes.
function pageFrame(text) {
  const payload = Buffer.from(text);
  const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
  return Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, payload.map((byte, i) => byte ^ mask[i % 4])]);
}

// The status line's code of an upgrade to the bridge's socket that names the
// program's own host and origin, with `query` after the page's name and
// `then` sent right behind the request, as by a client that does not wait.
function upgradeStatus(port, query, then = Buffer.alloc(0)) {
  const request = [
    `GET /bridge?page=index.html${query} HTTP/1.1`,
    `Host: localhost:${port}`,
    `Origin: http://localhost:${port}`,
    'Connection: Upgrade',
    'Upgrade: websocket',
    'Sec-WebSocket-Version: 13',
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
    '', '',
  ].join('\r\n');
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1', () => socket.write(Buffer.concat([Buffer.from(request), then])));
    let received = '';
    socket.on('data', (chunk) => {
      received += chunk;
      const status = /^HTTP\/1\.1 (\d{3}) /.exec(received);
      if (status) {
        socket.destroy();
        resolve(Number(status[1]));
      }
    });
    socket.on('error', reject);
    socket.on('close', () => reject(new Error(`the bridge closed without an answer: ${received}`)));
  });
}

test('a socket with the program\'s own host and origin but not its token is refused, and nothing it calls runs', async () => {
  await suite.withProgram(async (program) => {
    const port = Number(readFileSync(path.join(vendor, 'last_port.txt'), 'utf8'));
    const tokenFile = path.join(vendor, 'last_token.txt');
    const token = readFileSync(tokenFile, 'utf8');
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.equal(statSync(tokenFile).mode & 0o777, 0o600, 'the token file is its owner\'s alone');
    assert.deepEqual(processList().filter((process) => process.commandLine.includes(token)).map((process) => process.commandLine), [],
      'no command line, which every account can read, carries the token');
    assert.equal(program.page.url(), `http://localhost:${port}/index.html`, 'the page took the token out of its address');

    // Clearing the bot cache would delete the profiles and end the program.
    const clear = pageFrame(JSON.stringify({ id: 1, call: 'clearBotCache', args: [] }));
    for (const query of ['', '&token=', `&token=${'0'.repeat(64)}`, `&token=${token.slice(0, 63)}`, `&token=${token.toUpperCase()}`]) {
      assert.equal(await upgradeStatus(port, query, clear), 403, query || 'no token');
    }
    assert.equal(await program.exitWithin(1_000), null, 'the program runs on');
    assert.ok(existsSync(path.join(vendor, 'tolvane', 'profiles')), 'and no profile was deleted');
    assert.equal(await upgradeStatus(port, `&token=${token}`), 101, 'the token opens the socket');

    // The panel's own connection is as it was.
    await program.page.click('#status');
    await program.waitForConsole('Bot is not running');
    assert.deepEqual(await program.closeWindow(), { code: 1, signal: null });
  });
});

test('every start opens its window on the one browser profile it reuses', async () => {
  for (let start = 0; start < 2; start += 1) {
    await suite.withProgram(async (program) => {
      assert.deepEqual(await program.closeWindow(), { code: 1, signal: null });
    });
  }
  const profiles = readdirSync(path.join(vendor, 'temp')).filter((name) => name.startsWith('window'));
  assert.deepEqual(profiles, ['window'], 'one window profile, however often the program starts');
});
