// The page's files as the development service serves them: fixed addresses with their types,
// and nothing else from the disk, whatever the request path says.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { request } from 'node:https';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startService } from '../../tools/devservice/server.js';
import { STATE_DIR, TOP } from '../integration/lib/harness.js';

const DEVSERVICE = join(TOP, 'tools', 'devservice');

// The raw path goes out as written: no client-side normalisation of "..", "%2e" or "//".
function get(service, path, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: service.port, path, method, ca: readFileSync(join(STATE_DIR, 'ca.pem')), agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('viewer page files', () => {
  let service;
  before(async () => {
    service = await startService({ port: 0, controlPort: 0, stateDir: STATE_DIR });
  });
  after(() => service?.close());

  const served = [
    ['/', 'web/index.html', 'text/html; charset=utf-8'],
    ['/index.html', 'web/index.html', 'text/html; charset=utf-8'],
    ['/app.js', 'web/app.js', 'text/javascript; charset=utf-8'],
    // A worker script is refused unless served as JavaScript.
    ['/decode_worker.js', 'web/decode_worker.js', 'text/javascript; charset=utf-8'],
    ['/style.css', 'web/style.css', 'text/css; charset=utf-8'],
    ['/viewer/protocol.js', 'viewer/protocol.js', 'text/javascript; charset=utf-8'],
    ['/viewer/transfer.js', 'viewer/transfer.js', 'text/javascript; charset=utf-8'],
    ['/app.js?v=2', 'web/app.js', 'text/javascript; charset=utf-8'],
  ];
  for (const [path, file, type] of served) {
    it(`serves ${path} as ${type}`, async () => {
      const answer = await get(service, path);
      assert.equal(answer.status, 200);
      assert.equal(answer.headers['content-type'], type);
      assert.equal(answer.headers['x-content-type-options'], 'nosniff');
      assert.match(answer.headers['content-security-policy'], /default-src 'self'/);
      assert.deepEqual(answer.body, readFileSync(join(DEVSERVICE, file)));
    });
  }

  it('answers HEAD without a body and leaves other methods to the API', async () => {
    const head = await get(service, '/', 'HEAD');
    assert.equal(head.status, 200);
    assert.equal(Number(head.headers['content-length']), readFileSync(join(DEVSERVICE, 'web', 'index.html')).length);
    assert.equal(head.body.length, 0);
    assert.equal((await get(service, '/', 'POST')).status, 404);
  });

  const refused = [
    '/../server.js', '/..%2fserver.js', '/%2e%2e/server.js', '/viewer/../server.js', '/viewer/%2e%2e/lib/store.js',
    '/viewer/scripted_viewer.js', '/viewer/', '/web/index.html', '/lib/site.js', '/server.js', '/package.json',
    '//etc/passwd', '/..%5cserver.js', '/app.js%00.html', '/APP.JS', '/.state/ca.pem', '/node_modules/ws/package.json',
  ];
  it('serves nothing outside the page\'s own files', async () => {
    for (const path of refused) {
      const answer = await get(service, path);
      assert.equal(answer.status, 404, path);
      assert.equal(answer.headers['content-type'], 'application/json', path);
    }
  });

  it('keeps the JSON API and its 404 answers under /api/', async () => {
    const health = await get(service, '/api/health');
    assert.deepEqual(JSON.parse(health.body), { ok: true });
    assert.equal((await get(service, '/api/index.html')).status, 404);
  });
});
