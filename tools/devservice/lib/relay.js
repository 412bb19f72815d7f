// The host and viewer WebSocket endpoints: pairing, then an unchanged relay both ways.
import { randomBytes } from 'node:crypto';
import { WebSocket, WebSocketServer } from 'ws';
import { bearerToken, refuseUpgrade } from './http_util.js';

// Hosts send frames of up to ~3.8 MB inside 4 MiB packets; a little room on top.
export const MAX_MESSAGE = 4 * 1024 * 1024 + 64 * 1024;
// Past this much unsent data towards one side, stop reading from the other (frames are big).
const MAX_PENDING_BYTES = 16 * 1024 * 1024;

// One accepted host connection. States: online (session null), paired (session and viewer set),
// closing (dropped from the table, waiting for the socket to close).
class HostLink {
  session = null;
  viewer = null;

  constructor(ws, device, pairable) {
    this.ws = ws;
    this.device = device;
    this.pairable = pairable; // false for a scripted silent connection: it never reports online
  }
}

export class Relay {
  #wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE, perMessageDeflate: false, clientTracking: false });
  #hosts = new Map(); // device id -> HostLink
  #sockets = new Set();
  #store;
  #script;
  #requestLog;

  constructor({ store, script, requestLog }) {
    this.#store = store;
    this.#script = script;
    this.#requestLog = requestLog;
  }

  isOnline(deviceId) {
    return this.#hosts.get(deviceId)?.pairable ?? false;
  }

  // A viewer is paired with the host: another viewer is refused with 409.
  inSession(deviceId) {
    return Boolean(this.#hosts.get(deviceId)?.viewer);
  }

  hosts() {
    return [...this.#hosts.values()].map((link) => ({
      device: link.device.id,
      online: link.pairable,
      paired: link.viewer !== null,
      session: link.session,
    }));
  }

  closeHost(deviceId) {
    const link = this.#hosts.get(deviceId);
    if (!link) return;
    this.#drop(link);
    link.ws.close(1000, 'Device revoked');
  }

  handleUpgrade(req, socket, head) {
    socket.on('error', () => socket.destroy());
    const url = new URL(req.url, 'https://localhost');
    if (url.pathname === '/api/host') this.#acceptHost(req, socket, head, url.pathname);
    else if (url.pathname === '/api/viewer') this.#acceptViewer(req, socket, head, url);
    else {
      this.#requestLog.addRequest({ method: req.method, path: url.pathname, status: 404, auth: hasAuth(req) });
      refuseUpgrade(socket, 404, 'Not found.');
    }
  }

  close() {
    for (const ws of this.#sockets) ws.terminate();
    this.#hosts.clear();
    this.#wss.close();
  }

  #acceptHost(req, socket, head, path) {
    const step = this.#script.nextHostStep() ?? {};
    const device = this.#store.deviceForToken(bearerToken(req));
    let [status, error] = [101, null];
    if (step.refuse !== undefined) [status, error] = [step.refuse, 'Refused by script.'];
    else if (!device) [status, error] = [401, 'Unknown device token.'];
    else if (this.#hosts.has(device.id)) [status, error] = [409, 'This device already has a connected host.'];
    this.#requestLog.addHostConnection(device?.id ?? null, status);
    this.#requestLog.addRequest({ method: req.method, path, status, auth: hasAuth(req) });
    if (status !== 101) return refuseUpgrade(socket, status, error);
    this.#wss.handleUpgrade(req, socket, head, (ws) => this.#hostOnline(ws, device, step));
  }

  #hostOnline(ws, device, step) {
    this.#track(ws);
    const link = new HostLink(ws, device, !step.silence);
    this.#hosts.set(device.id, link);
    let timer;
    ws.on('close', (code, reason) => {
      clearTimeout(timer);
      this.#drop(link);
      if (link.viewer) mirrorClose(link.viewer, code, reason);
    });
    if (!step.silence) {
      ws.send(step.first ?? jsonText({ type: 'online' }));
      if (step.second !== undefined) ws.send(step.second);
      if (step.oversized !== undefined) ws.send(Buffer.alloc(step.oversized), { binary: true });
    }
    if (step.closeAfterMs !== undefined) {
      timer = setTimeout(() => (step.abrupt ? ws.terminate() : ws.close(1000)), step.closeAfterMs);
    }
  }

  #acceptViewer(req, socket, head, url) {
    const account = this.#store.accountForToken(bearerToken(req) ?? url.searchParams.get('token'));
    const device = this.#store.device(url.searchParams.get('device') ?? '');
    const link = device ? this.#hosts.get(device.id) : undefined;
    let [status, error] = [101, null];
    if (!account) [status, error] = [401, 'Sign in again.'];
    else if (!device || device.email !== account.email) [status, error] = [404, 'Unknown device.'];
    else if (!link?.pairable) [status, error] = [404, 'The computer is not online.'];
    else if (link.viewer) [status, error] = [409, 'The computer is already in a session.'];
    const auth = hasAuth(req) || url.searchParams.has('token');
    this.#requestLog.addRequest({ method: req.method, path: url.pathname, status, auth });
    if (status !== 101) return refuseUpgrade(socket, status, error);
    this.#wss.handleUpgrade(req, socket, head, (viewer) => this.#pair(link, viewer));
  }

  #pair(link, viewer) {
    this.#track(viewer);
    if (this.#hosts.get(link.device.id) !== link || link.viewer || link.ws.readyState !== WebSocket.OPEN) {
      viewer.close(1013, 'Host unavailable');
      return;
    }
    link.viewer = viewer;
    link.session = randomBytes(16).toString('base64url');
    const paired = jsonText({ type: 'paired', session: link.session });
    viewer.send(paired);
    link.ws.send(paired);
    pipe(link.ws, viewer);
    pipe(viewer, link.ws);
    // One session per host connection: the host reconnects for the next viewer.
    viewer.on('close', () => {
      this.#drop(link);
      if (link.ws.readyState === WebSocket.OPEN) link.ws.close(1000);
    });
  }

  #drop(link) {
    if (this.#hosts.get(link.device.id) === link) this.#hosts.delete(link.device.id);
  }

  #track(ws) {
    this.#sockets.add(ws);
    ws.on('error', () => {}); // the close event follows and does the clean-up
    ws.on('close', () => this.#sockets.delete(ws));
  }
}

// Forwards every message unchanged, text as text and binary as binary.
function pipe(from, to) {
  let pending = 0;
  from.on('message', (data, isBinary) => {
    if (to.readyState !== WebSocket.OPEN) return;
    pending += data.length;
    if (pending > MAX_PENDING_BYTES && !from.isPaused) from.pause();
    to.send(data, { binary: isBinary }, () => {
      pending -= data.length;
      if (pending <= MAX_PENDING_BYTES / 2 && from.isPaused) from.resume();
    });
  });
}

// The viewer sees the host's ending as it was: the same close code, none, or a dropped connection.
function mirrorClose(ws, code, reason) {
  if (ws.readyState === WebSocket.CLOSING || ws.readyState === WebSocket.CLOSED) return;
  if (code === 1006) ws.terminate();
  else if (code === 1005) ws.close();
  else ws.close(code, reason);
}

function hasAuth(req) {
  return req.headers.authorization !== undefined;
}

// The service's own messages, written as the system writes JSON: ", " and ": " separators.
export function jsonText(object) {
  return `{${Object.entries(object).map(([k, v]) => `${JSON.stringify(k)}: ${JSON.stringify(v)}`).join(', ')}}`;
}
