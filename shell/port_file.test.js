// The start script's reading of the port and token files, without the shell
// runtime: where the vendor data folder is, which contents are a port and a
// token, and the page and window the shell opens.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');

const { vendorDataFolder, readPort, readToken, pageUrl, windowBounds, PORT_FILE, TOKEN_FILE } = require('./port_file');

const made = [];
after(() => made.forEach((folder) => fs.rmSync(folder, { recursive: true, force: true })));

function folderWith(contents, file = PORT_FILE) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-shell-'));
  made.push(folder);
  if (contents !== undefined) {
    fs.writeFileSync(path.join(folder, file), contents);
  }
  return folder;
}

const token = '0123456789abcdef'.repeat(4);

test('the vendor data folder follows the program: APPDATA, then XDG_DATA_HOME, then ~/.local/share', () => {
  assert.equal(vendorDataFolder({ APPDATA: 'C:\\Users\\ann\\AppData\\Roaming' }, 'win32', 'C:\\Users\\ann'),
               'C:\\Users\\ann\\AppData\\Roaming\\Corvalis Technologies');
  assert.equal(vendorDataFolder({ XDG_DATA_HOME: '/data/ann' }, 'linux', '/home/ann'),
               '/data/ann/Corvalis Technologies');
  // A relative XDG_DATA_HOME is ignored, as the base-directory rules say.
  assert.equal(vendorDataFolder({ XDG_DATA_HOME: 'data' }, 'linux', '/home/ann'),
               '/home/ann/.local/share/Corvalis Technologies');
  assert.equal(vendorDataFolder({}, 'linux', '/home/ann'), '/home/ann/.local/share/Corvalis Technologies');
  assert.throws(() => vendorDataFolder({}, 'win32', 'C:\\Users\\ann'), /APPDATA/);
  assert.throws(() => vendorDataFolder({}, 'linux', ''), /no home folder/);
});

test('the port file holds the port as digits alone, as the program writes it', () => {
  for (const [contents, port] of [['40123', 40123], ['1', 1], ['65535', 65535], ['8080\n', 8080], ['8080\r\n', 8080]]) {
    assert.equal(readPort(folderWith(contents)), port, JSON.stringify(contents));
  }
});

test('anything else in the port file is refused with the file named', () => {
  for (const contents of ['', '0', '65536', '123456', ' 8080', '8080 ', '80.5', '-80', '0x50', '8080\n\n', 'port']) {
    const folder = folderWith(contents);
    assert.throws(() => readPort(folder), (error) => {
      assert.match(error.message, /does not hold a port/);
      assert.ok(error.message.includes(path.join(folder, PORT_FILE)));
      return true;
    }, JSON.stringify(contents));
  }
});

test('a missing port file is refused as unreadable', () => {
  assert.throws(() => readPort(folderWith(undefined)), /cannot be read/);
});

test('the token file holds the program\'s 64 hexadecimal digits, read as they are', () => {
  assert.equal(readToken(folderWith(token, TOKEN_FILE)), token);
});

test('anything else in the token file is refused with the file named and its content never shown', () => {
  const cases = ['', token.slice(1), `${token}0`, `${token}\n`, token.toUpperCase(), `${token.slice(1)}g`, ` ${token.slice(1)}`];
  for (const contents of cases) {
    const folder = folderWith(contents, TOKEN_FILE);
    assert.throws(() => readToken(folder), (error) => {
      assert.match(error.message, /does not hold a token/);
      assert.ok(error.message.includes(path.join(folder, TOKEN_FILE)));
      if (contents.trim()) assert.ok(!error.message.includes(contents.trim()), 'the content is not shown');
      return true;
    }, JSON.stringify(contents));
  }
  assert.throws(() => readToken(folderWith(undefined, TOKEN_FILE)), /token file .* cannot be read/);
  assert.throws(() => readToken(folderWith(token, PORT_FILE)), /cannot be read/, 'the port file is not the token file');
});

test('the shell shows the start page of that port, with the token in the fragment, in a 600-pixel-wide window', () => {
  assert.equal(pageUrl(40123, token), `http://localhost:40123/index.html#token=${token}`);
  assert.deepEqual(windowBounds(1366, 765), { width: 600, height: 689, x: 766, y: 38 });
  assert.deepEqual(windowBounds(1920, 1080), { width: 600, height: 972, x: 1320, y: 54 });
  assert.deepEqual(windowBounds(480, 800), { width: 600, height: 720, x: 0, y: 40 }, 'a screen narrower than the window');
});

test('the runtime, started in the program folder, finds this start script through the manifest there', () => {
  const programFolder = path.join(__dirname, '..');
  const manifest = JSON.parse(fs.readFileSync(path.join(programFolder, 'package.json'), 'utf8'));
  assert.equal(path.resolve(programFolder, manifest.main), path.join(__dirname, 'main.js'));
});
