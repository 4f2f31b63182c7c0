// The control panel: fills its lists from the program, restores and saves the
// writer's options, keeps the saved proxies, builds the bot settings record
// for START (refusing to send one the bot could not use), and shows the
// console the program streams into it, the bot's state and its journal.
//
// This file puts the page together from its modules in panel/ (the settings
// model, the view that owns the page's elements, the controller that wires
// them, and one module for each part's own work) and defines, in its one
// expose() block, every page function the program calls.

import { call, expose, onClose } from './bridge.js';
import { BotState } from './panel/bot_state.js';
import { ConsoleLines } from './panel/console.js';
import { Controller } from './panel/controller.js';
import { CriteriaTrial } from './panel/criteria_trial.js';
import { Dashboard } from './panel/dashboard.js';
import { History } from './panel/history.js';
import { Notifications } from './panel/notifications.js';
import { Protection } from './panel/protection.js';
import { Proxies } from './panel/proxies.js';
import { View } from './panel/view.js';

const view = new View();

// Runs an operation of the program; a refusal is shown, never thrown on, so
// that one failed call leaves the rest of the page working.
async function run(name, ...args) {
  try {
    return await call(name, ...args);
  } catch (error) {
    view.toastFailure(name, error.message);
    return undefined;
  }
}

const consoleLines = new ConsoleLines(view.el);
const notifications = new Notifications(view, run);
const botState = new BotState(view, {
  changed: () => controller.showNextStartNote(),
  bidPlaced: () => notifications.bidPlaced(),
  loginRefused: () => controller.markRefusedLogin(),
});
const controller = new Controller(view, { call, run, botState, notifications });
const protection = new Protection(view, call, (target) => controller.edited(target));
const proxies = new Proxies(view, run);
const history = new History(view, call);
const criteriaTrial = new CriteriaTrial(view, call);
const dashboard = new Dashboard(view, () => {
  history.refreshIfShown();
  protection.showBidCounts();
});

// ---------------------------------------------------------------------------
// The page functions the program calls, all in one place.

expose({
  set_subjects: (map) => controller.fillList('subjects', map),
  set_types: (map) => controller.fillList('types', map),
  set_work_types: (map) => controller.fillList('work_types', map),
  set_levels: (map) => controller.fillList('levels', map),
  setAllCountrySelections: (table) => view.countries.fill(table),
  set_last_saved_options: (record) => controller.restore(record),
  set_last_proxy_settings: (rows) => proxies.showRows(rows),
  setAllProxySelections: (rows) => view.setProxyChoices(rows),
  refreshProxyList: () => run('load_last_proxy_settings'),
  set_version: (version) => view.showVersion(version),
  set_update: (version, link) => controller.offerUpdate(version, link),
  generateDownloadBar: (title) => view.openDownloadBar(title),
  feedDownloadBar: (percent) => view.feedDownloadBar(percent),
  removeDownloadBar: () => view.removeDownloadBar(),
  terminateVosBrowser: () => {
    view.showEnded();
    window.close();
  },
  report_output: (text) => consoleLines.append(text),
  set_bot_state: (state, detail, since, lastPollMs, bids) => botState.show(state, detail, lastPollMs, bids),
  set_dashboard: (summary) => dashboard.show(summary),
  set_test_notification_result: (outcomes) => notifications.showTestResult(outcomes),
});

// A program that ended without a word (killed, crashed) closes the
// connection all the same: the page must not go on looking alive.
onClose(() => view.showEnded());

// ---------------------------------------------------------------------------
// Start: the console first, so nothing the rest writes is lost; then the
// bot's state, which a reloaded page must show as it is, not as idle, and
// today's orders, which the program then keeps up to date; then the lists,
// the saved options (after the lists, which they choose from) and the
// proxies; last the version, whose check for a newer one runs behind it.

call('write_output').catch((error) => view.toast(`The console is not connected: ${error.message}`, 'error'));
run('get_bot_state');
call('get_dashboard').then((summary) => dashboard.show(summary), (error) => dashboard.showProblem(error.message));
for (const name of ['get_set_subjects', 'get_set_types', 'get_set_work_types', 'get_set_levels', 'get_set_countries']) {
  run(name);
}
run('load_last_saved_options').then(() => {
  controller.optionsLoaded();
  protection.showBidCounts();
});
run('load_last_proxy_settings');
run('check_set_version');
