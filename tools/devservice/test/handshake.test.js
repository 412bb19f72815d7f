// The viewer handshake against a JS host side, in memory.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { decode, encode, parseMessage, toHex, viewerHandshake } from '../viewer/protocol.js';
import { channelPair, hostHandshake, importKeyPair } from './helpers/fake_host.js';

const VECTORS = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..', 'shared', 'vectors');
const vector = (name) => JSON.parse(readFileSync(join(process.env.VVD_VECTORS ?? VECTORS, name), 'utf8'));
const SECRET = 'NDy-sYscCogBD-9ldehqmaOARjeDFhxvTqSs_tmrwII';

async function handshakeBoth({ session = 'sess-1', viewerOptions = {}, hostOptions = {} } = {}) {
  const [viewerSide, hostSide] = channelPair();
  const [viewer, host] = await Promise.all([
    viewerHandshake(viewerSide, { session, secret: SECRET, ...viewerOptions }),
    hostHandshake(hostSide, { session, secret: SECRET, ...hostOptions }),
  ]);
  return { viewer, host: host.cipher, seen: host };
}

async function assertInteroperate(viewer, host) {
  for (let i = 0; i < 3; i += 1) {
    const fromHost = await viewer.unpack(await host.pack('J', `{"type": "n", "n": ${i}}`));
    assert.deepEqual([fromHost.kind, parseMessage(fromHost.data).n], ['J', i]);
    const fromViewer = await host.unpack(await viewer.pack('I', `{"action": "n", "n": ${i}}`));
    assert.deepEqual([fromViewer.kind, parseMessage(fromViewer.data).n], ['I', i]);
  }
}

describe('viewer handshake with a host', () => {
  test('fixed keys reproduce the vector proof and the vector packet keys', async () => {
    const hc = vector('handshake_context.json');
    const plain = hc.cases.find((c) => c.name === 'plain');
    const packets = vector('packets.json');
    const { viewer, host, seen } = await handshakeBoth({
      session: plain.session,
      viewerOptions: { keyPair: await importKeyPair(hc.keys.viewer_private_scalar_hex, hc.keys.viewer_public) },
      hostOptions: { keyPair: await importKeyPair(hc.keys.host_private_scalar_hex, hc.keys.host_public) },
    });
    assert.deepEqual(seen.message2, { public: plain.viewer_public, proof: plain.proof_viewer });
    const ready = packets.packets[0];
    assert.equal(toHex(await host.pack('J', Buffer.from(ready.data_hex, 'hex'))), ready.packet_hex);
    const opened = await viewer.unpack(Buffer.from(ready.packet_hex, 'hex'));
    assert.equal(toHex(opened.data), ready.data_hex);
  });

  const sessions = [
    { name: 'plain session', session: 'sess-42' },
    { name: 'non-ASCII session', session: 'café-セッション-😀' },
    { name: 'session with escapes', session: 'q"b\\s\b\f\n\r\t\u0001\u007f/end' },
    { name: 'numeric session', session: 12345 },
  ];
  for (const { name, session } of sessions) {
    test(`${name}: both directions carry packets`, async () => {
      const { viewer, host } = await handshakeBoth({ session });
      await assertInteroperate(viewer, host);
    });
  }

  test('a compressed viewer key is 33 bytes and still agrees on the keys', async () => {
    const { viewer, host, seen } = await handshakeBoth({ viewerOptions: { keyFormat: 'compressed' } });
    assert.equal(decode(seen.message2.public).length, 33);
    await assertInteroperate(viewer, host);
  });

  test('two handshakes use different keys', async () => {
    const a = await handshakeBoth();
    const b = await handshakeBoth();
    assert.notEqual(a.seen.hostPublic, b.seen.hostPublic);
    assert.notEqual(a.seen.message2.public, b.seen.message2.public);
    await assert.rejects(b.viewer.unpack(await a.host.pack('J', '{}')), { name: 'OperationError' });
  });

  const hooks = [
    {
      name: 'upper-case proof as text',
      make: (m) => JSON.stringify({ ...m, context: undefined, proof: m.proof.toUpperCase() }),
      check: (received) => assert.match(JSON.parse(received.text).proof, /^[0-9A-F]{64}$/),
    },
    {
      name: 'correct message as binary',
      make: (m) => Buffer.from(JSON.stringify({ public: m.public, proof: m.proof })),
      check: (received) => assert.match(JSON.parse(Buffer.from(received.binary).toString()).proof, /^[0-9a-f]{64}$/),
    },
  ];
  for (const hook of hooks) {
    test(`the message-2 hook sends what it returns: ${hook.name}`, async () => {
      const [viewerSide, hostSide] = channelPair();
      const running = viewerHandshake(viewerSide, { session: 's', secret: SECRET, message2: hook.make });
      await hostSide.send(`{"type": "hello", "public": "${encode(new Uint8Array(65))}"}`);
      hook.check(await hostSide.receive());
      await hostSide.send('{"type": "authenticated", "proof": "0"}');
      await assert.rejects(running, /wrong proof/);
    });
  }
});

describe('viewer refuses a host that does not follow the protocol', () => {
  const hello = async () => {
    const kp = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    return `{"type": "hello", "public": "${encode(new Uint8Array(await crypto.subtle.exportKey('raw', kp.publicKey)))}"}`;
  };
  const cases = [
    { name: 'first message is binary', script: async () => [{ binary: Buffer.from('{"type": "hello"}') }], error: /"hello" message as text/ },
    { name: 'first message of another type', script: async () => [{ text: '{"type": "online"}' }], error: /Expected the "hello" message/ },
    { name: 'hello without a key', script: async () => [{ text: '{"type": "hello"}' }], error: /no public key/ },
    { name: 'wrong host proof', script: async () => [{ text: await hello() }, { text: `{"type": "authenticated", "proof": "${'0'.repeat(64)}"}` }], error: /Host authentication failed/ },
    { name: 'no authenticated message', script: async () => [{ text: await hello() }, { text: '{"type": "ready"}' }], error: /"authenticated" message/ },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const [viewerSide, hostSide] = channelPair();
      const running = viewerHandshake(viewerSide, { session: 's', secret: SECRET });
      const [first, second] = await c.script();
      await hostSide.send(first.text ?? first.binary);
      if (second) {
        await hostSide.receive();
        await hostSide.send(second.text);
      }
      await assert.rejects(running, c.error);
    });
  }
});
