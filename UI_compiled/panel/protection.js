// The Protection section: its limits and active hours are settings like any
// other; here is what the section does itself: adding a window of active
// hours, and the count of the account's bids that the limits count.

import { newActiveHours } from './settings.js';

export class Protection {
  // `edited` runs with the list of active hours when a window is added.
  constructor(view, call, edited) {
    this.el = view.el;
    this.call = call;
    this.el.addActiveHours.addEventListener('click', () => {
      view.activeHours.add(newActiveHours());
      edited(this.el.activeHours);
    });
    let bidCountsTimer = 0;
    this.el.email.addEventListener('input', () => {
      clearTimeout(bidCountsTimer);
      bidCountsTimer = setTimeout(() => this.showBidCounts(), 400);
    });
    // The windows roll on while nothing is recorded.
    setInterval(() => this.showBidCounts(), 30_000);
  }

  // The bids of the account as the limits count them: the last 60 minutes
  // and the last 24 hours, from every run the journal holds.
  async showBidCounts() {
    const box = this.el.bidCounts;
    const account = this.el.email.value.trim();
    if (account === '') {
      box.textContent = "Bids so far: enter the account's e-mail";
      return;
    }
    let text;
    try {
      const { hour, day } = await this.call('get_bid_counts', { account });
      text = `${hour} ${hour === 1 ? 'bid' : 'bids'} this hour, ${day} today`;
    } catch (error) {
      text = `Bids so far not known: ${error.message}`;
    }
    // An answer for an e-mail typed over meanwhile is not this account's.
    if (this.el.email.value.trim() === account) box.textContent = text;
  }
}
