// Development stand-in for the remote-access service: HTTPS API, host and viewer WebSockets,
// and a plain-HTTP control interface for tests. Everything is kept in memory.
import { readFileSync, realpathSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { createControlHandler } from './lib/control.js';
import { createApiHandler } from './lib/http_api.js';
import { createReleaseServer } from './lib/releases.js';
import { Relay } from './lib/relay.js';
import { RequestLog } from './lib/request_log.js';
import { Script } from './lib/script.js';
import { createSite } from './lib/site.js';
import { Store } from './lib/store.js';

const HERE = dirname(fileURLToPath(import.meta.url));
export const DEFAULT_STATE_DIR = join(HERE, '..', '..', '.state');
export const DEMO_ACCOUNT = Object.freeze({ email: 'demo@vivavivodo.test', password: 'demo-password-2026' });

// log: optional function taking one line per request (never tokens or bodies).
// now: the clock in epoch milliseconds for login tokens, records and signed releases; tests set
// it so that what they compare does not depend on when they run.
export async function startService({
  host = '127.0.0.1',
  port = 8443,
  controlPort = 8444,
  stateDir = DEFAULT_STATE_DIR,
  log,
  tokenLifetimeMs,
  now = Date.now,
} = {}) {
  const tls = { key: readFileSync(join(stateDir, 'server-key.pem')), cert: readFileSync(join(stateDir, 'server.pem')) };
  const store = new Store({ tokenLifetimeMs, now });
  store.saveAccount(DEMO_ACCOUNT);
  const script = new Script();
  const requestLog = new RequestLog(log);
  const relay = new Relay({ store, script, requestLog });
  const parts = { store, script, requestLog, relay };

  const handleApi = createApiHandler(parts);
  const site = createSite();
  let releases;
  // One origin, as the real service: release downloads, the viewer page and the JSON API.
  const api = createHttpsServer(tls, (req, res) => {
    const path = new URL(req.url, 'https://localhost').pathname;
    if (path.startsWith('/downloads/')) return releases.handle(req, res);
    if (!path.startsWith('/api/') && site.handle(req, res)) return undefined;
    return handleApi(req, res);
  });
  releases = createReleaseServer({ stateDir, apiServer: api, requestLog, clock: () => Math.floor(now() / 1000) });
  parts.releases = releases;
  api.on('upgrade', (req, socket, head) => relay.handleUpgrade(req, socket, head));
  const controlHandler = createControlHandler(parts);
  // One request per connection: a kept-alive connection that the server closes just as a loaded
  // client reuses it fails the client's request ("fetch failed").
  const control = createHttpServer((req, res) => {
    res.setHeader('Connection', 'close');
    return controlHandler(req, res);
  });
  try {
    await listen(api, port, host);
    await listen(control, controlPort, host);
  } catch (error) {
    api.close();
    control.close();
    throw error;
  }

  const apiPort = api.address().port;
  const ctlPort = control.address().port;
  return {
    port: apiPort,
    controlPort: ctlPort,
    url: `https://${host}:${apiPort}`,
    controlUrl: `http://${host}:${ctlPort}`,
    async close() {
      relay.close();
      api.closeAllConnections();
      control.closeAllConnections();
      await Promise.all([new Promise((r) => api.close(r)), new Promise((r) => control.close(r))]);
    },
  };
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

async function main() {
  const { values } = parseArgs({
    options: {
      port: { type: 'string', default: '8443' },
      'control-port': { type: 'string', default: '8444' },
      state: { type: 'string', default: DEFAULT_STATE_DIR },
      quiet: { type: 'boolean', default: false },
    },
  });
  const portNumber = (text, name) => {
    const n = Number(text);
    if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`--${name} must be a port number`);
    return n;
  };
  const service = await startService({
    port: portNumber(values.port, 'port'),
    controlPort: portNumber(values['control-port'], 'control-port'),
    stateDir: values.state,
    log: values.quiet ? undefined : (line) => console.log(line),
  });
  // The demo password is a fixed test value, printed on purpose so developers can sign in.
  console.log(
    `Vivavivodo development service on ${service.url} (control ${service.controlUrl}); ` +
      `demo account ${DEMO_ACCOUNT.email} / ${DEMO_ACCOUNT.password}; viewer page ${service.url}/`,
  );
  const stop = () => service.close().then(() => process.exit(0));
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

if (process.argv[1] && pathToFileURL(realpathSync(process.argv[1])).href === import.meta.url) {
  main().catch((error) => {
    console.error(`devservice: ${error.message}`);
    process.exit(1);
  });
}
