// A release folder as scripts/release writes it and scripts/verify-release checks it: the
// artifacts, stable.json (the signed envelope the program fetches, exactly as it reads it),
// SHA256SUMS, the bill of materials, build-info.json and the CA bundle built in (cacert.pem).
import { createHash, createPrivateKey, createPublicKey, verify } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  DEFAULT_VALID_SECONDS, ICON, METADATA_FILE, artifactName, readBuildFiles, signRelease, windowsArtifactName,
} from '../../devservice/lib/releases.js';
import { readZip, writeZip } from '../../devservice/lib/zip.js';
import { BOM_FILE, makeBom } from './bom.js';
import { CA_FILE, INFO_FILE, checkInfo, publicKeyOf, readInfo } from './info.js';
import { parsePins } from './pins.js';

export const SUMS_FILE = 'SHA256SUMS';
export const fileOf = { windows: windowsArtifactName, 'mac-source': artifactName };

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const ED25519_SPKI = Buffer.from('302a300506032b6570032100', 'hex');

// The source install's archive: the eight files in their fixed order, each stored (no compressor
// whose output could change with its version), with fixed times and modes.
export function writeArchive({ from, ext, date, out }) {
  const entries = readBuildFiles(from, ext).map(([name, data]) => ({
    name, data, method: 'store', mode: name === ICON ? 0o100644 : 0o100755,
  }));
  writeFileSync(out, writeZip(entries, { date: new Date(date * 1000) }));
}

// built: { windows?: { exe, unsigned, authenticode }, 'mac-source'?: { archive } }, the files as
// they are published. Writes the folder `out`, which must not hold anything yet.
export function writeFolder({ info, built, keyFile, pinsFile, caBundle, out, issued, validSeconds = DEFAULT_VALID_SECONDS }) {
  checkInfo(info);
  if (publicKeyOf(keyFile) !== info.settings.VVD_PUBLIC_KEY) throw new Error(`${keyFile} is not the key whose public half the program carries`);
  if (existsSync(out) && readdirSync(out).length) throw new Error(`${out} is not empty`);
  mkdirSync(out, { recursive: true });

  const artifacts = {};
  const signed = [];
  for (const platform of info.artifacts) {
    const source = platform === 'windows' ? built.windows?.exe : built['mac-source']?.archive;
    if (!source) throw new Error(`no ${platform} artifact was built`);
    const file = fileOf[platform](info.version);
    const bytes = readFileSync(source);
    writeFileSync(join(out, file), bytes);
    artifacts[platform] = { file, sha256: sha256(bytes), size: bytes.length };
    if (platform === 'windows') {
      artifacts.windows.unsigned_sha256 = sha256(readFileSync(built.windows.unsigned));
      artifacts.windows.authenticode = built.windows.authenticode ?? null;
    } else {
      artifacts[platform].entries = readZip(bytes).map((e) => [e.name, sha256(e.data)]);
    }
    signed.push({ platform, file, bytes });
  }
  const release = signRelease({
    version: info.version, issued, expires: issued + validSeconds, key: createPrivateKey(readFileSync(keyFile)), artifacts: signed,
  });
  writeFileSync(join(out, METADATA_FILE), release.metadata);
  copyFileSync(caBundle, join(out, CA_FILE));

  const results = Object.fromEntries(Object.entries(artifacts).map(([platform, a]) => {
    const { entries, ...kept } = a;
    return [platform, kept];
  }));
  writeFileSync(join(out, INFO_FILE), `${JSON.stringify({ ...info, results }, null, 2)}\n`);
  const bom = makeBom({ info, artifacts, pins: parsePins(readFileSync(pinsFile, 'utf8')) });
  writeFileSync(join(out, BOM_FILE), `${JSON.stringify(bom, null, 2)}\n`);
  writeFileSync(join(out, SUMS_FILE), sumsOf(out));
  return { document: release.document };
}

// sha256sum's own form, by name, of every file but SHA256SUMS.
function sumsOf(dir) {
  return readdirSync(dir).filter((n) => n !== SUMS_FILE).sort()
    .map((name) => `${sha256(readFileSync(join(dir, name)))}  ${name}\n`).join('');
}

// Every check of a folder that needs no build: the sums, the envelope's signature with the key
// the program carries, the document against the artifacts and the bill of materials. Returns
// { info, document, notes }; throws with the first thing wrong, naming the file.
export function checkFolder(dir, now = Math.floor(Date.now() / 1000)) {
  const info = readInfo(join(dir, INFO_FILE));
  const notes = [];

  const listed = new Map();
  for (const line of readFileSync(join(dir, SUMS_FILE), 'utf8').split('\n').filter(Boolean)) {
    const m = /^([0-9a-f]{64})  ([A-Za-z0-9._-]+)$/.exec(line);
    if (!m) throw new Error(`${SUMS_FILE}: cannot read ${JSON.stringify(line)}`);
    listed.set(m[2], m[1]);
  }
  for (const name of readdirSync(dir).filter((n) => n !== SUMS_FILE).sort()) {
    if (!listed.has(name)) throw new Error(`${name} is in the folder but not in ${SUMS_FILE}`);
  }
  for (const [name, expected] of listed) {
    if (!existsSync(join(dir, name))) throw new Error(`${name} is in ${SUMS_FILE} but not in the folder`);
    const got = sha256(readFileSync(join(dir, name)));
    if (got !== expected) throw new Error(`${name} does not match ${SUMS_FILE}: its SHA-256 is ${got}, ${SUMS_FILE} says ${expected}`);
  }

  const envelope = JSON.parse(readFileSync(join(dir, METADATA_FILE), 'utf8'));
  const payload = Buffer.from(envelope.payload ?? '', 'base64');
  const signature = Buffer.from(envelope.signature ?? '', 'base64');
  const key = createPublicKey({ key: Buffer.concat([ED25519_SPKI, Buffer.from(info.settings.VVD_PUBLIC_KEY, 'base64')]), format: 'der', type: 'spki' });
  if (signature.length !== 64 || !verify(null, payload, key, signature)) {
    throw new Error(`${METADATA_FILE}: the signature does not verify with the public key the program carries (${info.settings.VVD_PUBLIC_KEY})`);
  }
  const document = JSON.parse(payload.toString('utf8'));
  if (document.version !== info.version) throw new Error(`${METADATA_FILE} is signed for version ${document.version}, the build for ${info.version}`);
  const platforms = Object.keys(document.artifacts ?? {});
  if (platforms.sort().join() !== [...info.artifacts].sort().join()) {
    throw new Error(`${METADATA_FILE} names the artifacts ${platforms.join(', ')}, the build made ${info.artifacts.join(', ')}`);
  }
  for (const platform of info.artifacts) {
    const a = document.artifacts[platform];
    const bytes = readFileSync(join(dir, a.file));
    if (a.file !== fileOf[platform](info.version) || a.size !== bytes.length || a.sha256 !== sha256(bytes)) {
      throw new Error(`${a.file}: not the ${platform} artifact that ${METADATA_FILE} signs (size ${a.size}, SHA-256 ${a.sha256})`);
    }
  }
  if (now > document.expires) notes.push(`${METADATA_FILE} expired at ${new Date(document.expires * 1000).toISOString()}; the program no longer takes it`);

  const bom = JSON.parse(readFileSync(join(dir, BOM_FILE), 'utf8'));
  for (const platform of info.artifacts) {
    const component = bom.components?.find((c) => c['bom-ref'] === platform);
    if (component?.hashes?.[0]?.content !== document.artifacts[platform].sha256) {
      throw new Error(`${BOM_FILE} does not describe the ${platform} artifact of this folder`);
    }
  }
  return { info, document, notes };
}

// Where an offset of an artifact lies, for a reader of a difference: a PE section or header, a
// ZIP entry's header or data, or the central directory.
export function describeOffset(bytes, offset) {
  if (isPe(bytes)) return describePe(bytes, offset);
  if (bytes.readUInt32LE(0) === 0x04034b50) return describeZip(bytes, offset);
  return 'in a file of unknown form';
}

// Authenticode signing pads a program to a multiple of 8 bytes and rewrites its header checksum,
// and removing the signature keeps both: a program already padded, with its checksum, is signed
// and unsigned back to its own bytes.
export function padForSigning(bytes) {
  const padded = Buffer.concat([bytes, Buffer.alloc((8 - (bytes.length % 8)) % 8)]);
  padded.writeUInt32LE(peChecksum(padded), checksumAt(padded));
  return padded;
}

const checksumAt = (bytes) => bytes.readUInt32LE(0x3c) + 24 + 64;
const isPe = (bytes) => bytes.length > 0x40 && bytes.subarray(0, 2).toString('latin1') === 'MZ';

// The PE header checksum: the file's 16-bit words summed with carries, the checksum itself left
// out, plus the file's length.
export function peChecksum(bytes) {
  const skip = checksumAt(bytes);
  let sum = 0;
  for (let i = 0; i < bytes.length; i += 2) {
    if (i === skip || i === skip + 2) continue;
    sum += i + 1 < bytes.length ? bytes.readUInt16LE(i) : bytes[i];
    sum = (sum & 0xffff) + (sum >>> 16);
  }
  sum = (sum & 0xffff) + (sum >>> 16);
  return (sum + bytes.length) >>> 0;
}

// null when the two are the same bytes; else where they first differ and how much. A program's
// header checksum differs with any other byte, so it is named apart.
export function compareArtifacts(released, rebuilt) {
  if (released.equals(rebuilt)) return null;
  const checksum = isPe(rebuilt) ? checksumAt(rebuilt) : -1;
  let first = -1;
  let count = 0;
  let inChecksum = false;
  for (let i = 0; i < Math.min(released.length, rebuilt.length); i++) {
    if (released[i] === rebuilt[i]) continue;
    if (i >= checksum && i < checksum + 4) {
      inChecksum = true;
    } else {
      if (first < 0) first = i;
      count++;
    }
  }
  const parts = [];
  if (first >= 0) parts.push(`first at byte offset ${first} (0x${first.toString(16)}), ${describeOffset(rebuilt, first)}; differing bytes: ${count}${inChecksum ? ', besides the header checksum' : ''}`);
  else if (inChecksum) parts.push('only the header checksum differs');
  if (released.length !== rebuilt.length) parts.push(`the release's ${released.length} bytes, the rebuild's ${rebuilt.length}`);
  return parts.join('; ');
}

// The sections of a PE file: [{ name, start, size }] in the file.
export function peSections(bytes) {
  const pe = bytes.readUInt32LE(0x3c);
  const table = pe + 24 + bytes.readUInt16LE(pe + 20);
  return Array.from({ length: bytes.readUInt16LE(pe + 6) }, (_, i) => {
    const at = table + i * 40;
    return {
      name: bytes.subarray(at, at + 8).toString('latin1').replace(/\0.*$/s, ''),
      size: bytes.readUInt32LE(at + 16),
      start: bytes.readUInt32LE(at + 20),
    };
  });
}

function describePe(bytes, offset) {
  const pe = bytes.readUInt32LE(0x3c);
  const sections = peSections(bytes);
  const section = sections.find((s) => offset >= s.start && offset < s.start + s.size);
  if (section) return `in section ${section.name}, ${offset - section.start} bytes into it`;
  const table = pe + 24 + bytes.readUInt16LE(pe + 20);
  if (offset < table + sections.length * 40) return offset < pe + 24 ? 'in the PE header' : 'in the PE optional header or section table';
  const end = Math.max(...sections.map((s) => s.start + s.size));
  return offset >= end ? 'after the last section (where an Authenticode signature lies)' : 'between sections';
}

function describeZip(bytes, offset) {
  const entries = [];
  for (let at = 0; at + 30 <= bytes.length && bytes.readUInt32LE(at) === 0x04034b50;) {
    const name = bytes.subarray(at + 30, at + 30 + bytes.readUInt16LE(at + 26)).toString('utf8');
    const data = at + 30 + bytes.readUInt16LE(at + 26) + bytes.readUInt16LE(at + 28);
    const next = data + bytes.readUInt32LE(at + 18);
    entries.push({ name, at, data, next });
    at = next;
  }
  for (const e of entries) {
    if (offset >= e.at && offset < e.data) return `in the local header of entry ${e.name}`;
    if (offset >= e.data && offset < e.next) return `in the data of entry ${e.name}, ${offset - e.data} bytes into it`;
  }
  return 'in the central directory';
}
