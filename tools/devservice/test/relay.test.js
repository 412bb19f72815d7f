// Pairing a viewer with a device's host, and the relay between them.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { describe, test } from 'node:test';
import { openSocket, refusal } from './helpers/ws_client.js';
import { startTestService } from './helpers/service.js';

async function setUp(t) {
  const s = await startTestService(t);
  const owner = await s.account();
  const device = await s.device(owner);
  const viewerUrl = (id = device.id) => `${s.wsUrl}/api/viewer?device=${encodeURIComponent(id)}`;
  const connectHost = async () => {
    const host = await openSocket(`${s.wsUrl}/api/host`, { token: device.token, ca: s.ca });
    assert.equal((await host.next()).text, '{"type": "online"}');
    return host;
  };
  const connectViewer = (options = {}) => openSocket(viewerUrl(options.device), { token: owner.token, ca: s.ca, ...options });
  // A paired host and viewer, both past the "paired" message.
  const pair = async () => {
    const host = await connectHost();
    const viewer = await connectViewer();
    const v = await viewer.next();
    const h = await host.next();
    return { host, viewer, paired: [v, h] };
  };
  return { s, owner, device, viewerUrl, connectHost, connectViewer, pair };
}

describe('pairing', () => {
  test('host and viewer both get "paired" with the same fresh session', async (t) => {
    const { pair } = await setUp(t);
    const first = await pair();
    const [v, h] = first.paired;
    assert.equal(v.isBinary, false);
    assert.equal(v.text, h.text);
    const { type, session } = JSON.parse(v.text);
    assert.equal(type, 'paired');
    assert.equal(v.text, `{"type": "paired", "session": "${session}"}`);
    assert.ok(session.length >= 16);
    first.viewer.ws.close();
    await first.host.closed;
    const second = await pair();
    assert.notEqual(JSON.parse(second.paired[0].text).session, session);
  });

  test('the token may travel in the query; the log never shows it', async (t) => {
    const { s, owner, viewerUrl, connectHost } = await setUp(t);
    await connectHost();
    const viewer = await openSocket(`${viewerUrl()}&token=${encodeURIComponent(owner.token)}`, { ca: s.ca });
    assert.equal(JSON.parse((await viewer.next()).text).type, 'paired');
    const { body: log } = await s.control('/control/log');
    const entry = log.requests.find((r) => r.path === '/api/viewer');
    assert.deepEqual([entry.status, entry.auth], [101, true]);
    assert.ok(!JSON.stringify(log).includes(owner.token));
  });

  test('refusals', async (t) => {
    const { s, owner, device, viewerUrl, connectHost, connectViewer } = await setUp(t);
    const stranger = await s.account();
    const idle = await s.device(owner, 'Idle computer');
    const check = async (name, status, url, options) => assert.equal(await refusal(url, { ca: s.ca, ...options }), status, name);

    await check('no host connected', 404, viewerUrl(), { token: owner.token });
    await s.control('/control/script', { host: [{ silence: true }] });
    const silent = await openSocket(`${s.wsUrl}/api/host`, { token: device.token, ca: s.ca });
    await check('host connected but silent', 404, viewerUrl(), { token: owner.token });
    silent.ws.close();
    await silent.closed;

    const host = await connectHost();
    await check('no token', 401, viewerUrl(), {});
    await check('unknown token', 401, viewerUrl(), { token: 'nope' });
    await check('device token instead of a login token', 401, viewerUrl(), { token: device.token });
    await check('another account', 404, viewerUrl(), { token: stranger.token });
    await check('unknown device', 404, viewerUrl('dev-unknown'), { token: owner.token });
    await check('device without host', 404, viewerUrl(idle.id), { token: owner.token });
    await check('no device given', 404, `${s.wsUrl}/api/viewer`, { token: owner.token });
    const inUse = async () => (await s.api(`/api/devices/${device.id}`, { token: owner.token })).body.in_use;
    assert.equal(await inUse(), false, 'online and free');
    const viewer = await connectViewer();
    await check('already paired', 409, viewerUrl(), { token: owner.token });
    assert.equal(await inUse(), true, 'the page tells a busy computer from an unreachable one by this');
    assert.deepEqual((await s.api('/api/devices', { token: owner.token })).body.devices.map((d) => [d.name, d.online, d.in_use]),
      [['Test computer', true, true], ['Idle computer', false, false]]);
    viewer.ws.close();
    await host.closed;
    await check('one session per host connection', 404, viewerUrl(), { token: owner.token });
  });
});

describe('relay', () => {
  test('text stays text and binary stays binary, unchanged and in order, both ways', async (t) => {
    const { pair } = await setUp(t);
    const { host, viewer } = await pair();
    const big = randomBytes(4 * 1024 * 1024); // a 4 MiB packet, the largest the cipher allows
    const messages = ['{"type": "hello", "public": "é/\\u00e9"}', Buffer.from([0, 1, 2, 255]), big, '', Buffer.alloc(29)];
    for (const [from, to] of [[host, viewer], [viewer, host]]) {
      for (const m of messages) await from.send(m);
      for (const m of messages) {
        const got = await to.next({ timeoutMs: 10000 });
        if (typeof m === 'string') assert.deepEqual([got.isBinary, got.text], [false, m]);
        else assert.ok(got.isBinary && got.data.equals(m), `binary of ${m.length} bytes`);
      }
    }
  });

  test('host messages before pairing are not delivered to the viewer', async (t) => {
    const { connectHost, connectViewer } = await setUp(t);
    const host = await connectHost();
    await host.send('early');
    const viewer = await connectViewer();
    assert.equal(JSON.parse((await viewer.next()).text).type, 'paired');
    await host.next();
    await viewer.quiet(200);
  });

  test('when the viewer leaves, the host is closed with 1000 and may reconnect', async (t) => {
    const { s, device, pair, connectHost } = await setUp(t);
    for (const leave of [(v) => v.ws.close(4001), (v) => v.ws.terminate()]) {
      const { host, viewer } = await pair();
      leave(viewer);
      assert.equal((await host.closed).code, 1000);
      assert.deepEqual((await s.control('/control/hosts')).body.hosts, []);
    }
    const host = await connectHost();
    assert.deepEqual((await s.control('/control/hosts')).body.hosts, [{ device: device.id, online: true, paired: false, session: null }]);
    host.ws.close();
  });

  test('when the host leaves, the viewer sees the same ending', async (t) => {
    const { pair } = await setUp(t);
    for (const [end, code] of [[(h) => h.ws.close(1000), 1000], [(h) => h.ws.close(4002, 'bye'), 4002], [(h) => h.ws.terminate(), 1006]]) {
      const { host, viewer } = await pair();
      end(host);
      assert.equal((await viewer.closed).code, code);
    }
  });
});
