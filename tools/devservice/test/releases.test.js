// The release side: release.js builds a signed "mac-source" release, the service serves it below
// /downloads/updates/ and switches scripted faults for the host's update tests.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, createPublicKey, generateKeyPairSync, verify } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { EXPANDED_LIMIT, METADATA_LIMIT, buildRelease, loadSigningKey, macFiles } from '../lib/releases.js';
import { readZip, writeZip } from '../lib/zip.js';
import { writeRelease } from '../release.js';
import { startService } from '../server.js';
import { testCa, testTlsDir } from './helpers/tls.js';

const run = promisify(execFile);
const CLI = fileURLToPath(new URL('../release.js', import.meta.url));
const MAC_FILES = macFiles();
const ARTIFACT = 'vivavivodo-2.7.3-mac-source.zip';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const bytesOf = (n, seed) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 131 + seed * 17 + (i >> 5)) & 255));
const nowSeconds = () => Math.floor(Date.now() / 1000);
// The service signs at this time, so metadata re-signed by a later test equals what an earlier one saw.
const CLOCK = 1_750_000_000;

// A state folder with the test TLS files and a fresh release key, and a fake module-form bin folder.
const work = mkdtempSync(join(tmpdir(), 'devservice-releases-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const stateDir = join(work, 'state');
const binDir = join(work, 'bin');
mkdirSync(stateDir);
for (const name of ['server.pem', 'server-key.pem', 'ca.pem']) copyFileSync(join(testTlsDir(), name), join(stateDir, name));
const releaseKey = generateKeyPairSync('ed25519');
writeFileSync(join(stateDir, 'release_private.pem'), releaseKey.privateKey.export({ type: 'pkcs8', format: 'pem' }));
// As scripts/setup writes it: the raw 32-byte key in Base64.
writeFileSync(join(stateDir, 'release_public.b64'), releaseKey.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64'));
const FILES = Object.fromEntries(MAC_FILES.map((name, i) => [name, bytesOf(2000 + i * 300, i)]));
for (const [name, bytes] of Object.entries(FILES)) {
  mkdirSync(join(binDir, name, '..'), { recursive: true });
  writeFileSync(join(binDir, name), bytes);
}

// Verifies as the host does, with the published raw key.
function publicKey() {
  const raw = Buffer.from(readFileSync(join(stateDir, 'release_public.b64'), 'utf8'), 'base64');
  return createPublicKey({ key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), raw]), format: 'der', type: 'spki' });
}

function openEnvelope(bytes) {
  const envelope = JSON.parse(bytes.toString('utf8'));
  const payload = Buffer.from(envelope.payload, 'base64');
  const signature = Buffer.from(envelope.signature, 'base64');
  assert.equal(payload.toString('base64'), envelope.payload, 'standard Base64 with padding');
  assert.equal(signature.length, 64);
  return { envelope, payload, valid: verify(null, payload, publicKey(), signature), document: JSON.parse(payload.toString('utf8')) };
}

async function unzipNames(bytes) {
  const file = join(work, `check-${process.hrtime.bigint()}.zip`);
  writeFileSync(file, bytes);
  try {
    const listed = await run('unzip', ['-Z1', file]);
    const tested = await run('unzip', ['-tq', file]).then(() => true, () => false);
    return { names: listed.stdout.split('\n').filter(Boolean), tested };
  } finally {
    rmSync(file);
  }
}

// GET without following redirects or reusing connections; stops after `limit` bytes or `timeoutMs`.
function get(path, { limit = 1 << 26, timeoutMs = 5000, hostname = '127.0.0.1', ca = testCa(), rejectUnauthorized = true, via = service } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpsRequest({ host: '127.0.0.1', port: via.port, path, servername: hostname === '127.0.0.1' ? undefined : hostname,
      headers: { host: `${hostname}:${via.port}` }, ca, rejectUnauthorized, agent: false }, (res) => {
      const chunks = [];
      let size = 0;
      const finish = (extra) => {
        clearTimeout(timer);
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), cut: false, timedOut: false,
          peer: res.socket.getPeerCertificate?.(), ...extra });
      };
      const timer = setTimeout(() => {
        res.destroy();
        finish({ timedOut: true });
      }, timeoutMs);
      res.on('data', (chunk) => {
        chunks.push(chunk);
        size += chunk.length;
        if (size > limit) {
          res.destroy();
          finish({ cut: true });
        }
      });
      res.on('end', () => finish());
    });
    req.on('error', reject);
    req.end();
  });
}

function control(path, body, via = service) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    // agent: false: a slow check can idle a kept-alive connection past the server's 5 s, which closes
    // it just as the next request reuses it (ECONNRESET).
    const options = payload === undefined ? { method: 'GET', agent: false } : { method: 'POST', agent: false, headers: { 'Content-Type': 'application/json' } };
    const req = httpRequest(`${via.controlUrl}${path}`, options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(Buffer.concat(chunks).toString('utf8')) }));
    });
    req.on('error', reject);
    req.end(payload);
  });
}

const fault = async (name, on) => {
  const answer = await control('/control/release/fault', { fault: name, on });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body;
};

let service;
before(async () => {
  service = await startService({ port: 0, controlPort: 0, stateDir, now: () => CLOCK * 1000 });
});
after(() => service?.close());

describe('zip', () => {
  test('what is written reads back, and unzip agrees', async () => {
    const entries = [
      { name: 'a.so', data: bytesOf(5000, 1) },
      { name: 'stored.bin', data: bytesOf(300, 2), method: 'store' },
      { name: 'empty', data: Buffer.alloc(0) },
      { name: 'dir/', directory: true },
      { name: 'dir/caf\u00e9.txt', data: Buffer.from('x') },
    ];
    const zip = writeZip(entries);
    const read = readZip(zip);
    assert.deepEqual(read.map((e) => [e.name, e.directory, e.method]), [
      ['a.so', false, 'deflate'], ['stored.bin', false, 'store'], ['empty', false, 'deflate'], ['dir/', true, 'store'], ['dir/caf\u00e9.txt', false, 'deflate'],
    ]);
    read.forEach((e, i) => assert.deepEqual(e.data, Buffer.from(entries[i].data ?? []), e.name));
    const { names, tested } = await unzipNames(zip);
    assert.deepEqual(names, entries.map((e) => e.name));
    assert.ok(tested);
  });

  test('the same entries and date give the same archive in every time zone, the date written in UTC', async () => {
    const zipJs = new URL('../lib/zip.js', import.meta.url).href;
    const script = `import('${zipJs}').then(({ writeZip }) => process.stdout.write(writeZip(
      [{ name: 'a', data: Buffer.from('x') }], { date: new Date(Date.UTC(2026, 11, 17, 23, 30, 4)) }).toString('hex')))`;
    const inZone = async (tz) => Buffer.from((await run(process.execPath, ['-e', script], { env: { ...process.env, TZ: tz } })).stdout, 'hex');
    const archives = await Promise.all(['UTC', 'Pacific/Kiritimati', 'America/Anchorage'].map(inZone));
    for (const zip of archives.slice(1)) assert.deepEqual(zip, archives[0]);
    // The local header's time and day: 23:30:04 on 2026-12-17.
    assert.deepEqual([archives[0].readUInt16LE(10), archives[0].readUInt16LE(12)], [(23 << 11) | (30 << 5) | 2, ((2026 - 1980) << 9) | (12 << 5) | 17]);
  });

  test('damaged archives are refused', () => {
    const stored = writeZip([{ name: 'a', data: Buffer.from('hello'), method: 'store' }]);
    const flipped = Buffer.from(stored);
    flipped[30 + 1] ^= 1; // first data byte after the 30-byte header and the one-letter name
    const cases = [
      { name: 'changed data', bytes: flipped, error: /Bad CRC for a/ },
      { name: 'not a ZIP', bytes: Buffer.from('PK but nothing else'), error: /Not a ZIP archive/ },
      { name: 'cut short', bytes: stored.subarray(0, stored.length - 30), error: /Not a ZIP archive|central directory/ },
    ];
    for (const c of cases) assert.throws(() => readZip(c.bytes), c.error, c.name);
  });
});

describe('release.js', () => {
  test('writes the archive and a signed envelope that the host key verifies', async () => {
    const out = join(work, 'cli-out');
    const started = nowSeconds();
    const { stdout } = await run(process.execPath, [CLI, '--from', binDir, '--version', '2.7.3', '--out', out, '--state', stateDir, '--valid-seconds', '600']);
    const printed = JSON.parse(stdout);
    const opened = openEnvelope(readFileSync(join(out, 'stable.json')));
    assert.ok(opened.valid);
    assert.deepEqual(Object.keys(opened.document), ['version', 'issued', 'expires', 'artifacts']);
    assert.deepEqual(printed.document, opened.document);
    const { version, issued, expires, artifacts } = opened.document;
    assert.equal(version, '2.7.3');
    assert.ok(Number.isInteger(issued) && issued >= started && issued <= nowSeconds(), 'signed while it ran');
    assert.equal(expires, issued + 600);
    assert.deepEqual(Object.keys(artifacts), ['mac-source']);
    const zip = readFileSync(join(out, ARTIFACT));
    assert.deepEqual(artifacts['mac-source'], { file: ARTIFACT, sha256: sha256(zip), size: zip.length });
    assert.match(artifacts['mac-source'].sha256, /^[0-9a-f]{64}$/);

    const { names, tested } = await unzipNames(zip);
    assert.deepEqual(names, MAC_FILES, 'eight entries in replacement order');
    assert.ok(tested, 'unzip -t finds no error');
    for (const entry of readZip(zip)) assert.deepEqual(entry.data, FILES[entry.name], entry.name);
  });

  test('refusals name what is wrong', async () => {
    const emptyBin = join(work, 'empty-bin');
    mkdirSync(emptyBin, { recursive: true });
    const cases = [
      { name: 'missing module file', args: ['--from', emptyBin, '--version', '2.7.3'], error: /Missing module file .*crypto2\.so/ },
      { name: 'two-group version', args: ['--from', binDir, '--version', '2.7'], error: /Invalid release version/ },
      { name: 'five-digit group', args: ['--from', binDir, '--version', '2.7.10000'], error: /Invalid release version/ },
      { name: 'no key', args: ['--from', binDir, '--version', '2.7.3', '--state', emptyBin], error: /release_private\.pem/ },
      { name: 'no --from', args: ['--version', '2.7.3'], error: /usage/ },
    ];
    for (const c of cases) {
      const args = c.args.includes('--state') ? c.args : [...c.args, '--state', stateDir];
      const failed = await run(process.execPath, [CLI, ...args, '--out', join(work, 'refused')]).then(() => null, (e) => e);
      assert.ok(failed, c.name);
      assert.equal(failed.code, 1, c.name);
      assert.match(failed.stderr, c.error, c.name);
    }
  });
});

test('nothing is served before a release is published', async (t) => {
  const fresh = await startService({ port: 0, controlPort: 0, stateDir });
  t.after(() => fresh.close());
  assert.equal((await get('/downloads/updates/stable.json', { via: fresh })).status, 404);
  const refused = await control('/control/release/fault', { fault: 'expired' }, fresh);
  assert.deepEqual([refused.status, refused.body.error], [409, 'No release is published.']);
});

// Every test here starts from, and leaves, the release published in before(): none needs another to run first.
describe('serving', () => {
  let base; // { metadata, artifact, document }
  let published;

  before(async () => {
    published = await control('/control/release', { from: binDir, version: '2.7.3' });
    const metadata = await get('/downloads/updates/stable.json');
    const artifact = await get(`/downloads/updates/${ARTIFACT}`);
    base = { metadata: metadata.body, artifact: artifact.body, document: openEnvelope(metadata.body).document };
  });

  test('a release built from a bin folder is served from memory', async () => {
    assert.equal(published.status, 200, JSON.stringify(published.body));
    const metadata = await get('/downloads/updates/stable.json');
    assert.equal(metadata.status, 200);
    assert.equal(metadata.headers['content-type'], 'application/json');
    assert.ok(metadata.body.length <= METADATA_LIMIT);
    const opened = openEnvelope(metadata.body);
    assert.ok(opened.valid);
    assert.deepEqual(opened.document, published.body.document);
    const entry = opened.document.artifacts['mac-source'];
    const artifact = await get(`/downloads/updates/${entry.file}`);
    assert.equal(artifact.status, 200);
    assert.equal(Number(artifact.headers['content-length']), entry.size);
    assert.equal(sha256(artifact.body), entry.sha256);
    assert.deepEqual((await unzipNames(artifact.body)).names, MAC_FILES);
    assert.deepEqual([metadata.body, artifact.body], [base.metadata, base.artifact]);
    assert.equal(opened.document.issued, CLOCK, 'signed at the service\'s clock');
    const again = await control('/control/release', { from: binDir, version: '2.7.3' });
    assert.equal(again.status, 200);
    assert.deepEqual((await get('/downloads/updates/stable.json')).body, base.metadata, 'publishing again signs the same bytes');
    assert.deepEqual((await get(`/downloads/updates/${entry.file}`)).body, base.artifact);

    for (const path of ['/downloads/updates/other.zip', '/downloads/updates/../stable.json', '/downloads/stable.json']) {
      assert.equal((await get(path)).status, 404, path);
    }
  });

  test('a folder written by release.js is served byte for byte, and its faults re-sign', async () => {
    const out = join(work, 'dir-release');
    writeRelease({ from: binDir, version: '2.7.3', out, stateDir, validSeconds: 900 });
    const published = await control('/control/release', { dir: out });
    assert.equal(published.status, 200, JSON.stringify(published.body));
    assert.deepEqual((await get('/downloads/updates/stable.json')).body, readFileSync(join(out, 'stable.json')));
    assert.deepEqual((await get(`/downloads/updates/${ARTIFACT}`)).body, readFileSync(join(out, ARTIFACT)));
    await fault('older');
    const older = openEnvelope((await get('/downloads/updates/stable.json')).body);
    assert.ok(older.valid);
    const zip = (await get(`/downloads/updates/${older.document.artifacts['mac-source'].file}`)).body;
    assert.deepEqual(readZip(zip).map((e) => [e.name, e.data]), Object.entries(FILES), 'files taken from the folder\'s archive');
    assert.equal((await control('/control/release', { from: binDir, version: '2.7.3' })).status, 200);
    assert.equal((await control('/control/release')).body.fault, null, 'publishing clears the fault');
  });

  test('a release of the Windows program carries it as the "windows" artifact, and faults re-sign it', async () => {
    const exe = join(work, 'Direvevuvu2.exe');
    writeFileSync(exe, Buffer.concat([Buffer.from('MZ'), bytesOf(5000, 9)]));
    // Published from the file, and from a folder that holds it alone, as scripts/release writes one.
    const folder = join(work, 'windows-release');
    const written = buildRelease({ windowsExe: readFileSync(exe), version: '2.7.3', key: loadSigningKey(stateDir), issued: CLOCK - 60 });
    mkdirSync(folder, { recursive: true });
    for (const [file, bytes] of written.bodies) writeFileSync(join(folder, file), bytes);
    writeFileSync(join(folder, 'stable.json'), written.metadata);
    for (const body of [{ windows: exe, version: '2.7.3' }, { dir: folder }]) {
      const published = await control('/control/release', body);
      assert.equal(published.status, 200, JSON.stringify(published.body));
      const served = await fetchRelease();
      assert.ok(served.valid);
      assert.deepEqual(Object.keys(served.document.artifacts), ['windows']);
      assert.equal(served.entry.file, 'vivavivodo-2.7.3-windows.exe');
      assert.deepEqual(served.artifact, readFileSync(exe));
      if (body.dir) assert.deepEqual((await get(metadataPath)).body, written.metadata, 'the folder\'s stable.json byte for byte');
      for (const [name, check] of [
        ['expired', (r) => assert.ok(r.valid && r.document.expires < CLOCK)],
        ['older', (r) => assert.ok(r.valid && r.document.version === '2.7.1')],
        ['wrong-key', (r) => assert.equal(r.valid, false)],
      ]) {
        await fault(name);
        const r = await fetchRelease();
        check(r);
        assert.deepEqual(r.artifact, readFileSync(exe), `${name} of ${JSON.stringify(body)}`);
      }
      await fault('changed-artifact');
      const changed = openEnvelope((await get(metadataPath)).body);
      const changedBody = (await get(`/downloads/updates/${changed.document.artifacts.windows.file}`)).body;
      assert.notEqual(sha256(changedBody), changed.document.artifacts.windows.sha256);
    }
    assert.equal((await control('/control/release', { from: binDir, version: '2.7.3' })).status, 200);
  });

  test('control refusals', async () => {
    const cases = [
      { path: '/control/release/fault', body: { fault: 'no-such-fault' }, status: 400, error: /Unknown fault/ },
      { path: '/control/release/fault', body: { fault: 'slow', on: 'elsewhere' }, status: 400, error: /"on"/ },
      { path: '/control/release/fault', body: { fault: 3 }, status: 400, error: /"fault"/ },
      { path: '/control/release', body: { from: binDir, version: '2.7' }, status: 400, error: /"version"/ },
      { path: '/control/release', body: {}, status: 400, error: /"dir", "from" or "windows"/ },
      { path: '/control/release', body: { from: join(work, 'nowhere'), version: '2.7.3' }, status: 500, error: /Missing module file/ },
    ];
    for (const c of cases) {
      const answer = await control(c.path, c.body);
      assert.equal(answer.status, c.status, JSON.stringify(c.body));
      assert.match(answer.body.error, c.error, JSON.stringify(c.body));
    }
    assert.deepEqual((await get('/downloads/updates/stable.json')).body, base.metadata, 'a refused change keeps the release');
  });

  // Each case switches one fault and checks what a client now receives.
  const metadataPath = '/downloads/updates/stable.json';
  const artifactPath = `/downloads/updates/${ARTIFACT}`;
  const fetchRelease = async () => {
    const opened = openEnvelope((await get(metadataPath)).body);
    const entry = Object.values(opened.document.artifacts)[0];
    const artifact = (await get(`/downloads/updates/${entry.file}`)).body;
    assert.equal(sha256(artifact), entry.sha256, 'the artifact matches its signed digest');
    assert.equal(artifact.length, entry.size);
    return { ...opened, entry, artifact };
  };
  const archiveCase = (name, expectNames, more) => ({
    fault: name,
    async check() {
      const r = await fetchRelease();
      assert.ok(r.valid, 'properly signed');
      assert.equal(r.document.version, '2.7.3');
      assert.deepEqual(Object.keys(r.document.artifacts), ['mac-source']);
      const { names, tested } = await unzipNames(r.artifact);
      assert.deepEqual(names, expectNames);
      await more?.(r, tested);
    },
  });
  const withoutIcon = MAC_FILES.slice(0, 7);
  const declared = (zip) => readZip(zip).reduce((n, e) => n + e.declaredSize, 0);

  const cases = [
    { fault: 'wrong-key', async check() {
      const r = await fetchRelease();
      assert.equal(r.valid, false);
      assert.equal(r.document.version, '2.7.3');
    } },
    { fault: 'changed-payload', async check() {
      const r = await fetchRelease();
      assert.equal(r.valid, false);
      assert.equal(r.document.version, '2.7.4', 'still a parseable, newer release');
      const restored = Buffer.from(r.payload.toString('utf8').replace('"version":"2.7.4"', '"version":"2.7.3"'));
      const signature = Buffer.from(r.envelope.signature, 'base64');
      assert.ok(verify(null, restored, publicKey(), signature), 'signed before the byte was changed');
    } },
    { fault: 'expired', async check() {
      const r = await fetchRelease();
      assert.ok(r.valid);
      assert.deepEqual([r.document.issued, r.document.expires], [CLOCK - 7200, CLOCK - 60]);
    } },
    { fault: 'future', async check() {
      const r = await fetchRelease();
      assert.ok(r.valid);
      assert.equal(r.document.issued, CLOCK + 3600);
      assert.ok(r.document.expires > r.document.issued);
    } },
    { fault: 'older', async check() {
      const r = await fetchRelease();
      assert.ok(r.valid);
      assert.deepEqual([r.document.version, r.entry.file], ['2.7.1', 'vivavivodo-2.7.1-mac-source.zip']);
    } },
    { fault: 'same-version', async check() {
      const r = await fetchRelease();
      assert.ok(r.valid);
      assert.equal(r.document.version, '2.7.2');
    } },
    { fault: 'no-mac-source', async check() {
      const r = await fetchRelease();
      assert.ok(r.valid);
      assert.deepEqual(Object.keys(r.document.artifacts), ['windows']);
    } },
    { fault: 'metadata-at-limit', async check() {
      const body = (await get(metadataPath)).body;
      assert.equal(body.length, METADATA_LIMIT);
      const r = openEnvelope(body);
      assert.ok(r.valid);
      assert.deepEqual(r.payload, openEnvelope(base.metadata).payload);
    } },
    { fault: 'oversized', on: 'metadata', async check() {
      const body = (await get(metadataPath)).body;
      assert.equal(body.length, METADATA_LIMIT + 1);
      assert.ok(openEnvelope(body).valid, 'only the length is wrong');
      assert.deepEqual((await get(artifactPath)).body, base.artifact);
    } },
    { fault: 'oversized', on: 'artifact', async check() {
      assert.deepEqual((await get(metadataPath)).body, base.metadata);
      const body = (await get(artifactPath)).body;
      assert.equal(body.length, base.artifact.length + 1);
      assert.deepEqual(body.subarray(0, base.artifact.length), base.artifact);
    } },
    { fault: 'changed-artifact', async check() {
      const body = (await get(artifactPath)).body;
      assert.equal(body.length, base.artifact.length);
      assert.notEqual(sha256(body), base.document.artifacts['mac-source'].sha256);
    } },
    { fault: 'short-artifact', async check() {
      assert.deepEqual((await get(artifactPath)).body, base.artifact.subarray(0, base.artifact.length - 1));
    } },
    { fault: 'endless', on: 'metadata', async check() {
      const answer = await get(metadataPath, { limit: 4 << 20 });
      assert.ok(answer.cut, 'still sending after 4 MiB');
      assert.deepEqual(answer.body.subarray(0, base.metadata.length), base.metadata);
    } },
    { fault: 'endless', on: 'artifact', async check() {
      assert.ok((await get(artifactPath, { limit: base.artifact.length + (1 << 20) })).cut);
      assert.deepEqual((await get(metadataPath)).body, base.metadata);
    } },
    { fault: 'slow', on: 'metadata', async check() {
      const answer = await get(metadataPath, { timeoutMs: 400 });
      assert.ok(answer.timedOut);
      assert.equal(Number(answer.headers['content-length']), base.metadata.length);
      assert.deepEqual(answer.body, base.metadata.subarray(0, 8));
    } },
    { fault: 'slow', on: 'artifact', async check() {
      assert.ok((await get(artifactPath, { timeoutMs: 400 })).timedOut);
    } },
    { fault: 'redirect-inside', on: 'metadata', async check() {
      const answer = await get(metadataPath);
      assert.equal(answer.status, 302);
      assert.equal(answer.headers.location, '/downloads/updates/v/stable.json');
      assert.deepEqual((await get(answer.headers.location)).body, base.metadata);
    } },
    { fault: 'redirect-inside', on: 'artifact', async check() {
      const answer = await get(artifactPath);
      assert.equal(answer.headers.location, `/downloads/updates/v/${ARTIFACT}`);
      assert.deepEqual((await get(answer.headers.location)).body, base.artifact);
    } },
    { fault: 'redirect-outside', on: 'metadata', async check() {
      const answer = await get(metadataPath);
      assert.equal(answer.status, 302);
      const target = new URL(answer.headers.location);
      assert.deepEqual([target.protocol, target.hostname, target.port, target.pathname], ['https:', 'localhost', String(service.port), '/downloads/updates/v/stable.json']);
      const followed = await get(target.pathname, { hostname: 'localhost' });
      assert.deepEqual(followed.body, base.metadata, 'the other origin answers, so only the origin check can refuse it');
      const back = await get(metadataPath, { hostname: 'localhost' });
      assert.equal(new URL(back.headers.location).hostname, '127.0.0.1', 'a host configured as localhost is sent to 127.0.0.1');
    } },
    { fault: 'redirect-outside', on: 'artifact', async check() {
      assert.equal((await get(metadataPath)).status, 200);
      assert.equal(new URL((await get(artifactPath)).headers.location).pathname, `/downloads/updates/v/${ARTIFACT}`);
    } },
    { fault: 'not-found', on: 'metadata', async check() {
      assert.equal((await get(metadataPath)).status, 404);
      assert.equal((await get(artifactPath)).status, 200);
    } },
    { fault: 'not-found', on: 'artifact', async check() {
      assert.equal((await get(metadataPath)).status, 200);
      assert.equal((await get(artifactPath)).status, 404);
    } },
    { fault: 'other-ca', async check() {
      const refused = await get(metadataPath).then(() => null, (e) => e);
      assert.match(refused?.code ?? '', /CERT|SIGNATURE/);
      const unchecked = await get(metadataPath, { rejectUnauthorized: false });
      assert.equal(unchecked.peer.issuer.CN, 'Untrusted test CA');
      assert.match(unchecked.peer.subjectaltname, /IP Address:127\.0\.0\.1/, 'only the chain is wrong');
      assert.deepEqual(unchecked.body, base.metadata);
    } },
    archiveCase('zip-extra', [...MAC_FILES, 'README.txt']),
    archiveCase('zip-directory', [...withoutIcon, 'web/', 'web/icon192.png'], (r) => {
      assert.ok(readZip(r.artifact).find((e) => e.name === 'web/').directory);
    }),
    archiveCase('zip-duplicate', [...MAC_FILES, 'desktop.so']),
    archiveCase('zip-duplicate-eight', [...MAC_FILES.slice(0, 6), 'desktop.so', 'web/icon192.png']),
    archiveCase('zip-no-icon', withoutIcon),
    archiveCase('zip-oversized', MAC_FILES, (r, tested) => {
      assert.equal(declared(r.artifact), EXPANDED_LIMIT + 1);
      assert.ok(tested, 'a sound archive, only large');
      assert.ok(r.artifact.length < 1 << 20, 'it deflates well');
    }),
    archiveCase('zip-at-limit', MAC_FILES, (r) => assert.equal(declared(r.artifact), EXPANDED_LIMIT)),
    archiveCase('zip-understated', MAC_FILES, (r) => {
      const updater = readZip(r.artifact).find((e) => e.name === 'updater.so');
      assert.equal(updater.declaredSize, FILES['updater.so'].length);
      assert.equal(updater.data.length, FILES['updater.so'].length + 25_000_000);
      assert.ok(declared(r.artifact) < EXPANDED_LIMIT);
    }),
  ];

  test('each fault changes what is served', async () => {
    for (const c of cases) {
      const answer = await fault(c.fault, c.on);
      assert.deepEqual([answer.fault, answer.on], [c.fault, c.on ?? null], c.fault);
      await c.check().catch((error) => {
        error.message = `${c.fault} ${c.on ?? ''}: ${error.message}`;
        throw error;
      });
      await fault(null);
      assert.deepEqual((await get(metadataPath)).body, base.metadata, `${c.fault} switched off`);
    }
  });

  test('every fault is covered by a case', async () => {
    const known = (await control('/control/release')).body.faults;
    assert.deepEqual([...new Set(cases.map((c) => c.fault))].sort(), [...known].sort());
  });

  test('reset restores the release and the certificate; the request log sees every download', async () => {
    await control('/control/reset', {});
    await fault('other-ca');
    await control('/control/reset', {});
    const after = await get(metadataPath);
    assert.deepEqual(after.body, base.metadata);
    assert.equal(after.peer.issuer.CN, 'devservice test CA');
    await fault('older');
    await control('/control/reset', {});
    assert.deepEqual((await get(metadataPath)).body, base.metadata);
    assert.deepEqual((await get(artifactPath)).body, base.artifact);
    assert.equal((await get('/downloads/elsewhere')).status, 404);
    await fault('not-found', 'artifact');
    await get(artifactPath);

    const log = (await control('/control/log')).body.requests.map((r) => [r.method, r.path, r.status, r.fault]);
    assert.deepEqual(log, [
      ['GET', metadataPath, 200, null],
      ['GET', artifactPath, 200, null],
      ['GET', '/downloads/elsewhere', 404, null],
      ['GET', artifactPath, 404, 'not-found'],
    ]);
    await control('/control/reset', {});
  });
});
