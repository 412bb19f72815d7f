// Plain-HTTP control interface through which tests script and inspect the service.
import { randomBytes } from 'node:crypto';
import { sealSecret, vaultKey } from '../viewer/protocol.js';
import { HttpError, isObject, parseJson, readBody, sendJson } from './http_util.js';
import { deviceRecord, publicDevice } from './store.js';

export function createControlHandler({ store, script, requestLog, relay, releases }) {
  const routes = {
    ...(releases?.controlRoutes ?? {}),
    'POST /control/accounts': ({ body }) => {
      const { account, created } = store.saveAccount(body);
      return { email: account.email, vault_salt: account.vaultSalt, created };
    },

    // A device registered without enrolling; the answer adds the device secret that its vault seals.
    'POST /control/devices': async ({ body }) => {
      const account = store.account(body.email);
      if (!account) throw new HttpError(404, 'Unknown account.');
      if (typeof body.name !== 'string' || !body.name.trim()) throw new HttpError(400, 'A device name is required.');
      const secret = body.secret ?? randomBytes(32).toString('base64url');
      if (typeof secret !== 'string' || !secret) throw new HttpError(400, '"secret" must be text.');
      const vault = await sealSecret(secret, await vaultKey(account.password, account.vaultSalt));
      return { ...deviceRecord(store.addDevice(account, body.name, vault)), secret };
    },

    'POST /control/script': ({ body }) => ({ ok: true, pending: script.add(body) }),

    'POST /control/health': ({ body }) => {
      if (typeof body.ok !== 'boolean') throw new HttpError(400, '"ok" must be true or false.');
      store.health = body.ok;
      return { health: store.health };
    },

    'GET /control/log': () => ({
      requests: requestLog.requests,
      host_connections: requestLog.hostConnections,
      devices: store.devices().map((d) => ({ ...publicDevice(d), online: relay.isOnline(d.id) })),
    }),

    'GET /control/vault': ({ query }) => {
      const device = store.device(query.get('device') ?? '');
      if (!device) throw new HttpError(404, 'Unknown device.');
      return { vault: device.vault };
    },

    'POST /control/reset': () => {
      script.clear();
      requestLog.clear();
      store.health = true;
      releases?.reset();
      return { ok: true };
    },

    'GET /control/hosts': () => ({ hosts: relay.hosts() }),
  };

  return async function handle(req, res) {
    try {
      refuseForeign(req);
      const url = new URL(req.url, 'http://localhost');
      const route = routes[`${req.method} ${url.pathname}`];
      if (!route) throw new HttpError(404, 'Not found.');
      const raw = await readBody(req);
      if (raw.length > 0 && !isJsonType(req.headers['content-type'])) {
        throw new HttpError(415, 'The body must be sent as application/json.');
      }
      const parsed = parseJson(raw);
      const body = parsed === undefined ? {} : parsed;
      if (req.method === 'POST' && !isObject(body)) throw new HttpError(400, 'The body must be a JSON object.');
      sendJson(res, 200, await route({ body, query: url.searchParams }));
    } catch (error) {
      const status = error instanceof HttpError ? error.status : 500;
      sendJson(res, status, { error: error.message });
    }
  };
}

// A web page in the developer's browser can reach this port: DNS rebinding shows as a foreign Host,
// a page's own requests carry Origin, and a form posts without a JSON type (no CORS preflight).
function refuseForeign(req) {
  const port = req.socket.localPort;
  const host = (req.headers.host ?? '').toLowerCase();
  if (![`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`].includes(host)) {
    throw new HttpError(403, 'The control interface answers only a loopback Host with its port.');
  }
  if (req.headers.origin !== undefined) throw new HttpError(403, 'The control interface refuses requests from web pages.');
}

function isJsonType(header) {
  return (header ?? '').split(';')[0].trim().toLowerCase() === 'application/json';
}
