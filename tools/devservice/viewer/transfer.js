// File browsing, download, upload and photo sending for a scripted viewer. The command builders,
// chunking, digests and download reassembly are pure; the operations drive a ScriptedViewer.
// WebCrypto and standard globals only, like protocol.js.
import { asBytes, decode, encode, toHex } from './protocol.js';

export const ROOTS = ['Desktop', 'Documents', 'Downloads'];
export const UPLOAD_CHUNK = 2048; // decoded bytes per chunk from the viewer (uploads, photos)
export const DOWNLOAD_CHUNK = 16384; // bytes per chunk from the host
export const MAX_FILE = 26214400;
export const MAX_PHOTO = 8388608;
const DEFAULT_TIMEOUT_MS = 20000;

export const FILE_ANSWERS = ['file_list', 'file_start', 'file_data', 'file_done', 'file_saved', 'transfer_error'];
export const PHOTO_ANSWERS = ['photo_saved', 'photo_error'];

// Ids are any JSON value and come back as the host parsed and wrote them.
export function sameId(a, b) {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

export async function sha256Hex(bytes) {
  return toHex(new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', asBytes(bytes))));
}

// "Documents/a/b.txt" -> { root: "Documents", path: "a/b.txt" }; a bare root lists or names the root.
export function splitLocation(location) {
  const text = String(location).replace(/^\/+/, '');
  const slash = text.indexOf('/');
  const root = slash < 0 ? text : text.slice(0, slash);
  if (!ROOTS.includes(root)) throw new Error(`A location starts with ${ROOTS.join(', ')}: ${location}`);
  return { root, path: slash < 0 ? '' : text.slice(slash + 1) };
}

// The pieces of `bytes`, each `size` bytes long but the last; none for empty input.
export function* chunks(bytes, size) {
  const b = asBytes(bytes);
  if (!(size > 0)) throw new Error('Chunk size must be positive');
  for (let offset = 0; offset < b.length; offset += size) yield b.subarray(offset, offset + size);
}

// A random id for one operation: viewers pick their own, the host only echoes it.
export function newId(prefix) {
  return `${prefix}-${toHex(globalThis.crypto.getRandomValues(new Uint8Array(4)))}`;
}

export function fileListCommand(id, root, path = '') {
  return { action: 'file_list', id, root, path };
}

export function fileGetCommand(id, root, path = '') {
  return { action: 'file_get', id, root, path };
}

// Every command of one upload, in order: begin, chunks of at most 2,048 bytes, end with the digest.
export async function uploadCommands(id, bytes, name) {
  const b = asBytes(bytes);
  const begin = { action: 'file_begin', id, size: b.length };
  if (name !== undefined) begin.name = name;
  const pieces = [...chunks(b, UPLOAD_CHUNK)].map((piece) => ({ action: 'file_chunk', id, data: encode(piece) }));
  return [begin, ...pieces, { action: 'file_end', id, sha256: await sha256Hex(b) }];
}

// Every command of one photo; `paste` and `open` are sent only when asked for.
export function photoCommands(id, bytes, { paste = false, open = false } = {}) {
  const b = asBytes(bytes);
  const end = { action: 'photo_end', id };
  if (paste) end.paste = true;
  if (open) end.open = true;
  const pieces = [...chunks(b, UPLOAD_CHUNK)].map((piece) => ({ action: 'photo_chunk', id, data: encode(piece) }));
  return [{ action: 'photo_begin', id, size: b.length }, ...pieces, end];
}

// Reassembles one download from its host messages and checks it against the host's digest.
// accept() returns true once the download has ended (done or refused).
export class Download {
  name = null;
  size = null;
  sha256 = null;
  error = null; // the host's "transfer_error" text
  ended = false;
  chunkSizes = [];
  #parts = [];
  #received = 0;

  constructor(id) {
    this.id = id;
  }

  get received() {
    return this.#received;
  }

  accept(message) {
    if (!sameId(message.id, this.id) || this.ended) return false;
    switch (message.type) {
      case 'file_start':
        if (this.name !== null) throw new Error('A second "file_start" for one download');
        this.name = message.name;
        this.size = message.size;
        return false;
      case 'file_data': {
        if (this.name === null) throw new Error('"file_data" before "file_start"');
        const piece = decode(message.data);
        if (piece.length > DOWNLOAD_CHUNK) throw new Error(`A chunk of ${piece.length} bytes`);
        this.#parts.push(piece);
        this.chunkSizes.push(piece.length);
        this.#received += piece.length;
        if (this.#received > this.size) throw new Error(`More than the announced ${this.size} bytes`);
        return false;
      }
      case 'file_done':
        if (this.name === null) throw new Error('"file_done" before "file_start"');
        this.sha256 = message.sha256;
        this.ended = true;
        return true;
      case 'transfer_error':
        this.error = message.message;
        this.ended = true;
        return true;
      default:
        return false;
    }
  }

  // The file's bytes, once the size and the digest have been checked.
  async bytes() {
    if (this.error !== null) throw new Error(`Download refused: ${this.error}`);
    if (!this.ended) throw new Error('The download has not ended');
    if (this.#received !== this.size) throw new Error(`Received ${this.#received} of ${this.size} bytes`);
    const out = new Uint8Array(this.#received);
    let offset = 0;
    for (const part of this.#parts) {
      out.set(part, offset);
      offset += part.length;
    }
    const digest = await sha256Hex(out);
    if (digest !== this.sha256) throw new Error(`SHA-256 mismatch: host ${this.sha256}, received ${digest}`);
    return out;
  }
}

// The next answer of one family for `id` (other messages of the family stay queued only when
// they come after it; those before it are dropped).
export function answerFor(viewer, id, types, timeoutMs = DEFAULT_TIMEOUT_MS) {
  return viewer.nextMessage({ match: (m) => types.includes(m.type) && sameId(m.id, id), timeoutMs, what: `an answer to ${JSON.stringify(id)}` });
}

// Resolves with the "file_list" or "transfer_error" answer.
export async function listFolder(viewer, { root, path = '', id = newId('list'), timeoutMs } = {}) {
  await viewer.send(fileListCommand(id, root, path));
  return answerFor(viewer, id, ['file_list', 'transfer_error'], timeoutMs);
}

// Resolves with the finished Download (check `error`, then `await download.bytes()`).
// onProgress(received, size) after each chunk.
export async function getFile(viewer, { root, path = '', id = newId('get'), timeoutMs, onProgress } = {}) {
  const download = new Download(id);
  await viewer.send(fileGetCommand(id, root, path));
  while (!download.accept(await answerFor(viewer, id, ['file_start', 'file_data', 'file_done', 'transfer_error'], timeoutMs))) {
    if (download.name !== null) onProgress?.(download.received, download.size);
  }
  return download;
}

// Sends the whole upload and resolves with the host's "file_saved" or first "transfer_error".
// onProgress(sent, size) after each chunk.
export async function putFile(viewer, { bytes, name, id = newId('put'), timeoutMs, onProgress } = {}) {
  const commands = await uploadCommands(id, bytes, name);
  let sent = 0;
  for (const c of commands) {
    await viewer.send(c);
    if (c.action === 'file_chunk') {
      sent += decode(c.data).length;
      onProgress?.(sent, asBytes(bytes).length);
    }
  }
  return answerFor(viewer, id, ['file_saved', 'transfer_error'], timeoutMs);
}

// Resolves with the host's "photo_saved" or first "photo_error".
export async function sendPhoto(viewer, { bytes, paste = false, open = false, id = newId('photo'), timeoutMs } = {}) {
  for (const c of photoCommands(id, bytes, { paste, open })) await viewer.send(c);
  return answerFor(viewer, id, PHOTO_ANSWERS, timeoutMs);
}
