// The bot's state, as the program last told it: the light in the action bar
// shows it, STOP follows it, and while the bot runs a close of the window
// asks first.

const stateWords = {
  idle: 'Idle',
  launching: 'Starting the browser',
  logging_in: 'Logging in',
  bidding: 'Bidding',
  browse_only: 'Browse only',
  recovering: 'Logging in again',
  failed: 'Failed',
  stopping: 'Stopping',
  waiting_for_marketplace: 'Waiting for the marketplace',
  outside_hours: 'Outside the active hours',
  at_bid_limit: 'At the bid limit',
  watch_only: 'Watching only',
  backing_off: 'Backing off',
  marketplace_changed: "The marketplace's replies changed",
};

// The states whose detail stays in view beside the word: why it failed, why
// it logs in again, and what the bot waits for when it does not bid.
const detailShown = ['failed', 'recovering', 'waiting_for_marketplace', 'outside_hours', 'at_bid_limit', 'watch_only', 'backing_off', 'marketplace_changed'];
// The states in which the bot polls and a bid may be placed or held.
const polling = ['bidding', 'at_bid_limit', 'watch_only', 'marketplace_changed'];
// The program's own words for a login the marketplace refused.
const refusedLogin = 'The marketplace refused the e-mail or password';

// The light's colour: grey when nothing runs, blue while on the way, green
// while the bot does its work, slate while it holds its bids as told (the
// active hours, a cap, watching only), amber while its polls fail, the
// marketplace does not let it poll or sends what the bot cannot read, red
// when it failed.
function stateTone(state, detail) {
  if (state === 'bidding') return detail === '' ? 'on' : 'warn';
  if (state === 'browse_only') return 'on';
  if (state === 'failed') return 'fault';
  if (['outside_hours', 'at_bid_limit', 'watch_only'].includes(state)) return 'rest';
  if (['waiting_for_marketplace', 'backing_off', 'marketplace_changed'].includes(state)) return 'warn';
  if (['launching', 'logging_in', 'recovering', 'stopping'].includes(state)) return 'busy';
  return 'off';
}

function pollAge(ms) {
  const seconds = Math.max(0, Math.floor((Date.now() - ms) / 1000));
  return seconds < 60 ? `last poll ${seconds} s ago` : `last poll ${Math.floor(seconds / 60)} min ago`;
}

export class BotState {
  // `changed` runs after every state shown; `bidPlaced` for each bid the
  // counts tell of; `loginRefused` when the bot failed on a login the
  // marketplace refused.
  constructor(view, { changed, bidPlaced, loginRefused }) {
    this.el = view.el;
    Object.assign(this, { changed, bidPlaced, loginRefused });
    this.state = 'idle';
    this.lastPoll = null; // ms since the epoch of the last poll that brought the order list
    this.pollAgeTimer = 0;
    // The bids placed as the state last told them; a rise within one run is
    // a bid, and a new run starts again from its own count.
    this.bidsSeen = null;
    this.askOnClose();
  }

  // A bot that is neither idle nor failed, which a START would restart.
  get running() {
    return this.state !== 'idle' && this.state !== 'failed';
  }

  show(state, detail, lastPollMs, bids) {
    this.showLight(state, detail, lastPollMs);
    this.noteBids(state, bids);
  }

  showLight(state, detail, lastPollMs) {
    if (typeof state !== 'string') return;
    const text = typeof detail === 'string' ? detail : '';
    const el = this.el;
    this.state = state;
    this.lastPoll = typeof lastPollMs === 'number' && Number.isFinite(lastPollMs) ? lastPollMs : null;

    el.botState.dataset.state = state;
    el.botState.dataset.tone = stateTone(state, text);
    el.botState.title = text;
    el.botStateWord.textContent = stateWords[state] ?? state;
    // The cause of a failure, of a new login or of a wait stays in view; any
    // other detail is the tooltip's alone.
    el.botStateDetail.textContent = text;
    el.botStateDetail.hidden = text === '' || !detailShown.includes(state);

    // The age is counted here, each second, from the last poll's time, since
    // the program sends that time only now and then.
    clearInterval(this.pollAgeTimer);
    // Beside a detail in view it would take the detail's room.
    const counting = state === 'bidding' && this.lastPoll !== null;
    el.lastPoll.hidden = !counting;
    if (counting) {
      const showAge = () => { el.lastPoll.textContent = pollAge(this.lastPoll); };
      showAge();
      this.pollAgeTimer = setInterval(showAge, 1000);
    }

    el.stop.disabled = state === 'idle' || state === 'stopping';
    this.changed();
    if (state === 'failed' && text.startsWith(refusedLogin)) this.loginRefused();
  }

  noteBids(state, bids) {
    if (typeof bids !== 'number' || !Number.isFinite(bids)) return;
    // The bid that fills a cap arrives with the cap's state.
    const newBid = this.bidsSeen !== null && bids > this.bidsSeen && polling.includes(state);
    this.bidsSeen = state === 'idle' ? null : bids;
    if (newBid) this.bidPlaced();
  }

  closeQuestion() {
    const count = this.bidsSeen;
    const bids = typeof count === 'number' && count > 0 ? ` (${count === 1 ? '1 bid' : `${count} bids`} placed in this run)` : '';
    const word = (stateWords[this.state] ?? this.state).toLowerCase();
    return `The bot is running: ${word}${bids}. Closing the window ends the program and stops the bot. Close it?`;
  }

  // Closing the window ends the program, and a running bot with it, so while
  // one runs the window asks first: the browser's own question (which shows
  // no text of the page's) over the page's, which says what the bot is doing.
  // A reload (F5, Ctrl+R) is no close: the bot runs on across it, and nothing
  // is asked. reloadKeysAt is when the reload keys were last pressed; a
  // reload follows them at once.
  askOnClose() {
    let reloadKeysAt = -Infinity;
    document.addEventListener('keydown', (event) => {
      const key = event.key.toLowerCase();
      if (key === 'f5' || ((event.ctrlKey || event.metaKey) && key === 'r')) reloadKeysAt = performance.now();
    });
    let closeQuestionTimer = 0;
    window.addEventListener('beforeunload', (event) => {
      const running = !['idle', 'failed', 'stopping'].includes(this.state);
      if (!running || performance.now() - reloadKeysAt < 2000) return;
      const box = this.el.closeQuestion;
      box.textContent = this.closeQuestion();
      box.hidden = false;
      // Kept long enough to be read beside the browser's question, and gone
      // afterwards when the writer stays.
      clearTimeout(closeQuestionTimer);
      closeQuestionTimer = setTimeout(() => { box.hidden = true; }, 15_000);
      event.preventDefault();
      // Browsers that still show a page's own text show this one.
      event.returnValue = box.textContent;
    });
  }
}
