// The History tab's "Try these criteria": the criteria as the form holds them
// now, run by the program's own filter over the journal's orders of the last
// day, 7 or 30 days. It shows how many would have been bid on, why the others
// would have been turned away, and the orders gained and lost against what the
// bot did then, with the sum of their prices.

import { make } from './dom.js';
import { money } from './format.js';
import { reasonNames } from './history.js';
import { toRecord } from './settings.js';

// The gained and lost orders shown by name; the rest are counted.
const listedOrders = 20;

const plural = (count, one, many) => `${count} ${count === 1 ? one : many}`;

function orderList(kind, orders, price) {
  const heading = `${kind === 'gained' ? 'Gained' : 'Lost'}: ${plural(orders.length, 'order', 'orders')}, ${money(price)} in writer prices`;
  const list = make('ul', { className: 'trial-orders' }, ...orders.slice(0, listedOrders).map((order) =>
    make('li', { dataset: { orderId: String(order.order_id) } },
      make('span', { className: 'trial-title', textContent: String(order.title ?? ''), title: `order ${order.order_id}` }),
      make('span', { className: 'trial-price', textContent: money(order.writer_price) }))));
  if (orders.length > listedOrders) list.append(make('li', { className: 'hint', textContent: `and ${orders.length - listedOrders} more` }));
  return make('div', { className: `trial-${kind}`, dataset: { count: String(orders.length) } },
    make('h4', { textContent: heading }), ...(orders.length > 0 ? [list] : []));
}

export class CriteriaTrial {
  constructor(view, call) {
    Object.assign(this, { view, call });
    this.el = view.el;
    this.el.tryCriteria.addEventListener('click', () => this.run());
  }

  async run() {
    const el = this.el;
    const days = Number(el.trialDays.value);
    el.trialNote.textContent = 'Trying the criteria on the journal...';
    el.trialNote.dataset.kind = 'info';
    el.tryCriteria.disabled = true;
    try {
      const result = await this.call('try_criteria', { record: toRecord(this.view.readForm()), days });
      el.trialNote.textContent = '';
      this.show(result);
    } catch (error) {
      el.trialNote.textContent = error.message;
      el.trialNote.dataset.kind = 'error';
      el.trialResult.hidden = true;
    } finally {
      el.tryCriteria.disabled = false;
    }
  }

  show(result) {
    const el = this.el;
    const span = result.days === 1 ? 'the last day' : `the last ${result.days} days`;
    const summary = result.orders === 0
      ? `The journal holds no order judged in ${span}.`
      : `Of ${plural(result.orders, 'order', 'orders')} judged in ${span}, these criteria would have bid on ${result.would_bid}; the bot's criteria then let ${result.passed_then} through.`;
    const reasons = make('ul', { className: 'trial-reasons' }, ...result.rejections.map(({ code, orders }) =>
      make('li', { dataset: { code } },
        make('span', { className: 'why-name', textContent: reasonNames[code] ?? code }),
        make('span', { className: 'count', textContent: String(orders) }))));
    el.trialResult.replaceChildren(
      make('p', { className: 'trial-summary', textContent: summary }),
      ...(result.rejections.length > 0 ? [make('h4', { textContent: 'Would be turned away' }), reasons] : []),
      orderList('gained', result.gained, result.gained_price),
      orderList('lost', result.lost, result.lost_price));
    el.trialResult.hidden = false;
  }
}
