// The page's side of the UI bridge: one WebSocket to the program that served
// this page. call() runs one of the program's exposed operations and resolves
// to its result, or rejects with an Error whose message is the program's error
// text; expose() names the page functions that the program may call.
//
// The program lets only a socket that carries its secret of this run reach
// its operations. The window it opens hands the secret to the page in the
// fragment of the page's address (#token=...), which never reaches a server;
// the page keeps it for this tab alone, so that a reload still connects, and
// takes it out of the address, where nothing else needs to see it.

const pageName = location.pathname.replace(/^\/+/, '') || 'index.html';
const TOKEN_KEY = 'tolvane.bridge.token';

function pageToken() {
  const given = new URLSearchParams(location.hash.slice(1)).get('token');
  if (given !== null) {
    sessionStorage.setItem(TOKEN_KEY, given);
    history.replaceState(history.state, '', location.pathname + location.search);
  }
  return sessionStorage.getItem(TOKEN_KEY) ?? '';
}

const socket = new WebSocket(`ws://${location.host}/bridge?page=${encodeURIComponent(pageName)}`
  + `&token=${encodeURIComponent(pageToken())}`);

const waiting = new Map(); // call id -> {resolve, reject}
const unsent = []; // calls made before the socket opened
const pageFunctions = new Map();
let nextId = 1;

socket.addEventListener('open', () => {
  for (const text of unsent.splice(0)) {
    socket.send(text);
  }
});

socket.addEventListener('message', (event) => {
  let message;
  try {
    message = JSON.parse(event.data);
  } catch {
    console.warn('bridge: a message that is not JSON', event.data);
    return;
  }
  if (typeof message.call === 'string') {
    runPageFunction(message.call, message.args);
    return;
  }
  const pending = waiting.get(message.id);
  if (pending === undefined) {
    // An error about a message the program could not read carries no id.
    console.warn('bridge:', message.error ?? message);
    return;
  }
  waiting.delete(message.id);
  if ('error' in message) {
    pending.reject(new Error(message.error));
  } else {
    pending.resolve(message.result);
  }
});

const closeListeners = [];

socket.addEventListener('close', () => {
  for (const { reject } of waiting.values()) {
    reject(new Error('the connection to the program is closed'));
  }
  waiting.clear();
  for (const listener of closeListeners) listener();
});

function runPageFunction(name, args) {
  const fn = pageFunctions.get(name);
  if (fn === undefined) {
    console.warn(`bridge: the page has no function ${name}`);
    return;
  }
  fn(...(Array.isArray(args) ? args : []));
}

// Calls the program's operation `name` with positional arguments.
export function call(name, ...args) {
  return new Promise((resolve, reject) => {
    if (socket.readyState > WebSocket.OPEN) {
      reject(new Error('the connection to the program is closed'));
      return;
    }
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    const text = JSON.stringify({ id, call: name, args });
    if (socket.readyState === WebSocket.CONNECTING) {
      unsent.push(text);
    } else {
      socket.send(text);
    }
  });
}

// Calls `listener` once the connection to the program has closed: the
// program has ended (or the page is going away).
export function onClose(listener) {
  closeListeners.push(listener);
}

// Adds the page functions of `functions` (name -> function) that the program may call.
export function expose(functions) {
  for (const [name, fn] of Object.entries(functions)) {
    pageFunctions.set(name, fn);
  }
}
