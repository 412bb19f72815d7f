// Viewer side of the session protocol: strict Base64, handshake context and proofs,
// the packet cipher, the handshake and the device-secret vault.
// WebCrypto and standard globals only, so the same file runs in Node 20 and in browsers.

const subtle = globalThis.crypto.subtle;
const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder('utf-8', { fatal: true });

export const VERSION = 'Vivavivodo-v2';
export const VAULT_TAG = 'Vivavivodo-vault-v2';
export const VAULT_ITERATIONS = 600000;
export const MIN_PACKET = 29;
export const MAX_PACKET = 4194304;
const PROTOCOL_TAG = utf8.encode(VERSION);
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const ALPHABET_INDEX = new Map([...ALPHABET].map((c, i) => [c, i]));

// Standard Base64 with padding.
export function encode(bytes) {
  const b = asBytes(bytes);
  let out = '';
  for (let i = 0; i < b.length; i += 3) {
    const n = (b[i] << 16) | ((b[i + 1] ?? 0) << 8) | (b[i + 2] ?? 0);
    out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63];
    out += i + 1 < b.length ? ALPHABET[(n >> 6) & 63] : '=';
    out += i + 2 < b.length ? ALPHABET[n & 63] : '=';
  }
  return out;
}

// Strict decoding: no white space, no URL-safe letters, padding only as the last one or two characters.
export function decode(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0) throw new Error('Invalid Base64');
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - padding);
  let o = 0;
  for (let i = 0; i < text.length; i += 4) {
    let n = 0;
    for (let j = 0; j < 4; j++) {
      const c = text[i + j];
      const isPad = c === '=' && i + 4 === text.length && j >= 4 - padding;
      const v = isPad ? 0 : ALPHABET_INDEX.get(c);
      if (v === undefined) throw new Error('Invalid Base64');
      n = (n << 6) | v;
    }
    out[o++] = n >> 16;
    if (o < out.length) out[o++] = (n >> 8) & 255;
    if (o < out.length) out[o++] = n & 255;
  }
  return out;
}

function quote(s) {
  let out = '"';
  // Iterating UTF-16 code units writes characters above U+FFFF as their surrogate pair.
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    const ch = s[i];
    if (ch === '"' || ch === '\\') out += '\\' + ch;
    else if (c >= 0x20 && c <= 0x7e) out += ch;
    else if (SHORT_ESCAPES[ch]) out += SHORT_ESCAPES[ch];
    else out += '\\u' + c.toString(16).padStart(4, '0');
  }
  return out + '"';
}
const SHORT_ESCAPES = { '\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t' };

// Compact, pure-ASCII JSON: the one form both sides must produce byte for byte.
export function canonicalJson(value) {
  if (typeof value === 'string') return quote(value);
  if (Array.isArray(value)) return '[' + value.map(canonicalJson).join(',') + ']';
  if (value !== null && typeof value === 'object') {
    return '{' + Object.entries(value).map(([k, v]) => quote(k) + ':' + canonicalJson(v)).join(',') + '}';
  }
  const text = JSON.stringify(value);
  if (text === undefined) throw new Error('Value cannot be written as JSON');
  return text;
}

export function handshakeContext(session, hostPublicText, viewerPublicText) {
  if (viewerPublicText === undefined) throw new Error('Message 2 has no public key');
  return utf8.encode(canonicalJson([VERSION, session, hostPublicText, viewerPublicText]));
}

async function hmac(keyBytes, data) {
  const key = await subtle.importKey('raw', keyBytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle.sign('HMAC', key, data));
}

export function toHex(bytes) {
  return Array.from(asBytes(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}

export function fromHex(hex) {
  if (hex.length % 2 !== 0 || /[^0-9a-fA-F]/.test(hex)) throw new Error('Invalid hex');
  return Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16));
}

export async function proof(secret, contextBytes, role) {
  return toHex(await hmac(utf8.encode(secret), concat(asBytes(contextBytes), utf8.encode(role))));
}

// The 64 bytes shared by both roles; first half host to viewer, second half viewer to host.
export async function deriveMaterial(sharedBytes, contextBytes, secret) {
  const salt = await hmac(utf8.encode(secret), asBytes(contextBytes));
  const ikm = await subtle.importKey('raw', asBytes(sharedBytes), 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info: PROTOCOL_TAG }, ikm, 512);
  return { salt, material: new Uint8Array(bits) };
}

export class Cipher {
  #tx;
  #rx;
  #sent = 0n;
  #received = 0n;
  #packTail = Promise.resolve();
  #unpackTail = Promise.resolve();

  constructor(tx, rx) {
    this.#tx = tx;
    this.#rx = rx;
  }

  // role "host" seals with the first half; any other role is the viewer's side.
  static async create(sharedBytes, contextBytes, secret, role) {
    const { material } = await deriveMaterial(sharedBytes, contextBytes, secret);
    const first = material.slice(0, 32);
    const second = material.slice(32);
    const [tx, rx] = role === 'host' ? [first, second] : [second, first];
    const importKey = (raw, use) => subtle.importKey('raw', raw, 'AES-GCM', false, [use]);
    return new Cipher(await importKey(tx, 'encrypt'), await importKey(rx, 'decrypt'));
  }

  get sent() {
    return this.#sent;
  }

  get received() {
    return this.#received;
  }

  // The counter is taken synchronously and results resolve in call order, so callers
  // that send in the order of the resolved promises keep the counters in sequence.
  pack(kind, data = new Uint8Array(0)) {
    const nonce = counterNonce(this.#sent);
    this.#sent += 1n;
    const body = typeof data === 'string' ? utf8.encode(data) : asBytes(data);
    const plain = new Uint8Array(1 + body.length);
    plain[0] = typeof kind === 'string' ? kind.charCodeAt(0) : kind;
    plain.set(body, 1);
    const sealing = subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: PROTOCOL_TAG }, this.#tx, plain);
    const result = this.#packTail.then(() => sealing).then((sealed) => concat(nonce, new Uint8Array(sealed)));
    this.#packTail = result.catch(() => {});
    return result;
  }

  // Accepts a WebSocket message as delivered: a text message (string) always fails.
  // Calls are opened one after another so the counter check sees every earlier packet.
  unpack(message) {
    const result = this.#unpackTail.then(() => this.#open(message));
    this.#unpackTail = result.catch(() => {});
    return result;
  }

  async #open(message) {
    const bytes = typeof message === 'string' ? null : asBytes(message);
    if (!bytes || bytes.length < MIN_PACKET || bytes.length > MAX_PACKET) throw new Error('Invalid encrypted packet');
    let counter = 0n;
    for (let i = 0; i < 12; i++) counter = (counter << 8n) | BigInt(bytes[i]);
    if (counter !== this.#received) throw new Error('Replay or out-of-order packet');
    const plain = new Uint8Array(
      await subtle.decrypt(
        { name: 'AES-GCM', iv: bytes.subarray(0, 12), additionalData: PROTOCOL_TAG },
        this.#rx,
        bytes.subarray(12),
      ),
    );
    this.#received += 1n;
    return { kind: String.fromCharCode(plain[0]), data: plain.subarray(1) };
  }
}

function counterNonce(counter) {
  const nonce = new Uint8Array(12);
  for (let i = 11, n = counter; i >= 0; i--, n >>= 8n) nonce[i] = Number(n & 255n);
  return nonce;
}

export function compressPoint(raw) {
  const point = asBytes(raw);
  if (point.length !== 65 || point[0] !== 4) throw new Error('Not an uncompressed P-256 point');
  return concat(Uint8Array.of(2 + (point[64] & 1)), point.subarray(1, 33));
}

// channel: { send(textOrBytes), receive() -> Promise<{text} | {binary}> }.
// options.message2 replaces message 2 with whatever it returns (text or bytes), for tests of a
// host's refusals; options.keyPair fixes the ephemeral key; options.keyFormat 'compressed'.
export async function viewerHandshake(channel, { session, secret, keyPair, keyFormat, message2 } = {}) {
  const hello = parseHandshakeMessage(await channel.receive(), 'hello');
  if (typeof hello.public !== 'string') throw new Error('The hello message has no public key');
  const keys = keyPair ?? (await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']));
  const raw = new Uint8Array(await subtle.exportKey('raw', keys.publicKey));
  const viewerPublic = encode(keyFormat === 'compressed' ? compressPoint(raw) : raw);
  const context = handshakeContext(session, hello.public, viewerPublic);
  const viewerProof = await proof(secret, context, 'viewer');
  const message = message2
    ? await message2({ public: viewerPublic, proof: viewerProof, context })
    : JSON.stringify({ public: viewerPublic, proof: viewerProof });
  await channel.send(message);

  const answer = parseHandshakeMessage(await channel.receive(), 'authenticated');
  if (answer.proof !== (await proof(secret, context, 'host'))) {
    throw new Error('Host authentication failed: wrong proof');
  }
  const hostKey = await subtle.importKey('raw', decode(hello.public), { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const shared = await subtle.deriveBits({ name: 'ECDH', public: hostKey }, keys.privateKey, 256);
  return Cipher.create(new Uint8Array(shared), context, secret, 'viewer');
}

function parseHandshakeMessage(message, type) {
  if (typeof message?.text !== 'string') throw new Error(`Expected the "${type}" message as text`);
  const value = JSON.parse(message.text);
  if (value === null || typeof value !== 'object' || value.type !== type) {
    throw new Error(`Expected the "${type}" message, got: ${message.text.slice(0, 200)}`);
  }
  return value;
}

// A viewer command: the UTF-8 JSON text of one object, the payload of an "I" packet.
export function command(action) {
  if (action === null || typeof action !== 'object' || Array.isArray(action)) throw new Error('A command is a JSON object');
  return utf8.encode(JSON.stringify(action));
}

// A host message: the payload of a "J" packet.
export function parseMessage(data) {
  const value = JSON.parse(fromUtf8.decode(asBytes(data)));
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error('Host message is not a JSON object');
  return value;
}

// Width and height from the first SOF marker, or null when the bytes hold none.
export function jpegSize(data) {
  const b = asBytes(data);
  if (b[0] !== 0xff || b[1] !== 0xd8) return null;
  let i = 2;
  while (i + 3 < b.length) {
    if (b[i] !== 0xff) return null;
    const marker = b[i + 1];
    if (marker === 0xff) {
      i += 1;
      continue;
    }
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      i += 2;
      continue;
    }
    const length = (b[i + 2] << 8) | b[i + 3];
    const isSof = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (isSof && i + 8 < b.length) return { height: (b[i + 5] << 8) | b[i + 6], width: (b[i + 7] << 8) | b[i + 8] };
    if (marker === 0xd9 || marker === 0xda) return null;
    i += 2 + length;
  }
  return null;
}

// The device-secret vault: PBKDF2 key from the account password, AES-256-GCM seal.
export async function vaultKey(password, saltText) {
  const salt = decode(saltText);
  const key = await subtle.importKey('raw', utf8.encode(password), 'PBKDF2', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: VAULT_ITERATIONS }, key, 256);
  return new Uint8Array(bits);
}

export async function sealSecret(secret, keyBytes, nonce = globalThis.crypto.getRandomValues(new Uint8Array(12))) {
  const key = await subtle.importKey('raw', asBytes(keyBytes), 'AES-GCM', false, ['encrypt']);
  const sealed = await subtle.encrypt(
    { name: 'AES-GCM', iv: nonce, additionalData: utf8.encode(VAULT_TAG) },
    key,
    utf8.encode(secret),
  );
  return encode(concat(nonce, new Uint8Array(sealed)));
}

export async function openSecret(vault, keyBytes) {
  const data = decode(vault);
  if (data.length < 28) throw new Error('Invalid vault');
  const key = await subtle.importKey('raw', asBytes(keyBytes), 'AES-GCM', false, ['decrypt']);
  const plain = await subtle.decrypt(
    { name: 'AES-GCM', iv: data.subarray(0, 12), additionalData: utf8.encode(VAULT_TAG) },
    key,
    data.subarray(12),
  );
  return fromUtf8.decode(plain);
}

export function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('Expected bytes');
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let offset = 0;
  for (const p of parts) {
    out.set(p, offset);
    offset += p.length;
  }
  return out;
}
