// The viewer protocol module against the vectors of an independent implementation.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  Cipher, canonicalJson, command, decode, deriveMaterial, encode, fromHex, handshakeContext, jpegSize,
  openSecret, parseMessage, proof, sealSecret, toHex, vaultKey,
} from '../viewer/protocol.js';
import { fakeJpeg, importKeyPair } from './helpers/fake_host.js';

const VECTORS = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..', 'shared', 'vectors');
const vector = (name) => JSON.parse(readFileSync(join(process.env.VVD_VECTORS ?? VECTORS, name), 'utf8'));
const ascii = (bytes) => Buffer.from(bytes).toString('latin1');

describe('strict Base64', () => {
  const { cases } = vector('base64_strict.json');
  for (const c of cases) {
    test(`${JSON.stringify(c.input)}: ${c.note}`, () => {
      if (c.decoded_hex === 'reject') {
        assert.throws(() => decode(c.input), /Invalid Base64/);
      } else {
        assert.equal(toHex(decode(c.input)), c.decoded_hex);
        assert.equal(encode(fromHex(c.decoded_hex)), c.input);
      }
    });
  }

  test('encodes every length and byte value the way Node does', () => {
    const bytes = Uint8Array.from({ length: 300 }, (_, i) => (i * 7 + 3) & 255);
    for (let n = 0; n <= bytes.length; n += 1) {
      const text = Buffer.from(bytes.subarray(0, n)).toString('base64');
      assert.equal(encode(bytes.subarray(0, n)), text);
      assert.deepEqual(decode(text), bytes.subarray(0, n));
    }
  });
});

describe('handshake context and proofs', () => {
  const hc = vector('handshake_context.json');

  for (const c of hc.cases) {
    test(c.name, async () => {
      const context = handshakeContext(c.session, c.host_public, c.viewer_public);
      assert.equal(ascii(context), c.context_ascii);
      assert.equal(toHex(context), c.context_hex);
      assert.equal(await proof(hc.device_secret, context, 'viewer'), c.proof_viewer);
      assert.equal(await proof(hc.device_secret, context, 'host'), c.proof_host);
      if (c.message2_example_with_escaped_slash) {
        // However message 2 writes the slash, the context is built from the parsed value.
        const parsed = JSON.parse(c.message2_example_with_escaped_slash);
        assert.equal(ascii(handshakeContext(c.session, c.host_public, parsed.public)), c.context_ascii);
      }
    });
  }

  test('raw UTF-8 in the context gives a proof that differs from the canonical one', async () => {
    const wrong = hc.wrong_context_example;
    const right = hc.cases.find((c) => c.name === 'non_ascii_session');
    assert.equal(await proof(hc.device_secret, fromHex(wrong.context_hex), 'viewer'), wrong.proof_viewer);
    assert.notEqual(wrong.proof_viewer, right.proof_viewer);
    assert.notEqual(toHex(handshakeContext(right.session, right.host_public, right.viewer_public)), wrong.context_hex);
  });

  test('proof table, including an empty context', async () => {
    const p = vector('proof.json');
    assert.ok(p.cases.some((c) => c.context_hex === ''));
    for (const c of p.cases) assert.equal(await proof(p.device_secret, fromHex(c.context_hex), c.role), c.proof, c.role);
  });

  test('canonical JSON of values that are not strings', () => {
    assert.equal(canonicalJson([1, 2.5, true, false, null, { a: 'é', b: [] }]), '[1,2.5,true,false,null,{"a":"\\u00e9","b":[]}]');
    assert.throws(() => handshakeContext('s', 'host', undefined), /no public key/);
  });
});

describe('packet cipher', () => {
  const k = vector('cipher_keys.json');
  const p = vector('packets.json');
  const context = fromHex(k.context_hex);
  const shared = fromHex(k.shared_secret_hex);
  const ciphers = async () => ({
    host: await Cipher.create(shared, context, k.device_secret, 'host'),
    viewer: await Cipher.create(shared, context, k.device_secret, 'viewer'),
  });
  const packetsFrom = (sender) => p.packets.filter((x) => x.sender === sender);

  test('ECDH of the fixed keys gives the shared secret from either side', async () => {
    const host = await importKeyPair(k.host_private_scalar_hex, k.host_public);
    const viewer = await importKeyPair(k.viewer_private_scalar_hex, k.viewer_public);
    const derive = async (mine, theirs) =>
      toHex(new Uint8Array(await crypto.subtle.deriveBits({ name: 'ECDH', public: theirs.publicKey }, mine.privateKey, 256)));
    assert.equal(await derive(host, viewer), k.shared_secret_hex);
    assert.equal(await derive(viewer, host), k.shared_secret_hex);
  });

  test('salt and key material', async () => {
    assert.equal(k.hkdf_info_ascii, 'Vivavivodo-v2');
    const { salt, material } = await deriveMaterial(shared, context, k.device_secret);
    assert.equal(toHex(salt), k.hmac_salt_hex);
    assert.equal(toHex(material), k.material_hex);
    assert.equal(toHex(material.subarray(0, 32)), k.role_host.tx_hex);
    assert.equal(toHex(material.subarray(32)), k.role_viewer.tx_hex);
  });

  test('each side seals exactly the vector packets and the other side opens them', async () => {
    const { host, viewer } = await ciphers();
    for (const [sender, receiver, packets] of [[host, viewer, packetsFrom('host')], [viewer, host, packetsFrom('viewer')]]) {
      for (const packet of packets) {
        const sealed = await sender.pack(packet.kind, fromHex(packet.data_hex));
        assert.equal(toHex(sealed), packet.packet_hex);
        assert.equal(sealed.length, packet.length);
        const opened = await receiver.unpack(Buffer.from(packet.packet_hex, 'hex'));
        assert.equal(opened.kind, packet.kind);
        assert.equal(toHex(opened.data), packet.data_hex);
        if (packet.data_text) assert.deepEqual(parseMessage(opened.data), JSON.parse(packet.data_text));
      }
    }
    assert.equal(host.sent, 4n);
    assert.equal(viewer.received, 4n);
  });

  test('packs issued together resolve in counter order', async () => {
    const { host, viewer } = await ciphers();
    const packets = await Promise.all(Array.from({ length: 20 }, (_, i) => host.pack('J', `{"n": ${i}}`)));
    const opened = await Promise.all(packets.map((x) => viewer.unpack(x)));
    assert.deepEqual(opened.map((o) => parseMessage(o.data).n), [...Array(20).keys()]);
  });

  describe('rejections leave the expected counter where it was', () => {
    const [first, second] = packetsFrom('host').map((x) => Buffer.from(x.packet_hex, 'hex'));
    const flipped = Buffer.from(first);
    flipped[20] ^= 1;
    const cases = [
      { name: '28-byte binary message', before: [], bad: Buffer.alloc(28), error: { message: 'Invalid encrypted packet' } },
      { name: 'text message', before: [], bad: first.toString('latin1'), error: { message: 'Invalid encrypted packet' } },
      { name: 'message of 4,194,305 bytes', before: [], bad: Buffer.alloc(4194305), error: { message: 'Invalid encrypted packet' } },
      { name: 'packet 0 delivered twice', before: [first], bad: first, error: { message: 'Replay or out-of-order packet' } },
      { name: 'counter skips ahead', before: [], bad: second, error: { message: 'Replay or out-of-order packet' } },
      { name: 'non-zero byte in the high nonce bytes', before: [], bad: Buffer.concat([Buffer.from([1]), first.subarray(1)]), error: { message: 'Replay or out-of-order packet' } },
      { name: 'one bit changed after the nonce', before: [], bad: flipped, error: { name: 'OperationError' } },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const { viewer } = await ciphers();
        for (const packet of c.before) await viewer.unpack(packet);
        const expected = viewer.received;
        await assert.rejects(viewer.unpack(c.bad), c.error);
        assert.equal(viewer.received, expected);
        // The channel goes on with the packet that was due.
        const due = [first, second][Number(expected)];
        assert.equal((await viewer.unpack(due)).kind, 'J');
      });
    }

    test('a packet sealed with the other direction key fails authentication', async () => {
      const { viewer } = await ciphers();
      const own = await viewer.pack('I', '{}');
      await assert.rejects(viewer.unpack(own), { name: 'OperationError' });
    });
  });

  test('the smallest packet is 29 bytes and carries an empty payload', async () => {
    const { host, viewer } = await ciphers();
    const packet = await host.pack('J');
    assert.equal(packet.length, 29);
    assert.equal(toHex(packet.subarray(0, 12)), '00'.repeat(12));
    assert.deepEqual(await viewer.unpack(packet), { kind: 'J', data: new Uint8Array(0) });
  });

  test('a packet of 4 MiB opens', async () => {
    const { host, viewer } = await ciphers();
    const data = new Uint8Array(4194304 - 29).fill(7);
    const opened = await viewer.unpack(await host.pack('F', data));
    assert.equal(opened.data.length, data.length);
  });
});

describe('vault', () => {
  const v = vector('vault.json');
  for (const c of v.cases) {
    test(`seal and open: ${JSON.stringify(c.password)}`, async () => {
      const key = await vaultKey(c.password, c.salt_text);
      assert.equal(toHex(key), c.vault_key_hex);
      assert.equal(await sealSecret(c.secret, key, fromHex(c.nonce_hex)), c.vault);
      assert.equal(await openSecret(c.vault, key), c.secret);
    });
  }

  test('bad salts fail before any derivation', async () => {
    for (const salt of v.bad_salts) await assert.rejects(vaultKey('password-long-enough', salt.salt_text), /Invalid Base64/);
  });

  test('another password does not open the vault', async () => {
    const c = v.cases[0];
    const key = await vaultKey(`${c.password}x`, c.salt_text);
    await assert.rejects(openSecret(c.vault, key), { name: 'OperationError' });
  });
});

describe('message helpers', () => {
  test('commands are UTF-8 JSON objects', () => {
    assert.equal(Buffer.from(command({ action: 'text', text: 'é😀' })).toString('utf8'), '{"action":"text","text":"é😀"}');
    assert.throws(() => command([1]), /JSON object/);
  });

  test('host messages must be JSON objects', () => {
    assert.deepEqual(parseMessage(Buffer.from('{"type": "cursor", "x": 0.5, "y": 1}')), { type: 'cursor', x: 0.5, y: 1 });
    assert.throws(() => parseMessage(Buffer.from('[1]')), /not a JSON object/);
    assert.throws(() => parseMessage(Buffer.from('{')), SyntaxError);
  });

  test('JPEG size from the SOF marker, after other segments', () => {
    assert.deepEqual(jpegSize(fakeJpeg(1366, 768)), { width: 1366, height: 768 });
    assert.deepEqual(jpegSize(fakeJpeg(3840, 2160, 5000)), { width: 3840, height: 2160 });
    assert.equal(jpegSize(Buffer.from('not a jpeg')), null);
    assert.equal(jpegSize(Buffer.from([0xff, 0xd8, 0xff, 0xd9])), null);
  });
});
