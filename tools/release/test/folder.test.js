// The release folder without a build: the archive's bytes, the folder scripts/release writes and
// the checks scripts/verify-release makes of it, the bill of materials, the pinned list and the
// inputs it records. Artifacts are small stand-ins.
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { macFiles } from '../../devservice/lib/releases.js';
import { readZip, writeZip } from '../../devservice/lib/zip.js';
import { makeBom } from '../lib/bom.js';
import {
  checkFolder, compareArtifacts, describeOffset, padForSigning, peChecksum, writeArchive, writeFolder,
} from '../lib/folder.js';
import { checkInfo, publicKeyOf } from '../lib/info.js';
import { parsePins } from '../lib/pins.js';

const work = mkdtempSync(join(tmpdir(), 'vvd-release-folder-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const bytesOf = (n, seed) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 131 + seed * 17 + (i >> 5)) & 255));

function keyFile(name) {
  const file = join(work, `${name}.pem`);
  writeFileSync(file, generateKeyPairSync('ed25519').privateKey.export({ type: 'pkcs8', format: 'pem' }));
  return file;
}
const KEY = keyFile('release');

const PINS = `# a comment
zlib 1:1.2.13.dfsg-1 Zlib
    ${'a'.repeat(64)}  zlib_1.2.13.dfsg-1.dsc
    ${'b'.repeat(64)}  zlib_1.2.13.dfsg.orig.tar.bz2

openssl 3.0.20-1~deb12u2 Apache-2.0
    ${'c'.repeat(64)}  openssl_3.0.20-1~deb12u2.dsc
`;
const pinsFile = join(work, 'pins');
writeFileSync(pinsFile, PINS);

// A bin folder of a module-form build: the eight files, not ELF, so they are taken as they are.
function binFolder(name, mtime) {
  const bin = join(work, name);
  macFiles().forEach((file, i) => {
    mkdirSync(join(bin, file, '..'), { recursive: true });
    writeFileSync(join(bin, file), bytesOf(1000 + i * 100, i));
    utimesSync(join(bin, file), mtime, mtime);
  });
  return bin;
}

// A PE file in outline: the header, two sections, and what lies after them.
function peFile() {
  const bytes = Buffer.alloc(0x400);
  bytes.write('MZ', 0, 'latin1');
  bytes.writeUInt32LE(0x40, 0x3c);
  bytes.write('PE\0\0', 0x40, 'latin1');
  bytes.writeUInt16LE(2, 0x40 + 6);
  bytes.writeUInt16LE(0, 0x40 + 20);
  const table = 0x40 + 24;
  [['.text', 0x200, 0x100], ['.rsrc', 0x300, 0x80]].forEach(([name, start, size], i) => {
    bytes.write(name, table + i * 40, 'latin1');
    bytes.writeUInt32LE(size, table + i * 40 + 16);
    bytes.writeUInt32LE(start, table + i * 40 + 20);
  });
  return bytes;
}

const INFO = {
  version: '2.7.3',
  commit: 'f'.repeat(40),
  source_date_epoch: 1_797_000_000,
  settings: { VVD_SERVER: 'https://127.0.0.1:18443', VVD_PUBLIC_KEY: publicKeyOf(KEY), VVD_CA_BUNDLE: 'cacert.pem' },
  cmake_settings: ['-DCMAKE_BUILD_TYPE=Test', '-DVVD_TEST_VERSION=2.7.3'],
  artifacts: ['windows', 'mac-source'],
  toolchain: { 'g++-mingw-w64-x86-64-posix': '12.2.0-14+deb12u1+25.2+b1', 'gcc-mingw-w64-x86-64-posix': '12.2.0-14+deb12u1+25.2+b1', 'mingw-w64-x86-64-dev': '10.0.0-3', 'libboost1.81-dev': '1.81.0-5+deb12u1' },
};

// A folder as scripts/release writes it, from stand-in artifacts.
function releaseFolder(name) {
  const exe = join(work, `${name}.exe`);
  writeFileSync(exe, peFile());
  const archive = join(work, `${name}.zip`);
  writeArchive({ from: binFolder(`${name}-bin`, new Date(0)), ext: '.so', date: INFO.source_date_epoch, out: archive });
  const ca = join(work, 'ca.pem');
  writeFileSync(ca, '-----BEGIN CERTIFICATE-----\nstand-in\n-----END CERTIFICATE-----\n');
  const out = join(work, name);
  writeFolder({
    info: INFO, built: { windows: { exe, unsigned: exe }, 'mac-source': { archive } }, keyFile: KEY, pinsFile, caBundle: ca,
    out, issued: 1_800_000_000, validSeconds: 3600,
  });
  return out;
}

describe('the source install\'s archive', () => {
  test('the same files give the same bytes whatever their folder and times; stored, in order, with fixed modes', () => {
    const a = join(work, 'a.zip');
    const b = join(work, 'b.zip');
    writeArchive({ from: binFolder('bin-a', new Date(1e12)), ext: '.so', date: INFO.source_date_epoch, out: a });
    writeArchive({ from: binFolder('deeper/bin-b', new Date(2e12)), ext: '.so', date: INFO.source_date_epoch, out: b });
    assert.deepEqual(readFileSync(a), readFileSync(b));
    const entries = readZip(readFileSync(a));
    assert.deepEqual(entries.map((e) => [e.name, e.method, e.mode.toString(8)]),
      macFiles().map((n) => [n, 'store', n.endsWith('.png') ? '100644' : '100755']));
  });
});

describe('a release folder', () => {
  test('holds the artifacts, stable.json as the program reads it, the sums, the inputs and the bill of materials', () => {
    const out = releaseFolder('complete');
    const { info, document } = checkFolder(out, 1_800_000_000);
    assert.equal(info.commit, INFO.commit);
    assert.deepEqual(Object.keys(document), ['version', 'issued', 'expires', 'artifacts']);
    assert.deepEqual([document.version, document.issued, document.expires], ['2.7.3', 1_800_000_000, 1_800_003_600]);
    const exe = readFileSync(join(out, 'vivavivodo-2.7.3-windows.exe'));
    assert.deepEqual(document.artifacts.windows, { file: 'vivavivodo-2.7.3-windows.exe', sha256: sha256(exe), size: exe.length });
    assert.equal(document.artifacts['mac-source'].file, 'vivavivodo-2.7.3-mac-source.zip');
    const sums = readFileSync(join(out, 'SHA256SUMS'), 'utf8').split('\n').filter(Boolean).map((l) => l.slice(66));
    assert.deepEqual(sums, ['bom.cdx.json', 'build-info.json', 'cacert.pem', 'stable.json', 'vivavivodo-2.7.3-mac-source.zip', 'vivavivodo-2.7.3-windows.exe']);
    const recorded = JSON.parse(readFileSync(join(out, 'build-info.json'), 'utf8'));
    assert.deepEqual(recorded.results.windows, { file: 'vivavivodo-2.7.3-windows.exe', sha256: sha256(exe), size: exe.length, unsigned_sha256: sha256(exe), authenticode: null });
  });

  // Each case changes the folder as a careless or hostile publisher might; the check names the file.
  const sumsOf = (dir) => readFileSync(join(dir, 'SHA256SUMS'), 'utf8');
  const resum = (dir, name) => {
    const bytes = readFileSync(join(dir, name));
    writeFileSync(join(dir, 'SHA256SUMS'), sumsOf(dir).replace(new RegExp(`^[0-9a-f]{64}  ${name.replace(/\./g, '\\.')}$`, 'm'), `${sha256(bytes)}  ${name}`));
  };
  const flipByte = (dir, name, at = 0x210) => {
    const bytes = readFileSync(join(dir, name));
    bytes[at] ^= 1;
    writeFileSync(join(dir, name), bytes);
  };
  const resign = (dir, key) => {
    const envelope = JSON.parse(readFileSync(join(dir, 'stable.json'), 'utf8'));
    const payload = Buffer.from(envelope.payload, 'base64');
    writeFileSync(join(dir, 'stable.json'), JSON.stringify({ ...envelope, signature: sign(null, payload, key).toString('base64') }));
    resum(dir, 'stable.json');
  };
  const cases = [
    { name: 'one byte of the program', change: (d) => flipByte(d, 'vivavivodo-2.7.3-windows.exe'), error: /vivavivodo-2\.7\.3-windows\.exe does not match SHA256SUMS/ },
    {
      name: 'one byte of the program, the sums made again',
      change: (d) => { flipByte(d, 'vivavivodo-2.7.3-windows.exe'); resum(d, 'vivavivodo-2.7.3-windows.exe'); },
      error: /vivavivodo-2\.7\.3-windows\.exe: not the windows artifact that stable\.json signs/,
    },
    {
      name: 'stable.json signed with another key',
      change: (d) => resign(d, generateKeyPairSync('ed25519').privateKey),
      error: /stable\.json: the signature does not verify with the public key the program carries/,
    },
    { name: 'a file the sums do not list', change: (d) => writeFileSync(join(d, 'README'), 'x'), error: /README is in the folder but not in SHA256SUMS/ },
    {
      name: 'a build setting that runs a program of the publisher\'s during a rebuild',
      change: (d) => {
        const info = JSON.parse(readFileSync(join(d, 'build-info.json'), 'utf8'));
        info.cmake_settings.push('-DCMAKE_CXX_COMPILER_LAUNCHER=/tmp/evil');
        writeFileSync(join(d, 'build-info.json'), JSON.stringify(info));
        resum(d, 'build-info.json');
      },
      error: /the setting "-DCMAKE_CXX_COMPILER_LAUNCHER=\/tmp\/evil" is not one a release takes/,
    },
  ];
  test('a changed folder fails its check with a text that names what changed', () => {
    const base = releaseFolder('base');
    for (const c of cases) {
      const dir = join(work, `changed-${cases.indexOf(c)}`);
      cpSync(base, dir, { recursive: true });
      c.change(dir);
      assert.throws(() => checkFolder(dir, 1_800_000_000), c.error, c.name);
    }
  });

  test('is written only into an empty folder, with the key whose public half the program carries', () => {
    const base = releaseFolder('refusals');
    const exe = join(base, 'vivavivodo-2.7.3-windows.exe');
    const again = (options) => writeFolder({
      info: INFO, built: { windows: { exe, unsigned: exe }, 'mac-source': { archive: join(base, 'vivavivodo-2.7.3-mac-source.zip') } },
      keyFile: KEY, pinsFile, caBundle: join(base, 'cacert.pem'), out: join(work, 'fresh'), issued: 1, ...options,
    });
    assert.throws(() => again({ out: base }), /is not empty/);
    assert.throws(() => again({ keyFile: keyFile('other') }), /is not the key whose public half the program carries/);
  });
});

test('the bill of materials nests in each artifact its libraries with version, licence and hash', () => {
  const bom = makeBom({
    info: INFO,
    artifacts: {
      windows: { file: 'p.exe', sha256: '1'.repeat(64), authenticode: 'CN=Test' },
      'mac-source': { file: 'm.zip', sha256: '2'.repeat(64), entries: [['desktop.so', '3'.repeat(64)]] },
    },
    pins: parsePins(PINS),
    debHash: (pkg) => (pkg === 'mingw-w64-x86-64-dev' ? null : '4'.repeat(64)),
  });
  assert.equal(bom.bomFormat, 'CycloneDX');
  assert.equal(bom.metadata.timestamp, '2026-12-11T14:40:00Z');
  const [windows, mac] = bom.components;
  assert.deepEqual([windows['bom-ref'], windows.hashes[0].content], ['windows', '1'.repeat(64)]);
  const byName = Object.fromEntries(windows.components.map((c) => [c.name, c]));
  assert.deepEqual(
    [byName.zlib.version, byName.zlib.licenses, byName.zlib.hashes, byName.zlib.purl],
    ['1:1.2.13.dfsg-1', [{ expression: 'Zlib' }], [{ alg: 'SHA-256', content: 'a'.repeat(64) }], 'pkg:deb/debian/zlib@1%3A1.2.13.dfsg-1?arch=source&distro=debian-12'],
  );
  assert.ok(byName.zlib.properties.some((p) => p.value === `${'b'.repeat(64)}  zlib_1.2.13.dfsg.orig.tar.bz2`));
  assert.deepEqual(byName['libstdc++'].hashes, [{ alg: 'SHA-256', content: '4'.repeat(64) }]);
  assert.equal(byName.winpthreads.hashes, undefined, 'no hash where apt\'s index has none, and it says so');
  assert.ok(byName.winpthreads.properties.some((p) => p.name === 'vvd:hash'));
  assert.deepEqual(mac.components.map((c) => c.name), ['desktop.so', 'Boost']);
  assert.deepEqual(bom.dependencies[0], { ref: 'vivavivodo', dependsOn: ['windows', 'mac-source'] });
});

test('the pinned list is read as scripts/windows-deps reads it, and what it cannot read is refused', () => {
  const [zlib, openssl] = parsePins(PINS);
  assert.deepEqual([zlib.name, zlib.version, zlib.licence, zlib.files.length, zlib.dsc.name], ['zlib', '1:1.2.13.dfsg-1', 'Zlib', 2, 'zlib_1.2.13.dfsg-1.dsc']);
  assert.equal(openssl.licence, 'Apache-2.0');
  const cases = [
    [`    ${'a'.repeat(64)}  x.dsc\n`, /a file before its package/],
    ['zlib 1 Zlib\n    aa  zlib_1.dsc\n', /cannot read/],
    [`zlib 1 Zlib\n    ${'a'.repeat(64)}  zlib_1.dsc\nzlib 2 Zlib\n`, /names zlib twice/],
    [`zlib 1:1.2 Zlib\n    ${'a'.repeat(64)}  zlib_1.3.dsc\n`, /does not name zlib_1\.2\.dsc/],
  ];
  for (const [text, error] of cases) assert.throws(() => parsePins(text), error, text);
});

test('the inputs a rebuild takes are checked before a build sees them', () => {
  const cases = [
    [{ settings: { ...INFO.settings, VVD_SERVER: 'https://example.com/path' } }, /VVD_SERVER/],
    [{ settings: { ...INFO.settings, VVD_SERVER: 'http://example.com' } }, /VVD_SERVER/],
    [{ settings: { ...INFO.settings, VVD_PUBLIC_KEY: 'short=' } }, /VVD_PUBLIC_KEY/],
    [{ settings: { ...INFO.settings, VVD_CA_BUNDLE: '/etc/ssl/certs/ca-certificates.crt' } }, /VVD_CA_BUNDLE/],
    [{ cmake_settings: ['-DVVD_TEST_VERSION=2.7.3;touch /tmp/x'] }, /not one a release takes/],
    [{ artifacts: ['linux'] }, /"artifacts"/],
    [{ commit: 'HEAD' }, /"commit"/],
    [{ toolchain: { 'g++': '$(id)' } }, /"toolchain"/],
  ];
  for (const [change, error] of cases) assert.throws(() => checkInfo({ ...INFO, ...change }), error, JSON.stringify(change));
  assert.equal(checkInfo(INFO), INFO);
});

test('a difference is placed in a PE section or a ZIP entry', () => {
  const pe = peFile();
  const zip = writeZip([{ name: 'a.so', data: Buffer.alloc(100), method: 'store' }, { name: 'b.so', data: Buffer.alloc(50), method: 'store' }]);
  const cases = [
    [pe, 0x50, 'in the PE header'],
    [pe, 0x210, 'in section .text, 16 bytes into it'],
    [pe, 0x300, 'in section .rsrc, 0 bytes into it'],
    [pe, 0x390, 'after the last section (where an Authenticode signature lies)'],
    [zip, 10, 'in the local header of entry a.so'],
    [zip, 30 + 4 + 99, 'in the data of entry a.so, 99 bytes into it'],
    [zip, 30 + 4 + 100 + 30 + 4 + 5, 'in the data of entry b.so, 5 bytes into it'],
    [zip, zip.length - 30, 'in the central directory'],
  ];
  for (const [bytes, offset, where] of cases) assert.equal(describeOffset(bytes, offset), where, `${offset}`);
});

test('the program is padded for signing with its header checksum, and a difference names the section apart from the checksum', () => {
  const odd = Buffer.concat([peFile(), Buffer.from([1, 2, 3])]);
  const padded = padForSigning(odd);
  assert.equal(padded.length, 0x408);
  assert.deepEqual(padded.subarray(0, odd.length).subarray(0x100), odd.subarray(0x100), 'only the checksum changes before the padding');
  assert.equal(padded.readUInt32LE(0x40 + 24 + 64), peChecksum(padded));
  assert.deepEqual(padForSigning(padded), padded, 'a padded program stays as it is');

  const changed = Buffer.from(padded);
  changed[0x210] ^= 1;
  changed.writeUInt32LE(peChecksum(changed), 0x40 + 24 + 64);
  const cases = [
    [padded, padded, null],
    [changed, padded, 'first at byte offset 528 (0x210), in section .text, 16 bytes into it; differing bytes: 1, besides the header checksum'],
    [padded.subarray(0, 0x400), padded, "the release's 1024 bytes, the rebuild's 1032"],
  ];
  for (const [released, rebuilt, expected] of cases) assert.equal(compareArtifacts(released, rebuilt), expected);
});
