// A viewer driven by code: signs in, pairs with a device's host through the service, runs the
// handshake and then exchanges packets. Library for integration tests and benchmarks, and a CLI.
import { readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { basename, dirname, join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { WebSocket } from 'ws';
import { deadline } from './deadline.js';
import { command, jpegSize, openSecret, parseMessage, vaultKey, viewerHandshake } from './protocol.js';
import { getFile, listFolder, putFile, sendPhoto, splitLocation } from './transfer.js';

const MAX_MESSAGE = 4 * 1024 * 1024 + 64 * 1024;
const DEFAULT_TIMEOUT_MS = 20000;

// TLS settings for every request: a CA (PEM text or file), or rejectUnauthorized: false in tests only.
function tlsOptions({ ca, caFile, rejectUnauthorized }) {
  return { ca: ca ?? (caFile ? readFileSync(caFile) : undefined), rejectUnauthorized: rejectUnauthorized ?? true };
}

// One JSON request to the service; resolves with the status and the parsed body (the raw text
// when it is not JSON), whatever the status.
export function requestJson(url, { method = 'GET', body, token, timeoutMs = DEFAULT_TIMEOUT_MS, ...tls } = {}) {
  const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (payload) headers['Content-Length'] = payload.length;
  return new Promise((resolve, reject) => {
    // A fresh connection each time: a kept-alive one may be closed by the server just as it is reused.
    const req = request(url, { method, headers, timeout: deadline(timeoutMs), agent: false, ...tlsOptions(tls) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let value = text;
        try {
          value = JSON.parse(text);
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, body: value });
      });
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`Request to ${url} timed out`)));
    req.on('error', reject);
    req.end(payload);
  });
}

async function apiCall(baseUrl, path, options) {
  const { status, body } = await requestJson(baseUrl + path, options);
  if (status !== 200) throw Object.assign(new Error(`${path} answered ${status}: ${body?.error ?? body}`), { status });
  return body;
}

// Waiting room for incoming items. take() removes the first matching item and every item before it;
// an item for which stop() holds fails the wait instead and stays queued.
class Inbox {
  #items = [];
  #waiter = null;
  #ended = null;
  #limit;

  constructor(limit) {
    this.#limit = limit;
  }

  push(item) {
    const waiter = this.#waiter;
    if (waiter?.match(item)) {
      this.#items = [];
      waiter.settle(() => waiter.resolve(item));
      return;
    }
    this.#items.push(item);
    if (this.#items.length > this.#limit) this.#items.shift();
    if (waiter?.stop(item)) waiter.settle(() => waiter.reject(waiter.stopError(item)));
  }

  drain() {
    const items = this.#items;
    this.#items = [];
    return items;
  }

  end(error) {
    this.#ended ??= error;
    const waiter = this.#waiter;
    waiter?.settle(() => waiter.reject(this.#ended));
  }

  take({ match = () => true, stop = () => false, stopError, timeoutMs = DEFAULT_TIMEOUT_MS, what }) {
    const index = this.#items.findIndex((item) => match(item) || stop(item));
    if (index >= 0 && match(this.#items[index])) return Promise.resolve(this.#items.splice(0, index + 1).pop());
    if (index >= 0) return Promise.reject(stopError(this.#items[index]));
    if (this.#ended) return Promise.reject(this.#ended);
    if (this.#waiter) return Promise.reject(new Error(`Already waiting for ${this.#waiter.what}`));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#waiter = null;
        reject(new Error(`Timed out after ${deadline(timeoutMs)} ms waiting for ${what}`));
      }, deadline(timeoutMs));
      const settle = (finish) => {
        clearTimeout(timer);
        this.#waiter = null;
        finish();
      };
      this.#waiter = { match, stop, stopError, resolve, reject, settle, what };
    });
  }
}

// One viewer connection. Before the handshake every message is raw (receiveRaw); afterwards
// each message is opened as a packet: "J" messages go to nextMessage, "F" frames to nextFrame.
export class ScriptedViewer {
  session = null;
  cipher = null;
  autoAck = false; // acknowledge each frame on arrival, for flow control
  failure = null; // the first incoming packet that could not be opened
  hostError = null; // text of the host's "error" message, once one arrived
  stats = { packets: 0, bytes: 0, frames: 0, frameBytes: 0, messages: {}, sizes: {}, width: null, height: null };
  closed; // resolves with { code, reason } when the connection has closed

  #ws;
  #raw = new Inbox(256);
  #opening = Promise.resolve();
  #messages = new Inbox(10000);
  #frames;
  #sendTail = Promise.resolve();

  constructor(ws, { keepFrames = 16, loginToken = null, deviceId = null } = {}) {
    this.#ws = ws;
    this.#frames = new Inbox(keepFrames);
    this.loginToken = loginToken;
    this.deviceId = deviceId;
    ws.on('message', (data, isBinary) => this.#onMessage(isBinary ? { binary: data } : { text: data.toString('utf8') }));
    this.closed = new Promise((resolve) => {
      // Packets that arrived before the close are opened (asynchronously) before the inboxes end.
      ws.on('close', (code, reason) => this.#opening.then(() => {
        const hostError = this.hostError === null ? '' : `; host error: ${this.hostError}`;
        const error = Object.assign(new Error(`Connection closed (code ${code})${hostError}`), { code });
        for (const inbox of [this.#raw, this.#messages, this.#frames]) inbox.end(error);
        resolve({ code, reason: reason.toString() });
      }));
    });
    ws.on('error', () => {}); // reported through close
  }

  receiveRaw({ timeoutMs } = {}) {
    return this.#raw.take({ timeoutMs, what: 'a message' });
  }

  sendRaw(data) {
    return this.#enqueue(() => this.#write(data, typeof data !== 'string'));
  }

  // hooks: message2, keyFormat, keyPair (see viewerHandshake).
  async handshake({ secret, session = this.session, ...hooks }) {
    const channel = { send: (data) => this.sendRaw(data), receive: () => this.receiveRaw({ timeoutMs: DEFAULT_TIMEOUT_MS }) };
    this.cipher = await viewerHandshake(channel, { session, secret, ...hooks });
    // Packets that arrived while the keys were being derived.
    for (const item of this.#raw.drain()) this.#openPacket(item);
  }

  send(action) {
    return this.sendPacket('I', command(action));
  }

  sendPacket(kind, data) {
    if (!this.cipher) return Promise.reject(new Error('No session keys yet: run the handshake first'));
    const packing = this.cipher.pack(kind, data);
    return this.#enqueue(() => packing.then((packet) => this.#write(packet, true)));
  }

  // The next host message, or the next one of the given type that `match` accepts (earlier ones
  // are dropped). An "error" message from the host fails a wait for any other type.
  nextMessage({ type, match = () => true, timeoutMs, what } = {}) {
    return this.#messages.take({
      match: (m) => (type === undefined || m.type === type) && match(m),
      stop: (m) => m.type === 'error',
      stopError: (m) => Object.assign(new Error(`Host ended the session: ${m.message}`), { hostMessage: m }),
      timeoutMs,
      what: what ?? (type === undefined ? 'a host message' : `a "${type}" message`),
    });
  }

  // The oldest frame not yet taken: { jpeg: Buffer, width, height, receivedAt }.
  nextFrame({ timeoutMs } = {}) {
    return this.#frames.take({ timeoutMs, what: 'a frame' });
  }

  close(code = 1000, reason) {
    if (this.#ws.readyState === WebSocket.CONNECTING || this.#ws.readyState === WebSocket.OPEN) this.#ws.close(code, reason);
    return this.closed;
  }

  #enqueue(step) {
    const result = this.#sendTail.then(step);
    this.#sendTail = result.catch(() => {});
    return result;
  }

  #write(data, binary) {
    return new Promise((resolve, reject) => this.#ws.send(data, { binary }, (error) => (error ? reject(error) : resolve())));
  }

  #onMessage(item) {
    if (this.cipher) this.#openPacket(item);
    else this.#raw.push(item);
  }

  #openPacket(item) {
    this.stats.bytes += item.binary ? item.binary.length : Buffer.byteLength(item.text);
    this.#opening = this.cipher.unpack(item.binary ?? item.text).then(
      ({ kind, data }) => this.#onPacket(kind, data),
      (error) => this.#fail(error),
    );
  }

  #onPacket(kind, data) {
    if (this.failure) return;
    this.stats.packets += 1;
    try {
      if (kind === 'F') this.#onFrame(Buffer.from(data.buffer, data.byteOffset, data.byteLength));
      else if (kind === 'J') {
        // The exact text stays with the message for tests that compare bytes.
        const message = parseMessage(data);
        Object.defineProperty(message, 'raw', { value: Buffer.from(data).toString('latin1') });
        this.#onHostMessage(message);
      }
      else throw new Error(`Unexpected packet kind "${kind}" from the host`);
    } catch (error) {
      this.#fail(error);
    }
  }

  #onFrame(jpeg) {
    const size = jpegSize(jpeg);
    const s = this.stats;
    s.frames += 1;
    s.frameBytes += jpeg.length;
    if (size) {
      s.width = size.width;
      s.height = size.height;
      const key = `${size.width}x${size.height}`;
      s.sizes[key] = (s.sizes[key] ?? 0) + 1;
    }
    this.#frames.push({ jpeg, width: size?.width ?? null, height: size?.height ?? null, receivedAt: performance.now() });
    if (this.autoAck) this.send({ action: 'frame_ack' }).catch(() => {});
  }

  #onHostMessage(message) {
    const type = typeof message.type === 'string' ? message.type : '';
    this.stats.messages[type] = (this.stats.messages[type] ?? 0) + 1;
    if (type === 'error') this.hostError = message.message;
    this.#messages.push(message);
  }

  // A broken packet ends the session the way a strict viewer would: with a protocol-error close.
  #fail(error) {
    if (this.failure) return;
    this.failure = error;
    for (const inbox of [this.#messages, this.#frames]) inbox.end(error);
    this.close(1002, 'Bad packet');
  }
}

function openSocket(url, options, viewerOptions) {
  const ws = new WebSocket(url, { maxPayload: MAX_MESSAGE, perMessageDeflate: false, ...options });
  const viewer = new ScriptedViewer(ws, viewerOptions); // listens before any message can arrive
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(viewer));
    ws.once('unexpected-response', (req, res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks).toString('utf8');
        reject(Object.assign(new Error(`Viewer connection refused with HTTP ${res.statusCode}: ${body}`), { status: res.statusCode }));
      });
      req.destroy();
    });
    ws.once('error', reject);
  });
}

// Signs in, recovers the device secret from the vault unless given, opens the viewer WebSocket,
// reads "paired" and runs the handshake. handshake: hooks for it, or false to stop before it.
export async function connectViewer({
  url,
  ca,
  caFile,
  rejectUnauthorized,
  email,
  password,
  otp = '',
  deviceId,
  secret,
  handshake = {},
  keepFrames,
  timeoutMs = DEFAULT_TIMEOUT_MS,
}) {
  const tls = tlsOptions({ ca, caFile, rejectUnauthorized });
  const base = url.replace(/\/+$/, '');
  const login = await apiCall(base, '/api/auth/login', { method: 'POST', body: { email, password, otp }, timeoutMs, ...tls });
  const token = login.token;
  if (!deviceId) {
    const { devices } = await apiCall(base, '/api/devices', { token, timeoutMs, ...tls });
    deviceId = devices.find((d) => d.online)?.id;
    if (!deviceId) throw new Error('No device of this account has a host online');
  }
  if (secret === undefined && handshake !== false) {
    const device = await apiCall(base, `/api/devices/${encodeURIComponent(deviceId)}`, { token, timeoutMs, ...tls });
    secret = await openSecret(device.vault, await vaultKey(password, login.vault_salt));
  }
  const wsUrl = `${base.replace(/^http/, 'ws')}/api/viewer?device=${encodeURIComponent(deviceId)}`;
  const viewer = await openSocket(
    wsUrl,
    { headers: { Authorization: `Bearer ${token}` }, handshakeTimeout: deadline(timeoutMs), ...tls },
    { keepFrames, loginToken: token, deviceId },
  );
  try {
    const paired = await viewer.receiveRaw({ timeoutMs });
    const message = JSON.parse(paired.text ?? 'null');
    if (message?.type !== 'paired') throw new Error(`Expected "paired", got ${paired.text ?? 'a binary message'}`);
    viewer.session = message.session;
    if (handshake !== false) await viewer.handshake({ secret, ...handshake });
  } catch (error) {
    viewer.close();
    throw error;
  }
  return viewer;
}

const HERE = dirname(fileURLToPath(import.meta.url));
const USAGE =
  'usage: node viewer/scripted_viewer.js --url https://127.0.0.1:8443 [--ca .state/ca.pem] --email E --password P\n' +
  '       [--otp CODE] [--device ID] [--secret S] [--mode sharp|fullhd|balanced|data] [--flow-control]\n' +
  '       [--seconds N] [--json]\n' +
  '   or: ... --list Documents[/sub/folder]\n' +
  '   or: ... --get Documents/sub/file.txt [--out local-file]\n' +
  '   or: ... --put local-file [--name name-on-host]\n' +
  '   or: ... --photo picture.png [--paste] [--open]';

async function main() {
  const { values } = parseArgs({
    options: {
      url: { type: 'string', default: 'https://127.0.0.1:8443' },
      ca: { type: 'string', default: join(HERE, '..', '..', '..', '.state', 'ca.pem') },
      email: { type: 'string' },
      password: { type: 'string' },
      otp: { type: 'string', default: '' },
      device: { type: 'string' },
      secret: { type: 'string' },
      mode: { type: 'string' },
      'flow-control': { type: 'boolean', default: false },
      seconds: { type: 'string', default: '5' },
      json: { type: 'boolean', default: false },
      list: { type: 'string' },
      get: { type: 'string' },
      out: { type: 'string' },
      put: { type: 'string' },
      name: { type: 'string' },
      photo: { type: 'string' },
      paste: { type: 'boolean', default: false },
      open: { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
  });
  const transfers = ['list', 'get', 'put', 'photo'].filter((k) => values[k] !== undefined);
  const seconds = Number(values.seconds);
  if (values.help || !values.email || !values.password || !(seconds > 0) || transfers.length > 1) {
    console.error(USAGE);
    process.exit(values.help ? 0 : 2);
  }
  const flowControl = values['flow-control'];
  const viewer = await connectViewer({
    url: values.url,
    caFile: values.ca,
    email: values.email,
    password: values.password,
    otp: values.otp,
    deviceId: values.device,
    secret: values.secret,
    keepFrames: 1,
  });
  await viewer.nextMessage({ type: 'ready', timeoutMs: 15000 });
  if (transfers.length) {
    const ok = await runTransfer(viewer, values).finally(() => viewer.close());
    process.exit(ok ? 0 : 1);
  }
  if (values.mode) await viewer.send({ action: 'quality', mode: values.mode });
  if (flowControl) await viewer.send({ action: 'stream', flow_control: true });
  viewer.autoAck = flowControl;

  const before = { frames: viewer.stats.frames, bytes: viewer.stats.frameBytes };
  const start = performance.now();
  const ended = await Promise.race([sleep(seconds * 1000).then(() => null), viewer.closed]);
  const elapsed = (performance.now() - start) / 1000;
  const frames = viewer.stats.frames - before.frames;
  const bytes = viewer.stats.frameBytes - before.bytes;
  const summary = {
    device: viewer.deviceId,
    mode: values.mode ?? null,
    flow_control: flowControl,
    seconds: round(elapsed, 3),
    frames,
    fps: round(frames / elapsed, 2),
    bytes,
    mean_frame_bytes: frames ? Math.round(bytes / frames) : 0,
    width: viewer.stats.width,
    height: viewer.stats.height,
    sizes: viewer.stats.sizes,
    messages: viewer.stats.messages,
    host_error: viewer.hostError,
    failure: viewer.failure?.message ?? null,
    ended_early: ended ? { code: ended.code, reason: ended.reason } : null,
  };
  await viewer.close();
  console.log(values.json ? JSON.stringify(summary) : JSON.stringify(summary, null, 2));
  process.exit(ended || viewer.failure ? 1 : 0);
}

// One file or photo command; prints the host's answers and resolves with whether it succeeded.
async function runTransfer(viewer, values) {
  const print = (answer) => console.log(values.json ? JSON.stringify(answer) : JSON.stringify(answer, null, 2));
  const progress = (done, size) => process.stderr.write(`\r${done} / ${size} bytes`);
  if (values.list !== undefined) {
    const answer = await listFolder(viewer, splitLocation(values.list));
    if (answer.type === 'file_list' && !values.json) {
      for (const e of answer.entries) console.log(e.directory ? `${e.name}/` : `${e.name}\t${e.size}`);
    } else print(answer);
    return answer.type === 'file_list';
  }
  if (values.get !== undefined) {
    const download = await getFile(viewer, { ...splitLocation(values.get), onProgress: progress });
    if (download.name !== null) process.stderr.write('\n');
    if (download.error !== null) {
      print({ type: 'transfer_error', id: download.id, message: download.error });
      return false;
    }
    const out = values.out ?? download.name;
    writeFileSync(out, await download.bytes());
    print({ name: download.name, size: download.size, sha256: download.sha256, saved: out });
    return true;
  }
  if (values.put !== undefined) {
    const bytes = readFileSync(values.put);
    const answer = await putFile(viewer, { bytes, name: values.name ?? basename(values.put), onProgress: progress });
    if (bytes.length) process.stderr.write('\n');
    print(answer);
    return answer.type === 'file_saved';
  }
  const answer = await sendPhoto(viewer, { bytes: readFileSync(values.photo), paste: values.paste, open: values.open });
  print(answer);
  return answer.type === 'photo_saved';
}

function round(value, digits) {
  return Number(value.toFixed(digits));
}

if (process.argv[1] && pathToFileURL(realpathSync(process.argv[1])).href === import.meta.url) {
  main().catch((error) => {
    console.error(`scripted_viewer: ${error.message}`);
    process.exit(1);
  });
}
