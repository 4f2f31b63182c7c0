// The shell runtime's start script: one window showing the control panel,
// which the program serves on the port it wrote to the port file, and only to
// a page that brings the secret of the token file. The shell holds no logic
// of its own; closing the window closes the page's connection, which ends the
// program.
'use strict';

const { app, BrowserWindow, dialog, screen } = require('electron');
const { vendorDataFolder, readPort, readToken, pageUrl, windowBounds } = require('./port_file');

function openPanel() {
  let port;
  let token;
  try {
    const folder = vendorDataFolder();
    port = readPort(folder);
    token = readToken(folder);
  } catch (error) {
    // Without the port and the token there is no page to show; say why
    // rather than open an empty window.
    dialog.showErrorBox('Tolvane', error.message);
    app.quit();
    return;
  }
  const { width, height } = screen.getPrimaryDisplay().size;
  const window = new BrowserWindow({
    ...windowBounds(width, height),
    autoHideMenuBar: true,
    webPreferences: { contextIsolation: true, nodeIntegration: false, sandbox: true },
  });
  // While the bot runs the page asks before a close (its beforeunload), which
  // the runtime on its own would answer "stay" without a word: the shell
  // asks the page's question, and a close the writer confirms goes ahead.
  window.webContents.on('will-prevent-unload', async () => {
    const question = await window.webContents
      .executeJavaScript("document.getElementById('close-question').textContent")
      .catch(() => 'The bot is running. Closing the window ends the program and stops the bot. Close it?');
    const { response } = await dialog.showMessageBox(window, {
      type: 'question',
      message: question,
      buttons: ['Close and stop the bot', 'Keep the window'],
      defaultId: 1,
      cancelId: 1,
    });
    if (response === 0) window.destroy();
  });
  window.loadURL(pageUrl(port, token));
}

app.whenReady().then(openPanel);
app.on('window-all-closed', () => app.quit());
