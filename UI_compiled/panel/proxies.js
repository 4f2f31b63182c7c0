// The Proxies tab: the saved proxies, adding and deleting them. Passwords are
// never shown.

import { make } from './dom.js';

const proxyKeys = ['name', 'proxy', 'httpPort', 'socksPort', 'usename', 'password'];

function portProblem(text) {
  return /^\d{1,5}$/.test(text) && Number(text) >= 1 && Number(text) <= 65535 ? '' : 'a port is a number from 1 to 65535';
}

// Why the proxy form record cannot be saved, as [key, text] pairs.
export function proxyFormProblems(record) {
  const problems = [];
  const need = { name: 'a name', proxy: 'an IP address', httpPort: 'an HTTP port', usename: 'a user name', password: 'a password' };
  for (const [key, what] of Object.entries(need)) {
    if (record[key] === '') problems.push([key, `enter ${what}`]);
  }
  for (const key of ['httpPort', 'socksPort']) {
    if (record[key] !== '' && portProblem(record[key])) problems.push([key, portProblem(record[key])]);
  }
  if (record.proxy !== '' && /\s/.test(record.proxy)) problems.push(['proxy', 'an address has no spaces']);
  return problems;
}

export class Proxies {
  constructor(view, run) {
    Object.assign(this, { view, run });
    this.el = view.el;
    this.el.proxyForm.addEventListener('submit', (event) => {
      event.preventDefault();
      this.add();
    });
  }

  // The proxy rows of the store, each with its Delete button.
  showRows(rows) {
    if (!Array.isArray(rows)) return;
    const body = this.el.proxyRows;
    body.replaceChildren(...rows.filter(Array.isArray).map((row) => {
      const [id, name, ip, httpPort, socksPort, username] = row;
      const cells = [name, `${ip ?? ''}:${httpPort ?? ''}`, socksPort || '–', username];
      const remove = make('button', {
        type: 'button', className: 'small ghost danger-text', textContent: 'Delete', attributes: { 'aria-label': `Delete proxy ${name}` },
      });
      remove.addEventListener('click', () => {
        remove.disabled = true;
        this.run('delete_proxy', id);
      });
      return make('tr', { dataset: { proxyName: String(name) } },
        ...cells.map((value) => make('td', { textContent: value == null ? '' : String(value) })),
        make('td', {}, remove));
    }));
    const count = body.children.length;
    this.el.noProxies.hidden = count > 0;
    this.view.proxyTable.hidden = count === 0;
    this.el.proxyCount.textContent = count ? `(${count})` : '';
  }

  async add() {
    const inputs = this.view.proxyInputs;
    const record = Object.fromEntries(proxyKeys.map((key) => [key, inputs[key].value.trim()]));
    for (const input of Object.values(inputs)) this.view.clearElement(input);
    const problems = proxyFormProblems(record);
    const note = this.el.proxyFormNote;
    if (problems.length) {
      for (const [key, text] of problems) this.view.markElement(inputs[key], text);
      inputs[problems[0][0]].focus();
      note.textContent = '';
      return;
    }
    const before = await this.run('get_all_saved_proxies');
    await this.run('save_proxy_settings', record);
    const after = await this.run('get_all_saved_proxies');
    if (!Array.isArray(after)) return;
    this.showRows(after);
    this.view.setProxyChoices(after);
    const known = (rows) => Array.isArray(rows) && rows.some((row) => Array.isArray(row) && row[1] === record.name);
    if (known(after) && !known(before)) {
      this.el.proxyForm.reset();
      note.textContent = `Proxy ${record.name} saved.`;
      note.dataset.kind = 'ok';
    } else {
      // The store refuses a name or address it holds already, with a console line.
      note.textContent = 'Not saved: see the console.';
      note.dataset.kind = 'error';
    }
  }
}
