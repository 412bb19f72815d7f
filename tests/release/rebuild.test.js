// scripts/verify-release with its rebuild, on a release of the Windows program that
// scripts/release made (VVD_REBUILD_RELEASE, Authenticode-signed by the throwaway CA
// VVD_RELEASE_CA; scripts/test-long makes it): it passes as made, and fails, naming the file and
// the section, when one byte of the program changed and the holder of the release key and of the
// code-signing certificate signed everything again, so that only the rebuild can tell. The
// rebuilds use ccache (--cache); the long group's other part rebuilds without it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { padForSigning, peSections, writeFolder } from '../../tools/release/lib/folder.js';
import { STATE_DIR, TOP } from '../integration/lib/harness.js';

const RELEASE = process.env.VVD_REBUILD_RELEASE;
const CA = process.env.VVD_RELEASE_CA;
const skip = RELEASE && CA ? false : 'needs VVD_REBUILD_RELEASE and VVD_RELEASE_CA (scripts/test-long)';
const work = mkdtempSync(join(tmpdir(), 'vvd-rebuild-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

function verifyRelease(dir) {
  return spawnSync(join(TOP, 'scripts', 'verify-release'), [dir, '--cache', '--ca', CA], { encoding: 'utf8' });
}

function run(command, ...args) {
  const done = spawnSync(command, args, { encoding: 'utf8' });
  assert.equal(done.status, 0, `${command}: ${done.stdout}${done.stderr}`);
}

describe('scripts/verify-release with its rebuild', { skip }, () => {
  test('the release as made is what its commit builds', () => {
    const result = verifyRelease(RELEASE);
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.match(result.stdout, /vivavivodo-[\d.]+-windows\.exe: the same bytes as the rebuild/);
    assert.match(result.stdout, /is what commit [0-9a-f]{40} builds$/m);
  });

  test('one byte of the program changed and everything signed again: the rebuild names the file and the section', () => {
    const info = JSON.parse(readFileSync(join(RELEASE, 'build-info.json'), 'utf8'));
    const { results, ...inputs } = info;
    const file = results.windows.file;
    const unsigned = join(work, 'unsigned.exe');
    run('osslsigncode', 'remove-signature', '-in', join(RELEASE, file), '-out', unsigned);
    const bytes = readFileSync(unsigned);
    const text = peSections(bytes).find((s) => s.name === '.text');
    const offset = text.start + (text.size >> 1);
    bytes[offset] ^= 0x01;
    // As scripts/release leaves a program for signing: its header checksum made again.
    writeFileSync(unsigned, padForSigning(bytes));
    const signed = join(work, 'signed.exe');
    const cert = join(dirname(CA), 'sign.pem');
    run('osslsigncode', 'sign', '-certs', cert, '-key', join(dirname(CA), 'sign-key.pem'), '-h', 'sha256', '-n', 'Vivavivodo', '-in', unsigned, '-out', signed);
    const ca = join(work, 'cacert.pem');
    copyFileSync(join(RELEASE, 'cacert.pem'), ca);
    const changed = join(work, 'changed');
    writeFolder({
      info: inputs,
      built: {
        windows: { exe: signed, unsigned, authenticode: results.windows.authenticode },
        // The archive of a release that has one stays as it was: only the program differs.
        'mac-source': results['mac-source'] && { archive: join(RELEASE, results['mac-source'].file) },
      },
      keyFile: join(STATE_DIR, 'release_private.pem'), pinsFile: join(TOP, 'scripts', 'windows-deps.pins'), caBundle: ca,
      out: changed, issued: Math.floor(Date.now() / 1000),
    });

    const result = verifyRelease(changed);
    assert.equal(result.status, 1, result.stdout + result.stderr);
    assert.match(result.stdout, /sums, signature and bill of materials check out/, 'everything but the rebuild passes');
    assert.match(result.stdout, /the Authenticode signature verifies/);
    const expected = `DIFFERS: ${file} is not what commit ${info.commit} builds: first at byte offset ${offset} (0x${offset.toString(16)}), `
      + `in section .text, ${text.size >> 1} bytes into it; differing bytes: 1, besides the header checksum`;
    assert.ok(result.stdout.includes(expected), result.stdout);
    if (results['mac-source']) assert.match(result.stdout, new RegExp(`${results['mac-source'].file.replace(/\./g, '\\.')}: the same bytes as the rebuild`));
    assert.match(result.stdout, /FAILED: the release is not what its source builds/);
  });
});
