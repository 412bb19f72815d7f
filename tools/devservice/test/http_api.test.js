// The HTTPS API: sign-in, devices, health, scripted answers and the request log.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openSecret, vaultKey, sealSecret } from '../viewer/protocol.js';
import { DEMO_ACCOUNT } from '../server.js';
import { PASSWORD, startTestService } from './helpers/service.js';

describe('sign-in', async () => {
  test('demo account and accounts made through control', async (t) => {
    const s = await startTestService(t);
    const demo = await s.api('/api/auth/login', { body: { email: DEMO_ACCOUNT.email, password: DEMO_ACCOUNT.password, otp: '' } });
    assert.equal(demo.status, 200);
    assert.equal(demo.headers['content-type'], 'application/json');
    assert.deepEqual(Object.keys(demo.body), ['token', 'vault_salt']);
    assert.equal(Buffer.from(demo.body.vault_salt, 'base64').length, 16);
    const again = await s.api('/api/auth/login', { body: { email: DEMO_ACCOUNT.email, password: DEMO_ACCOUNT.password } });
    assert.notEqual(again.body.token, demo.body.token, 'each sign-in gets a fresh token');
    assert.equal(again.body.vault_salt, demo.body.vault_salt, 'the salt belongs to the account');
  });

  test('refusals', async (t) => {
    const s = await startTestService(t);
    const plain = await s.account();
    const withCode = await s.account({ otp: '123456' });
    const BAD_LOGIN = 'Invalid email or password.';
    const BAD_CODE = 'Invalid authenticator or recovery code.';
    const cases = [
      { name: 'unknown email', body: { email: 'nobody@example.test', password: PASSWORD, otp: '' }, status: 401, error: BAD_LOGIN },
      { name: 'wrong password', body: { email: plain.email, password: `${PASSWORD}!`, otp: '' }, status: 401, error: BAD_LOGIN },
      { name: 'code account, wrong password', body: { email: withCode.email, password: 'x', otp: '123456' }, status: 401, error: BAD_LOGIN },
      { name: 'missing code', body: { email: withCode.email, password: PASSWORD, otp: '' }, status: 401, error: BAD_CODE },
      { name: 'wrong code', body: { email: withCode.email, password: PASSWORD, otp: '654321' }, status: 401, error: BAD_CODE },
      { name: 'code given', body: { email: withCode.email, password: PASSWORD, otp: '123456' }, status: 200 },
      { name: 'code ignored without one', body: { email: plain.email, password: PASSWORD, otp: '999' }, status: 200 },
      { name: 'email in other case', body: { email: plain.email.toUpperCase(), password: PASSWORD, otp: '' }, status: 200 },
      { name: 'body not an object', body: [1], status: 400 },
    ];
    for (const c of cases) {
      const answer = await s.api('/api/auth/login', { body: c.body });
      assert.equal(answer.status, c.status, c.name);
      if (c.error) assert.deepEqual(answer.body, { error: c.error }, c.name);
    }
  });

  test('login tokens expire', async (t) => {
    // The service's clock, moved by hand: a slow machine must not see the token expire early.
    let now = 1_750_000_000_000;
    const s = await startTestService(t, { tokenLifetimeMs: 200, now: () => now });
    const owner = await s.account();
    const register = () => s.api('/api/devices', { body: { name: 'a', vault: 'v' }, token: owner.token });
    now += 199;
    assert.equal((await register()).status, 200);
    now += 1;
    const late = await register();
    assert.deepEqual([late.status, late.body], [401, { error: 'Sign in again.' }]);
  });
});

describe('devices', () => {
  test('registration answers the device record and keeps the vault', async (t) => {
    const s = await startTestService(t);
    const owner = await s.account();
    const key = await vaultKey(owner.password, owner.vaultSalt);
    const vault = await sealSecret('device-secret', key);
    // The host sends non-ASCII as \u escapes.
    const answer = await s.api('/api/devices', { body: { name: 'Caf\u00e9 PC', vault }, token: owner.token });
    assert.equal(answer.status, 200);
    assert.deepEqual(Object.keys(answer.body), ['id', 'token', 'name', 'created']);
    assert.equal(answer.body.name, 'Café PC');
    assert.ok(!Number.isNaN(Date.parse(answer.body.created)));
    const stored = await s.control(`/control/vault?device=${answer.body.id}`);
    assert.equal(await openSecret(stored.body.vault, key), 'device-secret');
    const listed = await s.api(`/api/devices/${answer.body.id}`, { token: owner.token });
    assert.deepEqual(listed.body, { id: answer.body.id, name: 'Café PC', created: answer.body.created, vault, online: false, in_use: false });
  });

  test('registration refusals', async (t) => {
    const s = await startTestService(t);
    const owner = await s.account();
    const cases = [
      { name: 'no token', token: undefined, body: { name: 'a', vault: 'v' }, status: 401, error: 'Sign in again.' },
      { name: 'unknown token', token: 'nope', body: { name: 'a', vault: 'v' }, status: 401, error: 'Sign in again.' },
      { name: 'missing name', token: owner.token, body: { vault: 'v' }, status: 400 },
      { name: 'blank name', token: owner.token, body: { name: '  ', vault: 'v' }, status: 400 },
      { name: 'missing vault', token: owner.token, body: { name: 'a' }, status: 400 },
      { name: 'vault not text', token: owner.token, body: { name: 'a', vault: 5 }, status: 400 },
    ];
    for (const c of cases) {
      const answer = await s.api('/api/devices', { body: c.body, token: c.token });
      assert.equal(answer.status, c.status, c.name);
      assert.equal(typeof answer.body.error, 'string', c.name);
      if (c.error) assert.equal(answer.body.error, c.error, c.name);
    }
  });

  test('DELETE removes only the owner\'s device, once', async (t) => {
    const s = await startTestService(t);
    const owner = await s.account();
    const stranger = await s.account();
    const { body: device } = await s.api('/api/devices', { body: { name: 'a', vault: 'v' }, token: owner.token });
    const del = (token, id = device.id) => s.api(`/api/devices/${id}`, { method: 'DELETE', token });
    assert.deepEqual(await del(undefined).then((a) => [a.status, a.body]), [401, { error: 'Sign in again.' }]);
    assert.deepEqual(await del(stranger.token).then((a) => [a.status, a.body]), [404, { error: 'Unknown device.' }]);
    assert.deepEqual(await del(owner.token, 'dev-missing').then((a) => [a.status, a.body]), [404, { error: 'Unknown device.' }]);
    assert.deepEqual(await del(owner.token).then((a) => [a.status, a.body]), [200, { ok: true }]);
    assert.equal((await del(owner.token)).status, 404);
    assert.equal((await s.control(`/control/vault?device=${device.id}`)).status, 404);
  });

  test('control registers a device whose vault opens to the returned secret', async (t) => {
    const s = await startTestService(t);
    const owner = await s.account();
    const device = await s.device(owner, 'Direct');
    assert.deepEqual(Object.keys(device), ['id', 'token', 'name', 'created', 'secret']);
    assert.equal(device.secret.length, 43);
    const { body } = await s.control(`/control/vault?device=${device.id}`);
    assert.equal(await openSecret(body.vault, await vaultKey(PASSWORD, owner.vaultSalt)), device.secret);
    const list = await s.api('/api/devices', { token: owner.token });
    assert.deepEqual(list.body.devices.map((d) => d.id), [device.id]);
  });
});

describe('health, unknown paths and scripted answers', () => {
  test('health follows the control flag until reset', async (t) => {
    const s = await startTestService(t);
    assert.deepEqual((await s.api('/api/health')).body, { ok: true });
    await s.control('/control/health', { ok: false });
    assert.deepEqual(await s.api('/api/health').then((a) => [a.status, a.body]), [200, { ok: false }]);
    await s.control('/control/reset', {});
    assert.deepEqual((await s.api('/api/health')).body, { ok: true });
  });

  test('every other path or method answers a JSON error', async (t) => {
    const s = await startTestService(t);
    for (const [path, method, status] of [['/api/nothing', 'GET', 404], ['/nothing', 'GET', 404], ['/api/health', 'POST', 405],
      ['/api/auth/login', 'GET', 405], ['/api/host', 'GET', 426]]) {
      const answer = await s.api(path, { method });
      assert.equal(answer.status, status, path);
      assert.equal(answer.headers['content-type'], 'application/json', path);
      assert.equal(typeof answer.body.error, 'string', path);
    }
  });

  test('scripted rules answer the matching requests with the raw body, then normal handling resumes', async (t) => {
    const s = await startTestService(t);
    const owner = await s.account();
    const cases = [
      { rule: { path: '/api/auth/login', status: 502, body: '<html>Bad gateway</html>', content_type: 'text/html' },
        request: ['/api/auth/login', { body: { email: owner.email, password: PASSWORD, otp: '' } }], status: 502, body: '<html>Bad gateway</html>', type: 'text/html' },
      { rule: { method: 'POST', path: '/api/devices', status: 200, body: '' },
        request: ['/api/devices', { body: { name: 'a', vault: 'v' }, token: owner.token }], status: 200, body: '', type: 'application/json' },
      { rule: { method: 'POST', path: '/api/devices', body: [1, 2] },
        request: ['/api/devices', { body: { name: 'a', vault: 'v' }, token: owner.token }], status: 200, body: [1, 2] },
      { rule: { method: 'DELETE', path: '/api/devices/*', status: 500, body: { error: 'Storage exploded.' } },
        request: ['/api/devices/anything', { method: 'DELETE', token: owner.token }], status: 500, body: { error: 'Storage exploded.' } },
      { rule: { path: '/api/auth/login', status: 401, body: { error: 'Account locked.' } },
        request: ['/api/auth/login', { body: { email: owner.email, password: PASSWORD, otp: '' } }], status: 401, body: { error: 'Account locked.' } },
    ];
    for (const c of cases) {
      await s.control('/control/script', { http: [c.rule] });
      const answer = await s.api(...c.request);
      assert.deepEqual([answer.status, answer.body], [c.status, c.body], JSON.stringify(c.rule));
      if (c.type) assert.equal(answer.headers['content-type'], c.type);
    }
    // Rules are used up; the same requests are handled normally again.
    assert.equal((await s.api('/api/auth/login', { body: { email: owner.email, password: PASSWORD, otp: '' } })).status, 200);
    assert.equal((await s.api('/api/devices/anything', { method: 'DELETE', token: owner.token })).status, 404);
  });

  test('a rule with times answers that many requests; other methods pass', async (t) => {
    const s = await startTestService(t);
    await s.control('/control/script', { http: [{ method: 'GET', path: '/api/health', status: 503, body: { error: 'Down.' }, times: 2 }] });
    assert.equal((await s.api('/api/health', { method: 'POST' })).status, 405);
    assert.equal((await s.api('/api/health')).status, 503);
    assert.equal((await s.api('/api/health')).status, 503);
    assert.equal((await s.api('/api/health')).status, 200);
  });

  test('a rule may hold its answer back, for client time-outs', async (t) => {
    const s = await startTestService(t);
    await s.control('/control/script', { http: [{ path: '/api/health', body: { ok: true }, delay_ms: 300 }] });
    const start = Date.now();
    assert.deepEqual((await s.api('/api/health')).body, { ok: true });
    assert.ok(Date.now() - start >= 290);
  });

  test('control refuses malformed scripts', async (t) => {
    const s = await startTestService(t);
    for (const script of [{ host: {} }, { host: [{ refuse: 'x' }] }, { host: [{ bogus: 1 }] }, { http: [{ status: 99 }] }, { http: [{ times: 0 }] }, { http: [{ path: 5 }] }]) {
      assert.equal((await s.control('/control/script', script)).status, 400, JSON.stringify(script));
    }
    assert.equal((await s.control('/control/nothing')).status, 404);
  });

  // What a web page in the developer's browser could send: a rebound name, its own Origin, a form body.
  test('control answers only loopback callers sending JSON', async (t) => {
    const s = await startTestService(t);
    const port = s.service.controlPort;
    const json = { 'Content-Type': 'application/json' };
    const refused = [
      { name: 'foreign name', headers: { Host: `attacker.example:${port}` }, status: 403 },
      { name: 'loopback name, other port', headers: { Host: `127.0.0.1:${port + 1}` }, status: 403 },
      { name: 'no port', headers: { Host: '127.0.0.1' }, status: 403 },
      { name: 'suffixed name', headers: { Host: `localhost.attacker.example:${port}` }, status: 403 },
      { name: 'same-origin page', headers: { Origin: `http://127.0.0.1:${port}` }, status: 403 },
      { name: 'opaque origin', headers: { Origin: 'null' }, status: 403 },
      { name: 'text body', headers: { 'Content-Type': 'text/plain' }, status: 415 },
      { name: 'form body', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, status: 415 },
      { name: 'untyped body', headers: { 'Content-Type': '' }, status: 415 },
      { name: 'lookalike type', headers: { 'Content-Type': 'application/jsonp' }, status: 415 },
    ];
    for (const c of refused) {
      const answer = await s.control('/control/health', { ok: false }, { headers: c.headers });
      assert.equal(answer.status, c.status, c.name);
      assert.match(answer.body.error, /loopback|web pages|application\/json/, c.name);
      assert.deepEqual((await s.api('/api/health')).body, { ok: true }, `${c.name}: nothing changed`);
    }
    const refusedGet = await s.control('/control/log', undefined, { headers: { Origin: 'https://attacker.example' } });
    assert.equal(refusedGet.status, 403, 'reading is refused too');

    const accepted = [
      { Host: `127.0.0.1:${port}` },
      { Host: `LOCALHOST:${port}` },
      { Host: `[::1]:${port}`, 'Content-Type': 'application/json; charset=utf-8' },
    ];
    for (const headers of accepted) {
      const answer = await s.control('/control/health', { ok: false }, { headers: { ...json, ...headers } });
      assert.equal(answer.status, 200, JSON.stringify(headers));
      await s.control('/control/reset', {});
    }
    assert.equal((await s.control('/control/reset', undefined, { method: 'POST' })).status, 200, 'no body needs no type');
  });
});

describe('request log', () => {
  test('records method, path, status and auth, never passwords, vaults or tokens', async (t) => {
    const s = await startTestService(t);
    const owner = await s.account();
    await s.control('/control/reset', {});
    await s.api('/api/auth/login', { body: { email: owner.email, password: PASSWORD, otp: '' } });
    const { body: device } = await s.api('/api/devices', { body: { name: 'Caf\u00e9', vault: 'secret-vault-text' }, token: owner.token });
    await s.api('/api/health');
    const { body: log } = await s.control('/control/log');
    const summary = log.requests.map((r) => [r.method, r.path, r.status, r.auth]);
    assert.deepEqual(summary, [
      ['POST', '/api/auth/login', 200, false],
      ['POST', '/api/devices', 200, true],
      ['GET', '/api/health', 200, false],
    ]);
    assert.deepEqual(log.requests[0].body, { email: owner.email, password: '***', otp: '' });
    assert.deepEqual(Object.keys(log.requests[0].body), ['email', 'password', 'otp']);
    assert.equal(log.requests[0].content_type, 'application/json');
    assert.equal(log.requests[1].body_ascii, false, 'the test client sent raw UTF-8');
    assert.deepEqual(log.devices.map((d) => [d.id, d.name, d.email, d.online]), [[device.id, 'Café', owner.email, false]]);
    const text = JSON.stringify(log);
    for (const secret of [PASSWORD, 'secret-vault-text', owner.token, device.token]) assert.ok(!text.includes(secret));
  });
});
