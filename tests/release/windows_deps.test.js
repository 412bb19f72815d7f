// scripts/windows-deps takes the Windows libraries' sources only as the pinned list names them: a
// version that cannot be fetched, a file whose SHA-256 differs and a list that leaves a package
// out each stop it before anything is built, with a text that names the package. It runs on a
// copy of the machine's download cache (VVD_WINDOWS_DEPS_CACHE, as scripts/test gives it), so
// nothing is fetched that is already here and the machine's cache is not touched.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { homedir, tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { TOP } from '../integration/lib/harness.js';

const SCRIPT = join(TOP, 'scripts', 'windows-deps');
const PINS = readFileSync(join(TOP, 'scripts', 'windows-deps.pins'), 'utf8');
const MACHINE_CACHE = process.env.VVD_WINDOWS_DEPS_CACHE ?? join(homedir(), '.cache', 'vvd-windows-deps');
const skip = spawnSync('sh', ['-c', 'command -v x86_64-w64-mingw32-gcc-posix && command -v dpkg-source']).status === 0
  ? false : 'needs mingw-w64 and dpkg-dev (scripts/setup)';

const work = mkdtempSync(join(tmpdir(), 'vvd-deps-pins-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

// scripts/windows-deps --fetch-only with another pinned list, on a cache of its own.
function fetchWith(name, pins) {
  const cache = join(work, name);
  for (const part of ['apt', 'downloads']) {
    if (existsSync(join(MACHINE_CACHE, part))) cpSync(join(MACHINE_CACHE, part), join(cache, part), { recursive: true });
  }
  const pinsFile = join(work, `${name}.pins`);
  writeFileSync(pinsFile, pins);
  const run = spawnSync(SCRIPT, ['--fetch-only'], {
    env: { ...process.env, VVD_WINDOWS_DEPS_CACHE: cache, VVD_WINDOWS_DEPS_PINS: pinsFile },
    encoding: 'utf8',
    timeout: 600_000,
  });
  return { ...run, cache };
}

describe('the pinned list of the Windows libraries', { skip }, () => {
  test('the list as it is: every pinned file is fetched and checked', () => {
    const run = fetchWith('as-is', PINS);
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stderr, /every pinned file is here and checked/);
  });

  const dsc = 'openssl_3.0.20-1~deb12u2.dsc';
  const orig = /^ {4}([0-9a-f]{64}) {2}libpng1\.6_1\.6\.39\.orig\.tar\.gz$/m;
  const cases = [
    {
      name: 'a version bookworm does not have',
      pins: PINS.replace('openssl 3.0.20-1~deb12u2 ', 'openssl 3.0.99-1~deb12u9 ').replace(dsc, 'openssl_3.0.99-1~deb12u9.dsc'),
      error: /cannot fetch the pinned openssl 3\.0\.99-1~deb12u9 .*The build stops; it takes no other version\./,
    },
    {
      name: 'a file whose SHA-256 is not the pinned one',
      pins: PINS.replace(orig, (line, sum) => line.replace(sum, sum.replace(/^./, (c) => (c === '0' ? '1' : '0')))),
      error: /refused libpng1\.6 1\.6\.39-2\+deb12u5: not the SHA-256 that .* names: libpng1\.6_1\.6\.39\.orig\.tar\.gz has [0-9a-f]{64}/,
    },
    {
      name: 'a package left out',
      pins: PINS.replace(/^libzip [^\n]*\n(    [^\n]*\n)*/m, ''),
      error: /does not pin libzip/,
    },
    {
      name: 'a file of the package left out',
      pins: PINS.replace(/^ {4}[0-9a-f]{64} {2}libwebp_1\.2\.4\.orig\.tar\.gz\.asc\n/m, ''),
      error: /lists other files for libwebp 1\.2\.4-0\.2\+deb12u1 than its libwebp_1\.2\.4-0\.2\+deb12u1\.dsc names:\n {2}\.dsc only: [0-9a-f]{64} {2}libwebp_1\.2\.4\.orig\.tar\.gz\.asc/,
    },
    {
      name: 'a package the recipe does not build',
      pins: `${PINS}\nlibfoo 1.0-1 MIT\n    ${'0'.repeat(64)}  libfoo_1.0-1.dsc\n`,
      error: /names libfoo, which is not one of the packages built here/,
    },
  ];
  for (const c of cases) {
    test(`stops for ${c.name}, naming it`, () => {
      assert.notEqual(c.pins, PINS, 'the case changes the list');
      const run = fetchWith(c.name.replace(/\W+/g, '-'), c.pins);
      assert.equal(run.status, 1, run.stderr);
      assert.match(run.stderr, c.error);
      assert.doesNotMatch(run.stderr, /building/, 'nothing built');
    });
  }
});
