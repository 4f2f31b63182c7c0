// The dashboard strip under the bot's buttons: today's orders from the bid
// journal, kept up to date by the program.

import { journalTime, money } from './format.js';

export class Dashboard {
  // `refreshed` runs after every new dashboard shown.
  constructor(view, refreshed) {
    this.el = view.el;
    this.counts = view.dashCounts;
    this.refreshed = refreshed;
  }

  show(dashboard) {
    const today = dashboard?.today;
    if (!today || typeof today !== 'object') return;
    const el = this.el;
    el.dashboard.classList.remove('unavailable');
    el.dashboard.removeAttribute('title');
    const count = (value) => String(Number.isInteger(value) ? value : 0);
    el.dashSeen.textContent = count(today.judged);
    el.dashBids.textContent = count(today.bid);
    el.dashRejections.textContent = count(today.rejected);
    el.dashHeld.textContent = count(today.held);
    el.dashErrors.textContent = count((today.failed ?? 0) + (today.refused ?? 0));
    this.counts.errors.title = `${count(today.failed)} failed, ${count(today.refused)} refused by the marketplace`;
    const listed = Number.isInteger(today.listed) && today.listed > 0
      ? `; ${today.listed} more listed at START were not judged` : '';
    this.counts.seen.title = `Orders judged today: bids, rejected, held and errors${listed}`;
    const last = dashboard.last_bid;
    el.dashLastBid.textContent = last && typeof last === 'object'
      ? `Last bid ${journalTime(last.listed_at)} at ${money(last.price)}`
      : 'No bid yet';
    this.refreshed();
  }

  // The journal cannot be read: the strip says so, and why in its tooltip.
  showProblem(text) {
    this.el.dashboard.classList.add('unavailable');
    this.el.dashboard.title = text;
    this.el.dashLastBid.textContent = 'Journal not available';
  }
}
