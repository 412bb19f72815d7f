// The host endpoint: who may connect, what the service says first, and every scripted step.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openSocket, refusal } from './helpers/ws_client.js';
import { startTestService } from './helpers/service.js';

async function withDevice(t) {
  const s = await startTestService(t);
  const owner = await s.account();
  const device = await s.device(owner);
  const hostUrl = `${s.wsUrl}/api/host`;
  const connect = (token = device.token) => openSocket(hostUrl, { token, ca: s.ca });
  return { s, owner, device, hostUrl, connect };
}

describe('host endpoint', () => {
  test('accepts a device token and says "online" as text first', async (t) => {
    const { connect } = await withDevice(t);
    const host = await connect();
    const first = await host.next();
    assert.deepEqual([first.isBinary, first.text], [false, '{"type": "online"}']);
    await host.quiet(200);
    host.ws.close();
  });

  test('refuses missing and unknown tokens with 401 and a second host with 409', async (t) => {
    const { s, device, hostUrl, connect } = await withDevice(t);
    assert.equal(await refusal(hostUrl, { ca: s.ca }), 401);
    assert.equal(await refusal(hostUrl, { ca: s.ca, token: 'not-a-device-token' }), 401);
    const host = await connect();
    assert.equal(await refusal(hostUrl, { ca: s.ca, token: device.token }), 409);
    host.ws.close();
    await host.closed;
    const again = await connect();
    assert.equal((await again.next()).text, '{"type": "online"}');
    again.ws.close();
    const { body: log } = await s.control('/control/log');
    assert.deepEqual(log.host_connections.map((c) => [c.device, c.status]),
      [[null, 401], [null, 401], [device.id, 101], [device.id, 409], [device.id, 101]]);
    assert.deepEqual(log.requests.filter((r) => r.path === '/api/host').map((r) => [r.status, r.auth]),
      [[401, false], [401, true], [101, true], [409, true], [101, true]]);
  });

  test('revoking the device closes its host connection and its token stops working', async (t) => {
    const { s, owner, device, hostUrl, connect } = await withDevice(t);
    const host = await connect();
    await host.next();
    assert.deepEqual((await s.control('/control/hosts')).body.hosts.map((h) => h.device), [device.id]);
    await s.api(`/api/devices/${device.id}`, { method: 'DELETE', token: owner.token });
    assert.equal((await host.closed).code, 1000);
    assert.equal(await refusal(hostUrl, { ca: s.ca, token: device.token }), 401);
    assert.deepEqual((await s.control('/control/hosts')).body.hosts, []);
  });
});

describe('scripted host steps', () => {
  const ONLINE = '{"type": "online"}';
  // expect: the messages the host sees (text, or { binary: length }), then how it ends.
  const cases = [
    { name: 'refuse 409', step: { refuse: 409 }, status: 409 },
    { name: 'refuse 503', step: { refuse: 503 }, status: 503 },
    { name: 'silence', step: { silence: true }, messages: [], end: 'open' },
    { name: 'first', step: { first: '{"type": "welcome"}' }, messages: ['{"type": "welcome"}'], end: 'open' },
    { name: 'second', step: { second: '{"type": "hello"}' }, messages: [ONLINE, '{"type": "hello"}'], end: 'open' },
    { name: 'first and second', step: { first: 'not json', second: '' }, messages: ['not json', ''], end: 'open' },
    { name: 'close after', step: { close_after_ms: 50 }, messages: [ONLINE], end: 1000 },
    { name: 'abrupt close after', step: { close_after_ms: 50, abrupt: true }, messages: [ONLINE], end: 1006 },
    { name: 'silent then abrupt', step: { silence: true, close_after_ms: 50, abrupt: true }, messages: [], end: 1006 },
    { name: 'oversized', step: { oversized: 65537 }, messages: [ONLINE, { binary: 65537 }], end: 'open' },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const { s, device, hostUrl, connect } = await withDevice(t);
      await s.control('/control/script', { host: [c.step] });
      if (c.status) {
        assert.equal(await refusal(hostUrl, { ca: s.ca, token: device.token }), c.status);
      } else {
        const host = await connect();
        for (const expected of c.messages) {
          const m = await host.next();
          assert.deepEqual(m.isBinary ? { binary: m.data.length } : m.text, expected);
        }
        if (c.end === 'open') {
          await host.quiet(200);
          host.ws.close();
        } else {
          assert.equal((await host.closed).code, c.end);
        }
        await host.closed;
      }
      // The step is used up: the next attempt is served normally.
      const next = await connect();
      assert.equal((await next.next()).text, ONLINE);
      next.ws.close();
    });
  }

  test('steps apply to consecutive attempts in order', async (t) => {
    const { s, device, hostUrl, connect } = await withDevice(t);
    await s.control('/control/script', { host: [{ refuse: 500 }, { refuse: 409 }, { first: '{"type": "x"}' }] });
    assert.equal(await refusal(hostUrl, { ca: s.ca, token: device.token }), 500);
    assert.equal(await refusal(hostUrl, { ca: s.ca, token: device.token }), 409);
    const host = await connect();
    assert.equal((await host.next()).text, '{"type": "x"}');
    host.ws.close();
    assert.deepEqual((await s.control('/control/log')).body.host_connections.map((c) => c.status), [500, 409, 101]);
  });
});
