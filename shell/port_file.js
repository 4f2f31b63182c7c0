// Where the shell finds the control panel: the program writes the port it
// serves the panel on to "last_port.txt" and its secret of this run to
// "last_token.txt", both in the vendor data folder, before it starts the
// shell, and the shell shows "index.html" from that port with the secret in
// the address's fragment, where the page takes it from. Kept apart from
// main.js so that it can be tested without the shell runtime.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const COMPANY_FOLDER = 'Corvalis Technologies';
const PORT_FILE = 'last_port.txt';
const TOKEN_FILE = 'last_token.txt';
const START_PAGE = 'index.html';
const WINDOW_WIDTH = 600;

// The vendor data folder, found the way the program finds it: on Windows in
// %APPDATA%, elsewhere in $XDG_DATA_HOME when that is an absolute path, else
// in ~/.local/share. Throws when none of these can be formed.
function vendorDataFolder(env = process.env, platform = process.platform, home = os.homedir()) {
  if (platform === 'win32') {
    if (!env.APPDATA) {
      throw new Error('The application-data folder is unknown: APPDATA is not set');
    }
    return path.win32.join(env.APPDATA, COMPANY_FOLDER);
  }
  if (env.XDG_DATA_HOME && path.isAbsolute(env.XDG_DATA_HOME)) {
    return path.join(env.XDG_DATA_HOME, COMPANY_FOLDER);
  }
  if (!home || !path.isAbsolute(home)) {
    throw new Error('The application-data folder is unknown: there is no home folder');
  }
  return path.join(home, '.local', 'share', COMPANY_FOLDER);
}

// The text of the program's `name` file in `folder`, the `what` file; an
// Error naming the file when it cannot be read.
function readPanelFile(folder, name, what, readFile) {
  const file = path.join(folder, name);
  try {
    return { file, text: readFile(file, 'utf8') };
  } catch (error) {
    throw new Error(`The control panel's ${what} file ${file} cannot be read: ${error.message}`);
  }
}

// The port in "last_port.txt" of `folder`: decimal digits only, from 1 to
// 65535 (a line end after them is tolerated). Throws an Error saying what is
// wrong for a missing or unreadable file and for anything that is not a port.
function readPort(folder, readFile = fs.readFileSync) {
  const { file, text } = readPanelFile(folder, PORT_FILE, 'port', readFile);
  const digits = text.replace(/\r?\n$/, '');
  const port = /^[0-9]{1,5}$/.test(digits) ? Number(digits) : NaN;
  if (!(port >= 1 && port <= 65535)) {
    throw new Error(`The control panel's port file ${file} does not hold a port: ${JSON.stringify(text)}`);
  }
  return port;
}

// The program's secret in "last_token.txt" of `folder`: the 64 hexadecimal
// digits it writes, nothing else. Throws an Error saying what is wrong, with
// the file named but never its content, for a missing or unreadable file and
// for anything else in it.
function readToken(folder, readFile = fs.readFileSync) {
  const { file, text } = readPanelFile(folder, TOKEN_FILE, 'token', readFile);
  if (!/^[0-9a-f]{64}$/.test(text)) {
    throw new Error(`The control panel's token file ${file} does not hold a token; start the program again`);
  }
  return text;
}

// The panel's start page on the program's own server, with the secret in the
// fragment, which the page reads and no server is sent.
function pageUrl(port, token) {
  return `http://localhost:${port}/${START_PAGE}#token=${token}`;
}

// The window the program would open in a browser's app mode: 600 pixels
// wide, nine tenths of the screen high, its right edge on the screen's, a
// twentieth of the screen from the top. Rounded, since the shell
// takes whole pixels only.
function windowBounds(screenWidth, screenHeight) {
  return {
    width: WINDOW_WIDTH,
    height: Math.round(screenHeight * 0.9),
    // Flush with the screen's right edge, wholly on the screen.
    x: Math.max(0, Math.round(screenWidth - WINDOW_WIDTH)),
    y: Math.round(screenHeight * 0.05),
  };
}

module.exports = { vendorDataFolder, readPort, readToken, pageUrl, windowBounds, PORT_FILE, TOKEN_FILE };
