// The service's HTTPS JSON API.
import { setTimeout as delay } from 'node:timers/promises';
import { HttpError, bearerToken, isObject, parseJson, readBody, sendJson, sendRaw } from './http_util.js';
import { deviceRecord } from './store.js';

const SIGN_IN_AGAIN = 'Sign in again.';
const UNKNOWN_DEVICE = 'Unknown device.';

// relay: closes a revoked device's host connection and tells whether a host is online.
export function createApiHandler({ store, script, requestLog, relay }) {
  const routes = [
    { path: '/api/auth/login', methods: { POST: login } },
    { path: '/api/devices', methods: { POST: addDevice, GET: listDevices } },
    { prefix: '/api/devices/', methods: { DELETE: deleteDevice, GET: getDevice } },
    { path: '/api/health', methods: { GET: () => [200, { ok: store.health }] } },
  ];

  function login({ body }) {
    if (!isObject(body)) throw new HttpError(400, 'Invalid request.');
    return [200, store.login(body)];
  }

  function signedIn(req) {
    const account = store.accountForToken(bearerToken(req));
    if (!account) throw new HttpError(401, SIGN_IN_AGAIN);
    return account;
  }

  function addDevice({ req, body }) {
    const account = signedIn(req);
    if (!isObject(body)) throw new HttpError(400, 'Invalid request.');
    if (typeof body.name !== 'string' || !body.name.trim()) throw new HttpError(400, 'A device name is required.');
    if (typeof body.vault !== 'string' || !body.vault) throw new HttpError(400, 'A vault is required.');
    return [200, deviceRecord(store.addDevice(account, body.name, body.vault))];
  }

  // Viewers read the vault here to recover the device secret with the account password.
  const viewable = (device) => ({
    id: device.id,
    name: device.name,
    created: device.created,
    vault: device.vault,
    online: relay.isOnline(device.id),
    in_use: relay.inSession(device.id),
  });

  function listDevices({ req }) {
    const account = signedIn(req);
    return [200, { devices: store.devices().filter((d) => d.email === account.email).map(viewable) }];
  }

  function ownedDevice(req, id) {
    const account = signedIn(req);
    const device = store.device(id);
    if (!device || device.email !== account.email) throw new HttpError(404, UNKNOWN_DEVICE);
    return device;
  }

  function getDevice({ req, rest }) {
    return [200, viewable(ownedDevice(req, rest))];
  }

  function deleteDevice({ req, rest }) {
    const device = ownedDevice(req, rest);
    store.removeDevice(device.id);
    relay.closeHost(device.id);
    return [200, { ok: true }];
  }

  function route(method, path) {
    for (const r of routes) {
      let rest;
      if (r.path === path) rest = '';
      else if (r.prefix && path.startsWith(r.prefix) && path.length > r.prefix.length) {
        rest = decodePathPart(path.slice(r.prefix.length));
      } else continue;
      const handler = r.methods[method];
      if (!handler) throw new HttpError(405, 'Method not allowed.');
      return (context) => handler({ ...context, rest });
    }
    if (path === '/api/host' || path === '/api/viewer') throw new HttpError(426, 'WebSocket upgrade required.');
    throw new HttpError(404, 'Not found.');
  }

  return async function handle(req, res) {
    const path = new URL(req.url, 'https://localhost').pathname;
    const entry = { method: req.method, path, auth: req.headers.authorization !== undefined };
    let status = 500;
    try {
      const raw = await readBody(req);
      const body = parseJson(raw);
      Object.assign(entry, {
        content_type: req.headers['content-type'] ?? null,
        body_bytes: raw.length,
        body_ascii: raw.every((b) => b < 0x80),
        body,
      });
      const rule = script.takeHttpRule(req.method, path);
      if (rule) {
        if (rule.delayMs) await delay(rule.delayMs);
        status = rule.status;
        sendRaw(res, status, rule.body, rule.contentType);
        return;
      }
      if (body === null) throw new HttpError(400, 'The body is not JSON.');
      let value;
      [status, value] = route(req.method, path)({ req, body });
      sendJson(res, status, value);
    } catch (error) {
      status = error instanceof HttpError ? error.status : 500;
      if (!res.headersSent) sendJson(res, status, { error: error instanceof HttpError ? error.message : 'Internal error.' });
    } finally {
      requestLog.addRequest({ ...entry, status });
    }
  };
}

function decodePathPart(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    throw new HttpError(404, UNKNOWN_DEVICE);
  }
}
