// The host's side of the handshake, written from the protocol rules, so the viewer module is
// exercised end to end without the C++ host.
import { Cipher, decode, encode, handshakeContext, proof } from '../../viewer/protocol.js';

const subtle = globalThis.crypto.subtle;

// channel: { send, receive } as in viewerHandshake. Returns the host's Cipher and what it saw.
export async function hostHandshake(channel, { session, secret, keyPair }) {
  const keys = keyPair ?? (await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']));
  const hostPublic = encode(new Uint8Array(await subtle.exportKey('raw', keys.publicKey)));
  await channel.send(`{"type": "hello", "public": ${JSON.stringify(hostPublic)}}`);
  const reply = await channel.receive();
  if (reply.text === undefined || reply.text.length > 4096) throw new Error('Invalid authentication');
  const message2 = JSON.parse(reply.text);
  const context = handshakeContext(session, hostPublic, message2.public);
  if ((message2.proof ?? '') !== (await proof(secret, context, 'viewer'))) throw new Error('Authentication rejected');
  const viewerKey = await subtle.importKey('raw', decode(message2.public), { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const shared = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: viewerKey }, keys.privateKey, 256));
  const cipher = await Cipher.create(shared, context, secret, 'host');
  await channel.send(`{"type": "authenticated", "proof": "${await proof(secret, context, 'host')}"}`);
  return { cipher, context, hostPublic, message2 };
}

// Two connected in-memory channels.
export function channelPair() {
  const make = () => ({ items: [], waiters: [] });
  const a = make();
  const b = make();
  const side = (mine, theirs) => ({
    send: async (data) => {
      const item = typeof data === 'string' ? { text: data } : { binary: data };
      const waiter = theirs.waiters.shift();
      if (waiter) waiter(item);
      else theirs.items.push(item);
    },
    receive: () => (mine.items.length ? Promise.resolve(mine.items.shift()) : new Promise((r) => mine.waiters.push(r))),
  });
  return [side(a, b), side(b, a)];
}

// A minimal JPEG header (SOI, SOF0 with the size, EOI): enough for size parsing, not for decoding.
export function fakeJpeg(width, height, padding = 0) {
  const sof = [0xff, 0xc0, 0x00, 0x11, 0x08, height >> 8, height & 255, width >> 8, width & 255, 0x03,
    0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01];
  const app = padding ? [0xff, 0xe1, ...[(padding + 2) >> 8, (padding + 2) & 255], ...new Array(padding).fill(0x55)] : [];
  return Buffer.from([0xff, 0xd8, ...app, ...sof, 0xff, 0xd9]);
}

// A P-256 key pair from a fixed private scalar and its public point (WebCrypto has no raw scalar import).
export async function importKeyPair(scalarHex, publicText) {
  const point = decode(publicText);
  const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
  const jwk = { kty: 'EC', crv: 'P-256', x: b64url(point.subarray(1, 33)), y: b64url(point.subarray(33, 65)) };
  const privateKey = await subtle.importKey('jwk', { ...jwk, d: b64url(Buffer.from(scalarHex, 'hex')) },
    { name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  const publicKey = await subtle.importKey('jwk', jwk, { name: 'ECDH', namedCurve: 'P-256' }, true, []);
  return { privateKey, publicKey };
}
