// Whole sessions through the service: the scripted viewer (library and CLI) against a JS host.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { deadline } from '../viewer/deadline.js';
import { parseMessage } from '../viewer/protocol.js';
import { connectViewer } from '../viewer/scripted_viewer.js';
import { fakeJpeg, hostHandshake } from './helpers/fake_host.js';
import { PASSWORD, startTestService } from './helpers/service.js';
import { testTlsDir } from './helpers/tls.js';
import { openSocket } from './helpers/ws_client.js';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const READY = '{"type": "ready", "photos": true, "photo_paste": true, "platform": "linux", "clipboard": true, "files": true, "quality": true, "flow_control": true, "sharp": true, "version": "2.7.2"}';

// A host that connects, waits to be paired, runs the handshake, says "ready" and answers
// "quality"; with stream set it sends a frame and a cursor report every intervalMs.
async function startHost(s, device, { stream = false, intervalMs = 30, frame = fakeJpeg(1280, 720) } = {}) {
  const socket = await openSocket(`${s.wsUrl}/api/host`, { token: device.token, ca: s.ca });
  assert.equal((await socket.next()).text, '{"type": "online"}');
  const commands = [];
  let tail = Promise.resolve();
  const host = { socket, commands, handshakeError: null, received: [] };
  host.session = (async () => {
    const paired = JSON.parse((await socket.next({ timeoutMs: 30000 })).text);
    const channel = socket.channel();
    const receive = channel.receive;
    channel.receive = async () => {
      const m = await receive();
      host.received.push(m);
      return m;
    };
    let cipher;
    try {
      ({ cipher } = await hostHandshake(channel, { session: paired.session, secret: device.secret }));
    } catch (error) {
      host.handshakeError = error;
      socket.ws.close(1000);
      return null;
    }
    host.sendPacket = (kind, data) => {
      const packing = cipher.pack(kind, data);
      tail = tail.then(() => packing).then((p) => socket.send(p));
      return tail;
    };
    host.cipher = cipher;
    socket.ws.removeAllListeners('message');
    socket.ws.on('message', async (data, isBinary) => {
      try {
        const { kind, data: payload } = await cipher.unpack(isBinary ? data : data.toString());
        const command = kind === 'I' ? { kind, ...parseMessage(payload) } : { kind, data: Buffer.from(payload) };
        commands.push(command);
        if (command.action === 'quality') host.sendPacket('J', `{"type": "quality_settings", "mode": "${command.mode}"}`);
      } catch (error) {
        commands.push({ error: error.message });
      }
    });
    await host.sendPacket('J', READY);
    if (stream) {
      const timer = setInterval(() => {
        host.sendPacket('F', frame).catch(() => {});
        host.sendPacket('J', '{"type": "cursor", "x": 0.25, "y": 0.5}').catch(() => {});
      }, intervalMs);
      socket.closed.then(() => clearInterval(timer));
    }
    return cipher;
  })();
  return host;
}

async function waitFor(predicate, timeoutMs = deadline(5000)) {
  for (const start = Date.now(); !predicate(); await sleep(10)) {
    if (Date.now() - start > timeoutMs) throw new Error('condition not reached in time');
  }
}

async function setUp(t) {
  const s = await startTestService(t);
  const owner = await s.account();
  const device = await s.device(owner);
  const viewerOptions = { url: s.service.url, ca: s.ca, email: owner.email, password: PASSWORD, deviceId: device.id };
  return { s, owner, device, viewerOptions };
}

describe('scripted viewer with a JS host', () => {
  test('opens the vault, pairs, handshakes and exchanges messages, frames and commands', async (t) => {
    const { s, device, viewerOptions } = await setUp(t);
    const host = await startHost(s, device);
    const viewer = await connectViewer(viewerOptions); // no secret given: read from the vault
    await host.session;
    assert.deepEqual(await viewer.nextMessage({ type: 'ready' }), JSON.parse(READY));

    await viewer.send({ action: 'quality', mode: 'data' });
    assert.deepEqual(await viewer.nextMessage(), { type: 'quality_settings', mode: 'data' });
    assert.deepEqual(host.commands, [{ kind: 'I', action: 'quality', mode: 'data' }]);

    const jpeg = fakeJpeg(1366, 768, 1000);
    await host.sendPacket('F', jpeg);
    const frame = await viewer.nextFrame();
    assert.deepEqual([frame.width, frame.height], [1366, 768]);
    assert.ok(frame.jpeg.equals(jpeg));
    assert.deepEqual([viewer.stats.frames, viewer.stats.frameBytes, viewer.stats.messages], [1, jpeg.length, { ready: 1, quality_settings: 1 }]);

    await viewer.sendPacket('F', Buffer.from('viewer frame'));
    await viewer.sendRaw('{"raw": true}');
    await waitFor(() => host.commands.length === 3);
    assert.deepEqual(host.commands.slice(1), [{ kind: 'F', data: Buffer.from('viewer frame') }, { error: 'Invalid encrypted packet' }]);
    await viewer.close();
    assert.equal((await host.socket.closed).code, 1000);
  });

  test('nextMessage skips other types and fails on the host\'s "error"', async (t) => {
    const { s, device, viewerOptions } = await setUp(t);
    const host = await startHost(s, device);
    const viewer = await connectViewer({ ...viewerOptions, secret: device.secret });
    await host.session;
    for (const m of ['{"type": "cursor", "x": 0, "y": 0}', '{"type": "cursor", "x": 1, "y": 1}', '{"type": "file_list", "id": 1, "entries": []}']) {
      await host.sendPacket('J', m);
    }
    assert.equal((await viewer.nextMessage({ type: 'file_list' })).id, 1);
    await host.sendPacket('J', '{"type": "error", "message": "Unknown quality mode"}');
    // Generous waits that end as soon as the packet is in: a loaded machine must not turn them into a time-out.
    await assert.rejects(viewer.nextMessage({ type: 'cursor', timeoutMs: 10_000 }), /Host ended the session: Unknown quality mode/);
    assert.deepEqual(await viewer.nextMessage({ type: 'error' }), { type: 'error', message: 'Unknown quality mode' });
    await assert.rejects(viewer.nextMessage({ timeoutMs: 100 }), /Timed out/);
    host.socket.ws.close(1000);
    await assert.rejects(viewer.nextFrame(), /Connection closed \(code 1000\); host error: Unknown quality mode/);
  });

  test('acknowledges frames when asked', async (t) => {
    const { s, device, viewerOptions } = await setUp(t);
    const host = await startHost(s, device);
    const viewer = await connectViewer({ ...viewerOptions, secret: device.secret });
    await host.session;
    viewer.autoAck = true;
    for (let i = 0; i < 3; i += 1) {
      await host.sendPacket('F', fakeJpeg(10, 10));
      await viewer.nextFrame();
    }
    await viewer.send({ action: 'release' });
    await waitFor(() => host.commands.length === 4);
    assert.deepEqual(host.commands.map((c) => c.action), ['frame_ack', 'frame_ack', 'frame_ack', 'release']);
  });

  test('a packet that does not open ends the session with a protocol-error close', async (t) => {
    const { s, device, viewerOptions } = await setUp(t);
    const host = await startHost(s, device);
    const viewer = await connectViewer({ ...viewerOptions, secret: device.secret });
    await host.session;
    await viewer.nextMessage({ type: 'ready' });
    await host.socket.send(Buffer.alloc(28));
    await assert.rejects(viewer.nextMessage({ timeoutMs: 10_000 }), /Invalid encrypted packet/);
    assert.equal(viewer.failure.message, 'Invalid encrypted packet');
    assert.equal((await host.socket.closed).code, 1000, 'the service closes the host normally');
  });

  const hooks = [
    { name: 'binary message 2', message2: (m) => Buffer.from(JSON.stringify({ public: m.public, proof: m.proof })), error: /Invalid authentication/ },
    { name: 'upper-case proof', message2: (m) => JSON.stringify({ public: m.public, proof: m.proof.toUpperCase() }), error: /Authentication rejected/ },
    { name: 'oversized message 2', message2: (m) => JSON.stringify({ public: m.public, proof: m.proof, pad: 'x'.repeat(4096) }), error: /Invalid authentication/ },
  ];
  for (const hook of hooks) {
    test(`handshake hook through the service: ${hook.name}`, async (t) => {
      const { s, device, viewerOptions } = await setUp(t);
      const host = await startHost(s, device);
      await assert.rejects(connectViewer({ ...viewerOptions, secret: device.secret, handshake: { message2: hook.message2 } }), /Connection closed/);
      await host.session;
      assert.match(host.handshakeError.message, hook.error);
    });
  }

  test('compressed viewer key through the service', async (t) => {
    const { s, device, viewerOptions } = await setUp(t);
    const host = await startHost(s, device);
    const viewer = await connectViewer({ ...viewerOptions, secret: device.secret, handshake: { keyFormat: 'compressed' } });
    await host.session;
    assert.equal(JSON.parse(host.received[0].text).public.length, 44);
    assert.equal((await viewer.nextMessage()).type, 'ready');
  });

  test('handshake: false stops after "paired"; refusals carry the HTTP status', async (t) => {
    const { s, device, viewerOptions } = await setUp(t);
    await assert.rejects(connectViewer(viewerOptions), { status: 404 });
    await assert.rejects(connectViewer({ ...viewerOptions, password: 'wrong password!' }), { status: 401 });
    const host = await startHost(s, device);
    const viewer = await connectViewer({ ...viewerOptions, handshake: false });
    assert.equal(typeof viewer.session, 'string');
    assert.equal(JSON.parse((await viewer.receiveRaw()).text).type, 'hello');
    viewer.close();
    await host.session;
  });

  test('picks the account\'s online device when none is named', async (t) => {
    const { s, owner, device, viewerOptions } = await setUp(t);
    await s.device(owner, 'Offline one');
    const host = await startHost(s, device);
    const viewer = await connectViewer({ ...viewerOptions, deviceId: undefined, secret: device.secret });
    assert.equal(viewer.deviceId, device.id);
    await host.session;
  });
});

describe('command lines', () => {
  test('scripted viewer streams, acknowledges and prints a JSON summary', async (t) => {
    const { s, owner, device } = await setUp(t);
    const host = await startHost(s, device, { stream: true });
    const child = spawn(process.execPath, [join(ROOT, 'viewer', 'scripted_viewer.js'), '--url', s.service.url,
      '--ca', join(testTlsDir(), 'ca.pem'), '--email', owner.email, '--password', PASSWORD, '--device', device.id,
      '--mode', 'balanced', '--flow-control', '--seconds', '1', '--json'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    const [code] = await once(child, 'exit');
    assert.equal(code, 0, err);
    const summary = JSON.parse(out);
    assert.equal(out.trim().split('\n').length, 1);
    // How many frames fit into the second depends on the machine; more than one shows the stream goes on.
    assert.ok(summary.frames >= 2, `frames: ${summary.frames}`);
    assert.ok(summary.seconds >= 1 && summary.fps > 0);
    assert.equal(summary.mean_frame_bytes, fakeJpeg(1280, 720).length);
    assert.deepEqual([summary.width, summary.height, summary.mode, summary.flow_control], [1280, 720, 'balanced', true]);
    assert.equal(summary.messages.ready, 1);
    assert.equal(summary.messages.quality_settings, 1);
    assert.ok(summary.messages.cursor >= 2);
    // The viewer's last acknowledgements may still be on their way, or being opened, when it exits.
    const acks = () => host.commands.filter((c) => c.action === 'frame_ack').length;
    await waitFor(() => acks() >= summary.frames);
    const actions = host.commands.map((c) => c.action);
    assert.deepEqual(actions.slice(0, 2), ['quality', 'stream']);
    assert.equal(host.commands[1].flow_control, true);
    assert.equal((await host.socket.closed).code, 1000);
  });

  test('service prints its address and stops on SIGTERM', async () => {
    const child = spawn(process.execPath, [join(ROOT, 'server.js'), '--port', '0', '--control-port', '0', '--state', testTlsDir(), '--quiet'],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    const [line] = await once(child.stdout, 'data');
    const match = /on (https:\/\/127\.0\.0\.1:\d+) \(control (http:\/\/127\.0\.0\.1:\d+)\); demo account demo@vivavivodo\.test \/ demo-password-2026/.exec(line.toString());
    assert.ok(match, line.toString());
    const health = await fetch(`${match[2]}/control/hosts`).then((r) => r.json());
    assert.deepEqual(health, { hosts: [] });
    child.kill('SIGTERM');
    assert.deepEqual(await once(child, 'exit'), [0, null]);
  });
});
