// Release server: the signed release metadata and artifacts below "/downloads/updates/", built from
// a module-form build or loaded from a folder written by release.js, and a set of scripted faults
// for the host's update tests. handle() answers every request whose path begins with "/downloads/";
// controlRoutes are merged into the control interface.
import { execFileSync } from 'node:child_process';
import { createHash, createPrivateKey, generateKeyPairSync, sign } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HttpError, isObject } from './http_util.js';
import { readZip, writeZip } from './zip.js';

export const PLATFORM = 'mac-source';
export const MODULES = ['crypto2', 'desktop', 'file_transfer', 'input_control', 'mac_support', 'photo_transfer', 'updater'];
export const ICON = 'web/icon192.png';
export const DEFAULT_EXT = '.so';
export const METADATA_FILE = 'stable.json';
// The host's limits: the metadata body and the sum of the archive's unpacked sizes.
export const METADATA_LIMIT = 65536;
export const EXPANDED_LIMIT = 20_000_000;
export const DEFAULT_VALID_SECONDS = 30 * 24 * 3600;

// The source install's file set in replacement order.
export function macFiles(ext = DEFAULT_EXT) {
  return [...MODULES.map((m) => m + ext), ICON];
}

export const artifactName = (version) => `vivavivodo-${version}-mac-source.zip`;
export const windowsArtifactName = (version) => `vivavivodo-${version}-windows.exe`;

const VERSION_PATTERN = /^\d{1,4}\.\d{1,4}\.\d{1,4}$/;

export function checkVersion(version) {
  if (typeof version !== 'string' || !VERSION_PATTERN.test(version)) {
    throw new Error(`Invalid release version ${JSON.stringify(version)}: three groups of 1 to 4 digits`);
  }
  return version;
}

// The eight files of a module-form build's bin folder, as [name, bytes] in replacement order.
// Modules are shipped stripped, as a release would be: an unoptimised test build's symbol tables
// alone would pass the installer's 20,000,000-byte limit.
export function readBuildFiles(binDir, ext = DEFAULT_EXT) {
  const scratch = mkdtempSync(join(tmpdir(), 'vvd-release-'));
  try {
    return macFiles(ext).map((name) => {
      const path = join(binDir, name);
      let bytes;
      try {
        bytes = readFileSync(path);
      } catch (error) {
        throw new Error(`Missing module file ${path} (${error.code ?? error.message}); is it a -DVVD_MODULE_FILES=ON build?`);
      }
      if (name.endsWith(ext) && bytes.subarray(0, 4).equals(ELF_MAGIC)) {
        const copy = join(scratch, name);
        execFileSync('strip', ['--strip-unneeded', '-o', copy, path]);
        bytes = readFileSync(copy);
      }
      return [name, bytes];
    });
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

const ELF_MAGIC = Buffer.from([0x7f, 0x45, 0x4c, 0x46]);

export function loadSigningKey(stateDir) {
  return createPrivateKey(readFileSync(join(stateDir, 'release_private.pem')));
}

// entries: [{ name, data, mode? }] or [name, bytes] pairs; issued (seconds) stamps every entry.
export function archive(files, issued = systemClock()) {
  return writeZip(files.map(toEntry), { date: new Date(issued * 1000) });
}

function toEntry(file) {
  if (!Array.isArray(file)) return file;
  const [name, data] = file;
  return { name, data, mode: name === ICON ? 0o100644 : 0o100755 };
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
// Seconds since the epoch; the release server takes another clock so tests sign reproducibly.
export const systemClock = () => Math.floor(Date.now() / 1000);

export function envelope(payload, signature, extra = {}) {
  return Buffer.from(
    JSON.stringify({ payload: payload.toString('base64'), signature: Buffer.from(signature).toString('base64'), ...extra }),
  );
}

// A signed release. artifacts: [{ platform, file, bytes }]. Returns the document, its exact bytes,
// the envelope bytes (stable.json) and the artifact bodies by file name.
export function signRelease({ version, issued, expires, key, artifacts }) {
  const document = {
    version,
    issued,
    expires,
    artifacts: Object.fromEntries(
      artifacts.map((a) => [a.platform, { file: a.file, sha256: sha256(a.bytes), size: a.bytes.length }]),
    ),
  };
  const payload = Buffer.from(JSON.stringify(document));
  return {
    document,
    payload,
    metadata: envelope(payload, sign(null, payload, key)),
    bodies: new Map(artifacts.map((a) => [a.file, a.bytes])),
  };
}

// files: [name, bytes] pairs of the source install; or windowsExe: the bytes of the Windows
// program, released as the "windows" artifact instead.
export function buildRelease({ files, windowsExe, version, key, issued = systemClock(), validSeconds = DEFAULT_VALID_SECONDS, zip }) {
  checkVersion(version);
  const artifact = windowsExe
    ? { platform: 'windows', file: windowsArtifactName(version), bytes: windowsExe }
    : { platform: PLATFORM, file: artifactName(version), bytes: zip ?? archive(files, issued) };
  return signRelease({ version, issued, expires: issued + validSeconds, key, artifacts: [artifact] });
}

// A folder written by release.js or scripts/release (or by hand): stable.json served byte for byte,
// each artifact it names, and for faults that re-sign the source files unpacked from the
// "mac-source" archive, or the Windows program when it is the only artifact.
export function loadReleaseDir(dir) {
  const metadata = readFileSync(join(dir, METADATA_FILE));
  const payload = Buffer.from(JSON.parse(metadata.toString('utf8')).payload, 'base64');
  const document = JSON.parse(payload.toString('utf8'));
  if (!isObject(document.artifacts)) throw new Error(`${METADATA_FILE} names no artifacts`);
  const bodies = new Map();
  for (const artifact of Object.values(document.artifacts)) {
    if (!/^[A-Za-z0-9._-]+$/.test(artifact.file ?? '')) throw new Error(`Bad artifact name ${JSON.stringify(artifact.file)}`);
    bodies.set(artifact.file, readFileSync(join(dir, artifact.file)));
  }
  const mac = document.artifacts[PLATFORM];
  const files = mac
    ? readZip(bodies.get(mac.file)).filter((e) => !e.directory).map((e) => [e.name, e.data])
    : null;
  // A folder with only the Windows program re-signs that for its faults.
  const windows = document.artifacts.windows;
  const windowsExe = windows && !mac ? bodies.get(windows.file) : undefined;
  return { document, payload, metadata, bodies, files, windowsExe };
}

// Archive faults: a properly signed release whose "mac-source" ZIP breaks one rule of the installer.
const ARCHIVE_FAULTS = {
  'zip-extra': (entries) => [...entries, { name: 'README.txt', data: Buffer.from('not part of the install\n') }],
  'zip-directory': (entries) => [
    ...entries.filter((e) => e.name !== ICON),
    { name: 'web/', directory: true },
    ...entries.filter((e) => e.name === ICON),
  ],
  // Nine entries, the second "desktop" with other bytes: which one would be installed?
  'zip-duplicate': (entries) => [...entries, { ...moduleEntry(entries, 'desktop'), data: Buffer.from('second copy\n') }],
  // Eight entries, so only the set comparison can catch it: "desktop" twice, "updater" missing.
  'zip-duplicate-eight': (entries) =>
    entries.map((e) => (e === moduleEntry(entries, 'updater') ? { ...moduleEntry(entries, 'desktop'), data: Buffer.from('twin\n') } : e)),
  'zip-no-icon': (entries) => entries.filter((e) => e.name !== ICON),
  'zip-oversized': (entries) => padTo(entries, EXPANDED_LIMIT + 1),
  'zip-at-limit': (entries) => padTo(entries, EXPANDED_LIMIT),
  // Headers claim the original size of "updater" while its data unpacks to 25 MB: a reader must
  // not trust the declaration while unpacking.
  'zip-understated': (entries) => {
    const updater = moduleEntry(entries, 'updater');
    const data = Buffer.concat([updater.data, Buffer.alloc(25_000_000)]);
    return entries.map((e) => (e === updater ? { ...e, data, declaredSize: updater.data.length } : e));
  },
};

function moduleEntry(entries, module) {
  const found = entries.find((e) => e.name.startsWith(`${module}.`) || e.name === module);
  if (!found) throw new HttpError(409, `The release has no "${module}" module file.`);
  return found;
}

// Real data: zeros after the icon's bytes (ignored after a PNG's end), so the archive stays small.
function padTo(entries, total) {
  const sum = entries.reduce((n, e) => n + e.data.length, 0);
  if (sum > total) throw new HttpError(409, `The release's files already hold ${sum} bytes.`);
  return entries.map((e) => (e.name === ICON ? { ...e, data: Buffer.concat([e.data, Buffer.alloc(total - sum)]) } : e));
}

// Faults on how one body is sent; "on" picks stable.json ("metadata") or the artifact ("artifact").
const TRANSPORT_FAULTS = new Set(['oversized', 'endless', 'slow', 'redirect-outside', 'redirect-inside', 'not-found']);
const TARGETS = new Set(['metadata', 'artifact']);

export const FAULTS = [
  'wrong-key',
  'changed-payload',
  'expired',
  'future',
  'older',
  'same-version',
  'no-mac-source',
  'metadata-at-limit',
  'changed-artifact',
  'short-artifact',
  'other-ca',
  ...TRANSPORT_FAULTS,
  ...Object.keys(ARCHIVE_FAULTS),
];

// The served form of a release under a fault that changes what is signed or sent (not how).
function faultedRelease(fault, on, base, key, now) {
  const { version } = base.document;
  const files = () => {
    if (!base.files) throw new HttpError(409, 'The release has no "mac-source" archive to rebuild.');
    return base.files;
  };
  // What the published release was built from: the Windows program or the source files.
  const source = () => (base.windowsExe ? { windowsExe: base.windowsExe } : { files: files() });
  const build = (options) => buildRelease({ ...source(), version, key: key(), issued: now(), ...options });
  const padded = (length) => {
    const parsed = JSON.parse(base.metadata.toString('utf8'));
    const plain = Buffer.byteLength(JSON.stringify({ ...parsed, padding: '' }));
    if (plain > length) throw new HttpError(409, 'The metadata is already too long.');
    return Buffer.from(JSON.stringify({ ...parsed, padding: ' '.repeat(length - plain) }));
  };
  const withArtifact = (change) => {
    const bodies = new Map(base.bodies);
    const file = base.document.artifacts[PLATFORM]?.file ?? [...bodies.keys()][0];
    bodies.set(file, change(bodies.get(file)));
    return { ...base, bodies };
  };

  if (fault in ARCHIVE_FAULTS) {
    const entries = files().map(toEntry);
    return build({ zip: writeZip(ARCHIVE_FAULTS[fault](entries), { date: new Date(now() * 1000) }) });
  }
  switch (fault) {
    case 'wrong-key':
      return buildRelease({ ...source(), version, key: generateKeyPairSync('ed25519').privateKey, issued: now() });
    case 'changed-payload': {
      // Still valid JSON with a newer version, so only the signature check can refuse it.
      const release = build();
      const payload = Buffer.from(release.payload);
      const at = payload.indexOf(`"version":"${version}"`) + `"version":"${version}"`.length - 2;
      payload[at] = payload[at] === 0x39 ? 0x38 : payload[at] + 1;
      const signature = Buffer.from(JSON.parse(release.metadata.toString('utf8')).signature, 'base64');
      return { ...release, payload, document: JSON.parse(payload.toString('utf8')), metadata: envelope(payload, signature) };
    }
    case 'expired':
      return build({ issued: now() - 7200, validSeconds: 7140 });
    case 'future':
      return build({ issued: now() + 3600 });
    case 'older':
      return buildRelease({ ...source(), version: '2.7.1', key: key(), issued: now() });
    case 'same-version':
      return buildRelease({ ...source(), version: '2.7.2', key: key(), issued: now() });
    case 'no-mac-source': {
      const issued = now();
      const bytes = Buffer.from('MZ not a real executable\n');
      return signRelease({
        version,
        issued,
        expires: issued + DEFAULT_VALID_SECONDS,
        key: key(),
        artifacts: [{ platform: 'windows', file: `vivavivodo-${version}-windows.exe`, bytes }],
      });
    }
    case 'metadata-at-limit':
      return { ...base, metadata: padded(METADATA_LIMIT) };
    case 'oversized':
      // The metadata padded past the host's limit (still validly signed), or one byte past the signed size.
      if (on === 'metadata') return { ...base, metadata: padded(METADATA_LIMIT + 1) };
      return withArtifact((b) => Buffer.concat([b, Buffer.from([0])]));
    case 'changed-artifact':
      return withArtifact((b) => {
        const changed = Buffer.from(b);
        changed[changed.length >> 1] ^= 0xff;
        return changed;
      });
    case 'short-artifact':
      return withArtifact((b) => b.subarray(0, b.length - 1));
    default:
      return base;
  }
}

export function createReleaseServer({ stateDir, apiServer, requestLog, clock = systemClock }) {
  let base = null; // the published release: { document, payload, metadata, bodies, files }
  let served = null; // what is sent now: base, or its faulted form
  let fault = null; // { name, on }
  let otherCa = null;
  let signingKey = null;
  const key = () => (signingKey ??= loadSigningKey(stateDir));

  const setCertificate = (useOther) => {
    if (!apiServer) return;
    if (useOther) {
      otherCa ??= makeOtherCa();
      apiServer.setSecureContext(otherCa);
    } else {
      apiServer.setSecureContext({
        key: readFileSync(join(stateDir, 'server-key.pem')),
        cert: readFileSync(join(stateDir, 'server.pem')),
      });
    }
    // Kept-alive connections would go on with the old certificate.
    apiServer.closeIdleConnections();
  };

  const setFault = (name, on) => {
    if (name === null) {
      if (fault?.name === 'other-ca') setCertificate(false);
      fault = null;
      served = base;
      return;
    }
    if (!FAULTS.includes(name)) throw new HttpError(400, `Unknown fault ${JSON.stringify(name)}; known: ${FAULTS.join(', ')}.`);
    if (!base) throw new HttpError(409, 'No release is published.');
    const target = on ?? 'metadata';
    if (!TARGETS.has(target)) throw new HttpError(400, '"on" must be "metadata" or "artifact".');
    const next = faultedRelease(name, target, base, key, clock);
    setFault(null);
    if (name === 'other-ca') setCertificate(true);
    served = next;
    fault = { name, on: TRANSPORT_FAULTS.has(name) ? target : null };
  };

  const summary = () => ({
    published: Boolean(base),
    document: served?.document ?? null,
    metadata_bytes: served?.metadata.length ?? 0,
    fault: fault?.name ?? null,
    on: fault?.on ?? null,
  });

  const controlRoutes = {
    // {"dir": folder with stable.json and its artifacts}, {"from": bin folder, "version",
    // "valid_seconds"?, "ext"?} or {"windows": the Windows program's file, "version", "valid_seconds"?}
    'POST /control/release': ({ body }) => {
      let release;
      if (typeof body.dir === 'string') {
        release = loadReleaseDir(body.dir);
      } else if (typeof body.from === 'string' || typeof body.windows === 'string') {
        if (typeof body.version !== 'string' || !VERSION_PATTERN.test(body.version)) {
          throw new HttpError(400, '"version" must be three groups of 1 to 4 digits.');
        }
        const validSeconds = body.valid_seconds ?? DEFAULT_VALID_SECONDS;
        if (!Number.isInteger(validSeconds)) throw new HttpError(400, '"valid_seconds" must be an integer.');
        const source = typeof body.windows === 'string'
          ? { windowsExe: readFileSync(body.windows) }
          : { files: readBuildFiles(body.from, body.ext ?? DEFAULT_EXT) };
        release = { ...buildRelease({ ...source, version: body.version, key: key(), issued: clock(), validSeconds }), ...source };
      } else {
        throw new HttpError(400, 'Give "dir", "from" or "windows", and "version".');
      }
      setFault(null);
      base = release;
      served = release;
      return summary();
    },

    // {"fault": name or null, "on": "metadata" | "artifact" for the faults of how a body is sent}
    'POST /control/release/fault': ({ body }) => {
      if (body.fault !== null && typeof body.fault !== 'string') throw new HttpError(400, '"fault" must be a name or null.');
      setFault(body.fault, body.on);
      return summary();
    },

    'GET /control/release': () => ({ ...summary(), faults: FAULTS }),
  };

  function handle(req, res) {
    const path = new URL(req.url, 'https://localhost').pathname;
    const active = fault;
    const record = (status) =>
      requestLog?.addRequest({ method: req.method, path, status, auth: Boolean(req.headers.authorization), host: req.headers.host ?? null, fault: active?.name ?? null });
    const plain = (status, text, headers = {}) => {
      record(status);
      res.writeHead(status, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(text), ...headers });
      res.end(text);
    };

    if (req.method !== 'GET') return plain(405, 'Method not allowed.', { Allow: 'GET' });
    const match = /^\/downloads\/updates\/(v\/)?([A-Za-z0-9._-]+)$/.exec(path);
    const name = match?.[2];
    const body = !served || !name ? undefined : name === METADATA_FILE ? served.metadata : served.bodies.get(name);
    if (!body) return plain(404, 'Not found.');

    const target = name === METADATA_FILE ? 'metadata' : 'artifact';
    const type = target === 'metadata' ? 'application/json' : 'application/zip';
    const transport = active?.on === target ? active.name : null;
    // The "v/" copies are the redirects' destinations and are never redirected again.
    const redirected = Boolean(match[1]);

    if (transport === 'not-found') return plain(404, 'Not found.');
    if (transport === 'redirect-inside' && !redirected) {
      return plain(302, 'Moved.', { Location: `/downloads/updates/v/${name}` });
    }
    if (transport === 'redirect-outside' && !redirected) {
      // The same server under its other name is another origin as text.
      const hostname = new URL(`https://${req.headers.host ?? '127.0.0.1'}`).hostname;
      const other = hostname === 'localhost' ? '127.0.0.1' : 'localhost';
      return plain(302, 'Moved.', { Location: `https://${other}:${req.socket.localPort}/downloads/updates/v/${name}` });
    }

    record(200);
    if (transport === 'endless') return sendEndless(res, body, type, target === 'metadata' ? 0x20 : 0);
    if (transport === 'slow') {
      // A few bytes, then nothing until the client gives up.
      res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length });
      res.write(body.subarray(0, 8));
      return undefined;
    }
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length });
    res.end(body);
    return undefined;
  }

  return {
    controlRoutes,
    handle,
    // Faults off and the .state certificate back; the published release stays.
    reset() {
      setFault(null);
    },
  };
}

// The body, then filler for as long as the client reads.
function sendEndless(res, body, type, fillByte) {
  const filler = Buffer.alloc(64 * 1024, fillByte);
  let closed = false;
  res.once('close', () => {
    closed = true;
  });
  res.writeHead(200, { 'Content-Type': type });
  res.write(body);
  const pump = () => {
    while (!closed) {
      if (!res.write(filler)) {
        res.once('drain', pump);
        return;
      }
    }
  };
  pump();
}

// A CA and leaf for 127.0.0.1 and localhost that no client here trusts, made once per process.
function makeOtherCa() {
  const dir = mkdtempSync(join(tmpdir(), 'devservice-other-ca-'));
  try {
    const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
    openssl('req', '-x509', ...ec, '-days', '2', '-subj', '/CN=Untrusted test CA', '-keyout', 'ca-key.pem', '-out', 'ca.pem',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    openssl('req', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', 'key.pem', '-out', 'leaf.csr');
    writeFileSync(join(dir, 'leaf.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
    openssl('x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial', '-days', '2',
      '-extfile', 'leaf.ext', '-out', 'leaf.pem');
    const cert = Buffer.concat([readFileSync(join(dir, 'leaf.pem')), readFileSync(join(dir, 'ca.pem'))]);
    return { key: readFileSync(join(dir, 'key.pem')), cert };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
