// The scripted viewer's file and photo pieces: chunking, digests, commands and reassembly.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { decode, encode, parseMessage } from '../viewer/protocol.js';
import { connectViewer } from '../viewer/scripted_viewer.js';
import {
  DOWNLOAD_CHUNK, Download, UPLOAD_CHUNK, chunks, getFile, listFolder, photoCommands, putFile, sendPhoto, sha256Hex,
  splitLocation, uploadCommands,
} from '../viewer/transfer.js';
import { hostHandshake } from './helpers/fake_host.js';
import { PASSWORD, startTestService } from './helpers/service.js';
import { testTlsDir } from './helpers/tls.js';
import { openSocket } from './helpers/ws_client.js';

const ROOT = fileURLToPath(new URL('..', import.meta.url));

const bytesOf = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + 7) & 255);
const nodeSha = (b) => createHash('sha256').update(b).digest('hex');

describe('chunks and digests', () => {
  test('pieces of the chunk size, the last one shorter, none for empty input', () => {
    const cases = [
      [0, 2048, []],
      [1, 2048, [1]],
      [2048, 2048, [2048]],
      [2049, 2048, [2048, 1]],
      [16385, 16384, [16384, 1]],
      [32768, 16384, [16384, 16384]],
    ];
    for (const [length, size, expected] of cases) {
      const data = bytesOf(length);
      const pieces = [...chunks(data, size)];
      assert.deepEqual(pieces.map((p) => p.length), expected, `${length} by ${size}`);
      assert.deepEqual(Buffer.concat(pieces), Buffer.from(data));
    }
    assert.throws(() => [...chunks(bytesOf(3), 0)], /positive/);
  });

  test('SHA-256 as 64 lowercase hexadecimal digits', async () => {
    assert.equal(await sha256Hex(new Uint8Array(0)), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    for (const n of [1, 2048, 100_000]) assert.equal(await sha256Hex(bytesOf(n)), nodeSha(bytesOf(n)));
  });

  test('locations split into a root and a path', () => {
    assert.deepEqual(splitLocation('Documents'), { root: 'Documents', path: '' });
    assert.deepEqual(splitLocation('/Desktop/a/b c.txt'), { root: 'Desktop', path: 'a/b c.txt' });
    assert.deepEqual(splitLocation('Downloads/'), { root: 'Downloads', path: '' });
    assert.throws(() => splitLocation('documents/x'), /starts with Desktop, Documents, Downloads/);
    assert.throws(() => splitLocation('Music'), /starts with/);
  });
});

describe('commands', () => {
  test('an upload is a begin, chunks of at most 2,048 bytes and an end with the digest', async () => {
    const data = bytesOf(2 * UPLOAD_CHUNK + 5);
    const commands = await uploadCommands('u1', data, 'a.txt');
    assert.deepEqual(commands[0], { action: 'file_begin', id: 'u1', size: 4101, name: 'a.txt' });
    const pieces = commands.slice(1, -1);
    assert.ok(pieces.every((c) => c.action === 'file_chunk' && c.id === 'u1'));
    assert.deepEqual(pieces.map((c) => decode(c.data).length), [2048, 2048, 5]);
    assert.equal(pieces[0].data, Buffer.from(data.subarray(0, 2048)).toString('base64'));
    assert.deepEqual(commands.at(-1), { action: 'file_end', id: 'u1', sha256: nodeSha(data) });
  });

  test('an empty upload without a name has no chunks and no name member', async () => {
    assert.deepEqual(await uploadCommands('u2', new Uint8Array(0)), [
      { action: 'file_begin', id: 'u2', size: 0 },
      { action: 'file_end', id: 'u2', sha256: nodeSha(Buffer.alloc(0)) },
    ]);
  });

  test('a photo sends paste and open only when asked for', () => {
    const data = bytesOf(UPLOAD_CHUNK + 1);
    const plain = photoCommands('p', data);
    assert.deepEqual(plain[0], { action: 'photo_begin', id: 'p', size: 2049 });
    assert.deepEqual(plain.slice(1, -1).map((c) => [c.action, decode(c.data).length]), [['photo_chunk', 2048], ['photo_chunk', 1]]);
    assert.deepEqual(plain.at(-1), { action: 'photo_end', id: 'p' });
    assert.deepEqual(photoCommands('', data, { paste: true, open: true }).at(-1), { action: 'photo_end', id: '', paste: true, open: true });
  });
});

describe('download reassembly', () => {
  const data = bytesOf(DOWNLOAD_CHUNK + 10);
  const messages = (id, bytes, sha = nodeSha(bytes)) => [
    { type: 'file_start', id, name: 'f.bin', size: bytes.length },
    ...[...chunks(bytes, DOWNLOAD_CHUNK)].map((p) => ({ type: 'file_data', id, data: encode(p) })),
    { type: 'file_done', id, sha256: sha },
  ];
  const feed = (download, list) => list.map((m) => download.accept(m));

  test('chunks come together and the digest is checked; other ids are ignored', async () => {
    const download = new Download(7);
    const list = messages(7, data);
    list.splice(1, 0, { type: 'file_data', id: 8, data: 'AAAA' }, { type: 'transfer_error', id: '7', message: 'x' });
    assert.deepEqual(feed(download, list), [false, false, false, false, false, true]);
    assert.deepEqual(download.chunkSizes, [16384, 10]);
    assert.equal(download.name, 'f.bin');
    assert.deepEqual(await download.bytes(), data);
  });

  test('an empty file has no chunks', async () => {
    const download = new Download(null);
    feed(download, messages(null, new Uint8Array(0)));
    assert.equal((await download.bytes()).length, 0);
  });

  test('faults of the host are caught', async () => {
    const wrongDigest = new Download('a');
    feed(wrongDigest, messages('a', data, '0'.repeat(64)));
    await assert.rejects(wrongDigest.bytes(), /SHA-256 mismatch/);

    const short = new Download('b');
    const list = messages('b', data);
    feed(short, [list[0], list[1], list[3]]);
    await assert.rejects(short.bytes(), /Received 16384 of 16394 bytes/);

    const big = new Download('c');
    big.accept({ type: 'file_start', id: 'c', name: 'x', size: 20000 });
    assert.throws(() => big.accept({ type: 'file_data', id: 'c', data: encode(bytesOf(DOWNLOAD_CHUNK + 1)) }), /16385 bytes/);
    assert.throws(() => new Download('d').accept({ type: 'file_data', id: 'd', data: 'AAAA' }), /before "file_start"/);

    const refused = new Download('e');
    assert.equal(refused.accept({ type: 'transfer_error', id: 'e', message: 'Choose a regular file up to 25 MB' }), true);
    await assert.rejects(refused.bytes(), /Download refused: Choose a regular file up to 25 MB/);
  });
});

// A JS host with one file in Documents: answers listings and downloads of it, keeps uploads and
// photos, and refuses a photo paste the way a Linux host does.
async function fileHost(s, device, file) {
  const socket = await openSocket(`${s.wsUrl}/api/host`, { token: device.token, ca: s.ca });
  await socket.next();
  const host = { uploads: {}, photos: {}, commands: [], closed: socket.closed };
  host.session = (async () => {
    const paired = JSON.parse((await socket.next({ timeoutMs: 30000 })).text);
    const { cipher } = await hostHandshake(socket.channel(), { session: paired.session, secret: device.secret });
    let tail = Promise.resolve();
    const reply = (message) => {
      const packing = cipher.pack('J', JSON.stringify(message));
      tail = tail.then(() => packing).then((p) => socket.send(p));
    };
    socket.ws.removeAllListeners('message');
    socket.ws.on('message', async (data) => {
      const c = parseMessage((await cipher.unpack(data)).data);
      host.commands.push(c.action);
      const { id } = c;
      if (c.action === 'file_list') reply({ type: 'file_list', id, entries: [{ name: file.name, directory: false, size: file.bytes.length }] });
      if (c.action === 'file_get' && c.path !== file.name) reply({ type: 'transfer_error', id, message: 'Choose a regular file up to 25 MB' });
      if (c.action === 'file_get' && c.path === file.name) {
        reply({ type: 'file_start', id, name: file.name, size: file.bytes.length });
        for (const piece of chunks(file.bytes, DOWNLOAD_CHUNK)) reply({ type: 'file_data', id, data: encode(piece) });
        reply({ type: 'file_done', id, sha256: createHash('sha256').update(file.bytes).digest('hex') });
      }
      const store = c.action.startsWith('photo_') ? host.photos : host.uploads;
      if (c.action === 'file_begin' || c.action === 'photo_begin') store[id] = { name: c.name, parts: [] };
      if (c.action === 'file_chunk' || c.action === 'photo_chunk') store[id].parts.push(Buffer.from(decode(c.data)));
      if (c.action === 'file_end') {
        store[id].bytes = Buffer.concat(store[id].parts);
        store[id].verified = createHash('sha256').update(store[id].bytes).digest('hex') === c.sha256;
        reply({ type: 'file_saved', id, name: `20260101-000000-0123abcd-${store[id].name}` });
      }
      if (c.action === 'photo_end') {
        store[id].bytes = Buffer.concat(store[id].parts);
        store[id].open = c.open;
        if (c.paste === true) reply({ type: 'photo_error', id, message: 'Photo paste is supported on Windows and Mac.' });
        else reply({ type: 'photo_saved', id, name: 'Photo-20260101-000000-0123abcd.png' });
      }
    });
    reply({ type: 'ready' });
  })();
  return host;
}

async function setUp(t, file) {
  const s = await startTestService(t);
  const owner = await s.account();
  const device = await s.device(owner);
  const host = await fileHost(s, device, file);
  const options = { url: s.service.url, ca: s.ca, email: owner.email, password: PASSWORD, deviceId: device.id };
  return { s, owner, device, host, options };
}

describe('file and photo operations with a JS host', () => {
  const file = { name: 'notes.bin', bytes: Buffer.from(bytesOf(DOWNLOAD_CHUNK * 2 + 3)) };

  test('library: list, get, put and send a photo', async (t) => {
    const { host, options } = await setUp(t, file);
    const viewer = await connectViewer({ ...options, secret: undefined });
    t.after(() => viewer.close());
    await viewer.nextMessage({ type: 'ready' });

    const listed = await listFolder(viewer, { root: 'Documents', id: 3 });
    assert.deepEqual({ ...listed }, { type: 'file_list', id: 3, entries: [{ name: 'notes.bin', directory: false, size: 32771 }] });

    const progress = [];
    const download = await getFile(viewer, { root: 'Documents', path: 'notes.bin', onProgress: (n) => progress.push(n) });
    assert.deepEqual(Buffer.from(await download.bytes()), file.bytes);
    assert.deepEqual(progress, [0, 16384, 32768, 32771]);
    const refused = await getFile(viewer, { root: 'Documents', path: 'missing' });
    assert.equal(refused.error, 'Choose a regular file up to 25 MB');

    const upload = Buffer.from(bytesOf(5000));
    const saved = await putFile(viewer, { bytes: upload, name: 'up.txt', id: 'u' });
    assert.deepEqual({ ...saved }, { type: 'file_saved', id: 'u', name: '20260101-000000-0123abcd-up.txt' });
    assert.deepEqual(host.uploads.u.parts.map((p) => p.length), [2048, 2048, 904]);
    assert.ok(host.uploads.u.verified);

    const photo = await sendPhoto(viewer, { bytes: bytesOf(3000), open: true, id: 'p' });
    assert.equal(photo.type, 'photo_saved');
    assert.equal(host.photos.p.bytes.length, 3000);
    assert.equal(host.photos.p.open, true);
  });

  test('command line: --get writes the file, --put prints progress, --photo --paste prints the refusal', async (t) => {
    const { s, owner, device, host } = await setUp(t, file);
    const dir = mkdtempSync(join(tmpdir(), 'vvd-viewer-'));
    const run = async (...args) => {
      const child = spawn(process.execPath, [join(ROOT, 'viewer', 'scripted_viewer.js'), '--url', s.service.url,
        '--ca', join(testTlsDir(), 'ca.pem'), '--email', owner.email, '--password', PASSWORD, '--device', device.id,
        '--json', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      child.stdout.on('data', (d) => (out += d));
      child.stderr.on('data', (d) => (err += d));
      const [code] = await once(child, 'exit');
      return { code, out, err };
    };

    const got = await run('--get', 'Documents/notes.bin', '--out', join(dir, 'copy.bin'));
    assert.equal(got.code, 0, got.err);
    assert.deepEqual(readFileSync(join(dir, 'copy.bin')), file.bytes);
    assert.equal(JSON.parse(got.out).sha256, createHash('sha256').update(file.bytes).digest('hex'));
    await host.closed;

    // Each run is a session of its own; the service lets one host serve one viewer.
    const next = await fileHost(s, device, file);
    writeFileSync(join(dir, 'up.txt'), Buffer.from(bytesOf(4100)));
    const put = await run('--put', join(dir, 'up.txt'));
    assert.equal(put.code, 0, put.err);
    assert.equal(JSON.parse(put.out).type, 'file_saved');
    assert.match(put.err, /4100 \/ 4100 bytes/);
    assert.deepEqual(Object.values(next.uploads).map((u) => [u.name, u.verified]), [['up.txt', true]]);
    await next.closed;

    await fileHost(s, device, file);
    const pasted = await run('--photo', join(dir, 'up.txt'), '--paste');
    assert.equal(pasted.code, 1);
    assert.deepEqual(Object.keys(JSON.parse(pasted.out)), ['type', 'id', 'message']);
    assert.equal(JSON.parse(pasted.out).message, 'Photo paste is supported on Windows and Mac.');
  });
});
