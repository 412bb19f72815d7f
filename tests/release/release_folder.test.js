// Release folders that scripts/release made (VVD_RELEASE_DIRS, as scripts/test and
// scripts/windows-program-check make them; VVD_RELEASE_CA the throwaway CA of the Authenticode
// certificate): what the program reads, what a user checks, and scripts/verify-release's checks
// that need no build, also on copies changed as a careless or hostile publisher might.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { describe, test } from 'node:test';
import { macFiles } from '../../tools/devservice/lib/releases.js';
import { readZip } from '../../tools/devservice/lib/zip.js';
import { parsePins } from '../../tools/release/lib/pins.js';
import { STATE_DIR, TOP } from '../integration/lib/harness.js';

const DIRS = (process.env.VVD_RELEASE_DIRS ?? '').split(/[\s:]+/).filter(Boolean);
const CA = process.env.VVD_RELEASE_CA;
const work = mkdtempSync(join(tmpdir(), 'vvd-release-check-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const read = (dir, name) => readFileSync(join(dir, name));
const json = (dir, name) => JSON.parse(read(dir, name).toString('utf8'));

function verifyRelease(dir, ...args) {
  return spawnSync(join(TOP, 'scripts', 'verify-release'), [dir, '--no-rebuild', ...args], { encoding: 'utf8' });
}

function openssl(...args) {
  const run = spawnSync('openssl', args, { cwd: work, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
}

test('scripts/test or scripts/windows-program-check names the release folders', { skip: DIRS.length ? false : 'no VVD_RELEASE_DIRS' }, () => {
  for (const dir of DIRS) assert.ok(existsSync(join(dir, 'stable.json')), `${dir} holds a release`);
});

for (const dir of DIRS) {
  describe(`the release folder ${basename(dir)}`, () => {
    const info = json(dir, 'build-info.json');
    const windows = info.artifacts.includes('windows');

    test('stable.json is the envelope the program reads, signed with the key it carries', () => {
      const bytes = read(dir, 'stable.json');
      assert.ok(bytes.length <= 65536);
      const envelope = JSON.parse(bytes.toString('utf8'));
      const payload = Buffer.from(envelope.payload, 'base64');
      assert.equal(payload.toString('base64'), envelope.payload, 'standard Base64 with padding');
      assert.equal(info.settings.VVD_PUBLIC_KEY, readFileSync(join(STATE_DIR, 'release_public.b64'), 'utf8').trim(),
        'a test release carries the test key it was signed with');
      const document = JSON.parse(payload.toString('utf8'));
      assert.deepEqual(Object.keys(document), ['version', 'issued', 'expires', 'artifacts']);
      assert.match(document.version, /^\d{1,4}\.\d{1,4}\.\d{1,4}$/);
      assert.ok(Number.isInteger(document.issued) && document.expires > document.issued);
      assert.deepEqual(Object.keys(document.artifacts).sort(), [...info.artifacts].sort());
      for (const artifact of Object.values(document.artifacts)) {
        assert.deepEqual(Object.keys(artifact), ['file', 'sha256', 'size']);
        const body = read(dir, artifact.file);
        assert.deepEqual([artifact.sha256, artifact.size], [sha256(body), body.length], artifact.file);
      }
      const sums = read(dir, 'SHA256SUMS').toString('utf8');
      const check = spawnSync('sha256sum', ['--strict', '-c', '-'], { cwd: dir, input: sums, encoding: 'utf8' });
      assert.equal(check.status, 0, check.stdout + check.stderr);
    });

    test('scripts/verify-release --no-rebuild finds nothing wrong', () => {
      const run = verifyRelease(dir, ...(CA && windows ? ['--ca', CA] : []));
      assert.equal(run.status, 0, run.stdout + run.stderr);
      assert.match(run.stdout, /sums, signature and bill of materials check out/);
    });

    test('the archive holds the eight files of the source install, stored in order, at the commit\'s time', { skip: info.artifacts.includes('mac-source') ? false : 'no archive' }, () => {
      const entries = readZip(read(dir, info.results['mac-source'].file));
      assert.deepEqual(entries.map((e) => [e.name, e.method]), macFiles().map((n) => [n, 'store']));
      const zip = read(dir, info.results['mac-source'].file);
      const day = zip.readUInt16LE(12);
      const date = new Date(info.source_date_epoch * 1000);
      assert.deepEqual([(day >> 9) + 1980, (day >> 5) & 15, day & 31], [date.getUTCFullYear(), date.getUTCMonth() + 1, date.getUTCDate()]);
    });

    test('the bill of materials names every library of the Windows program with its pinned version, licence and hash', { skip: windows ? false : 'no Windows program' }, () => {
      const bom = json(dir, 'bom.cdx.json');
      const program = bom.components.find((c) => c['bom-ref'] === 'windows');
      assert.equal(program.hashes[0].content, sha256(read(dir, info.results.windows.file)));
      const pins = parsePins(readFileSync(join(TOP, 'scripts', 'windows-deps.pins'), 'utf8'));
      assert.deepEqual(pins.map((p) => p.name).sort(), ['libjpeg-turbo', 'libpng1.6', 'libwebp', 'libzip', 'openssl', 'zlib']);
      for (const pin of pins) {
        const library = program.components.find((c) => c.name === pin.name);
        assert.ok(library, `${pin.name} in the bill of materials`);
        assert.deepEqual([library.version, library.licenses, library.hashes], [pin.version, [{ expression: pin.licence }], [{ alg: 'SHA-256', content: pin.dsc.sha256 }]]);
      }
      for (const name of ['libstdc++', 'winpthreads', 'mingw-w64 runtime', 'Boost']) {
        assert.ok(program.components.some((c) => c.name === name && c.version && c.licenses), name);
      }
    });

    test('the Authenticode signature verifies against the throwaway CA, and not against another', { skip: windows && CA ? false : 'no signed Windows program' }, () => {
      const exe = join(dir, info.results.windows.file);
      const good = spawnSync('osslsigncode', ['verify', '-CAfile', CA, '-in', exe], { encoding: 'utf8' });
      assert.equal(good.status, 0, good.stdout + good.stderr);
      assert.match(good.stdout, /Signature verification: ok/);
      openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
        '-subj', '/CN=Another CA', '-keyout', 'other-key.pem', '-out', 'other.pem');
      const other = spawnSync('osslsigncode', ['verify', '-CAfile', join(work, 'other.pem'), '-in', exe], { encoding: 'utf8' });
      assert.notEqual(other.status, 0, 'a certificate of another CA is refused');
    });

    // Each case changes a copy as a publisher might; verify-release names the file and what is wrong.
    const artifact = info.results[info.artifacts[0]].file;
    const resum = (d, name) => {
      const sums = read(d, 'SHA256SUMS').toString('utf8').split('\n')
        .map((l) => (l.endsWith(`  ${name}`) ? `${sha256(read(d, name))}  ${name}` : l));
      writeFileSync(join(d, 'SHA256SUMS'), sums.join('\n'));
    };
    const flip = (d) => {
      const bytes = read(d, artifact);
      bytes[bytes.length >> 1] ^= 1;
      writeFileSync(join(d, artifact), bytes);
    };
    // The release key's holder signs again what the changed artifact now is.
    const resign = (d, key) => {
      const envelope = JSON.parse(read(d, 'stable.json').toString('utf8'));
      const document = JSON.parse(Buffer.from(envelope.payload, 'base64').toString('utf8'));
      const bytes = read(d, artifact);
      Object.values(document.artifacts).find((a) => a.file === artifact).sha256 = sha256(bytes);
      const payload = Buffer.from(JSON.stringify(document));
      writeFileSync(join(d, 'stable.json'), JSON.stringify({ payload: payload.toString('base64'), signature: sign(null, payload, key).toString('base64') }));
      resum(d, 'stable.json');
    };
    const escaped = artifact.replace(/[.+]/g, '\\$&');
    const cases = [
      { name: 'one byte changed', change: flip, error: new RegExp(`FAILED: ${escaped} does not match SHA256SUMS`) },
      { name: 'one byte changed, the sums made again', change: (d) => { flip(d); resum(d, artifact); }, error: new RegExp(`FAILED: ${escaped}: not the .* artifact that stable\\.json signs`) },
      {
        name: 'one byte changed, stable.json signed again with another key',
        change: (d) => { flip(d); resum(d, artifact); resign(d, generateKeyPairSync('ed25519').privateKey); },
        error: /FAILED: stable\.json: the signature does not verify with the public key the program carries/,
      },
    ];
    test('scripts/verify-release --no-rebuild fails on a changed copy, naming the file', () => {
      for (const c of cases) {
        const copy = join(work, `${basename(dir)}-${cases.indexOf(c)}`);
        cpSync(dir, copy, { recursive: true });
        c.change(copy);
        const run = verifyRelease(copy);
        assert.equal(run.status, 1, `${c.name}: ${run.stdout}${run.stderr}`);
        assert.match(run.stdout, c.error, c.name);
      }
    });
  });
}
