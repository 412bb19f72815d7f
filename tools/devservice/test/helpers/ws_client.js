// A bare WebSocket client for tests: queues every message with its text/binary flag.
import { WebSocket } from 'ws';

export class TestSocket {
  #items = [];
  #waiters = [];
  closed;

  constructor(ws) {
    this.ws = ws;
    ws.on('message', (data, isBinary) => this.#push({ data, isBinary, text: isBinary ? undefined : data.toString('utf8') }));
    this.closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
    this.closed.then(() => this.#waiters.splice(0).forEach((w) => w.reject(new Error('closed'))));
    ws.on('error', () => {});
  }

  #push(item) {
    const waiter = this.#waiters.shift();
    if (waiter) waiter.resolve(item);
    else this.#items.push(item);
  }

  next({ timeoutMs = 5000 } = {}) {
    if (this.#items.length) return Promise.resolve(this.#items.shift());
    if (this.ws.readyState === WebSocket.CLOSED) return Promise.reject(new Error('closed'));
    return new Promise((resolve, reject) => {
      const waiter = {
        resolve: (item) => (clearTimeout(timer), resolve(item)),
        reject: (error) => (clearTimeout(timer), reject(error)),
      };
      const timer = setTimeout(() => {
        this.#waiters.splice(this.#waiters.indexOf(waiter), 1);
        reject(new Error(`no message within ${timeoutMs} ms`));
      }, timeoutMs);
      this.#waiters.push(waiter);
    });
  }

  // Resolves when nothing arrives for the given time; fails with the message otherwise.
  async quiet(ms) {
    const item = await this.next({ timeoutMs: ms }).catch(() => null);
    if (item) throw new Error(`unexpected message: ${item.text ?? `${item.data.length} binary bytes`}`);
  }

  // A channel as the handshake functions take it.
  channel() {
    return {
      send: (data) => this.send(data),
      receive: () => this.next({ timeoutMs: 10000 }).then((m) => (m.isBinary ? { binary: m.data } : { text: m.text })),
    };
  }

  send(data, binary = typeof data !== 'string') {
    return new Promise((resolve, reject) => this.ws.send(data, { binary }, (e) => (e ? reject(e) : resolve())));
  }
}

// Resolves with a TestSocket once open; rejects with an error carrying the HTTP status of a refusal.
export function openSocket(url, { token, ca, headers = {}, maxPayload = 8 * 1024 * 1024 } = {}) {
  if (token) headers = { ...headers, Authorization: `Bearer ${token}` };
  const ws = new WebSocket(url, { ca, headers, maxPayload, perMessageDeflate: false });
  const socket = new TestSocket(ws);
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(socket));
    ws.once('unexpected-response', (req, res) => {
      req.destroy();
      reject(Object.assign(new Error(`refused with ${res.statusCode}`), { status: res.statusCode }));
    });
    ws.once('error', reject);
  });
}

export async function refusal(url, options) {
  try {
    const socket = await openSocket(url, options);
    socket.ws.terminate();
  } catch (error) {
    if (error.status) return error.status;
    throw error;
  }
  throw new Error('the upgrade was accepted');
}
