// In-memory record of requests and host connection attempts, for the control interface.
const LIMIT = 10000;
const HIDDEN = new Set(['password', 'vault']);

export class RequestLog {
  requests = [];
  hostConnections = [];
  #print;

  constructor(print) {
    this.#print = print;
  }

  // entry: { method, path, status, auth, ... }; the path never carries the query (viewer tokens travel there).
  addRequest(entry) {
    push(this.requests, { time: new Date().toISOString(), ...entry, body: redact(entry.body) });
    this.#print?.(`${entry.method} ${entry.path} ${entry.status} auth=${entry.auth ? 'yes' : 'no'}`);
  }

  addHostConnection(device, status) {
    push(this.hostConnections, { device, status, time: new Date().toISOString() });
  }

  clear() {
    this.requests = [];
    this.hostConnections = [];
  }
}

function push(list, entry) {
  list.push(entry);
  if (list.length > LIMIT) list.shift();
}

function redact(body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return body ?? null;
  return Object.fromEntries(Object.entries(body).map(([k, v]) => [k, HIDDEN.has(k) ? '***' : v]));
}
