// build-info.json: what a release was built from, so that scripts/verify-release can build it again
// with the same inputs. verify-release reads it from a folder it does not trust, so every value is
// checked here before a build sees it; a build setting outside the short list is refused.
import { execFileSync } from 'node:child_process';
import { createPrivateKey, createPublicKey } from 'node:crypto';
import { readFileSync } from 'node:fs';

export const INFO_FILE = 'build-info.json';
export const CA_FILE = 'cacert.pem';
export const PLATFORMS = ['windows', 'mac-source'];
// Beyond the three inputs every build has: the build type, and the settings of test releases,
// which no program people run carries.
export const EXTRA_SETTINGS = ['CMAKE_BUILD_TYPE', 'VVD_TEST_VERSION', 'VVD_TEST_INSTALL_FORM', 'VVD_TEST_SHORT_UPDATE_WAITS'];
const TEST_SETTINGS = EXTRA_SETTINGS.filter((name) => name.startsWith('VVD_TEST_'));

const VERSION = /^\d{1,4}\.\d{1,4}\.\d{1,4}$/;
const ORIGIN = /^https:\/\/[A-Za-z0-9.-]+(:\d{1,5})?$|^https:\/\/\[[0-9A-Fa-f:.]+\](:\d{1,5})?$/;
const PUBLIC_KEY = /^[A-Za-z0-9+/]{43}=$/;
const SETTING = /^-D([A-Z_]+)(:[A-Z]+)?=([A-Za-z0-9._-]*)$/;
const COMMIT = /^[0-9a-f]{40}$/;

// The raw Ed25519 public key of a private key file in Base64, as the program carries it.
export function publicKeyOf(keyFile) {
  let key;
  try {
    key = createPrivateKey(readFileSync(keyFile));
  } catch (error) {
    throw new Error(`${keyFile}: not a private key (${error.message})`);
  }
  if (key.asymmetricKeyType !== 'ed25519') throw new Error(`${keyFile}: not an Ed25519 key (${key.asymmetricKeyType})`);
  return createPublicKey(key).export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
}

export function settingName(setting) {
  return SETTING.exec(setting)?.[1];
}

// The program version the settings build: a test release may give another one.
export function programVersion(sourceVersion, settings) {
  const given = settings.map((s) => SETTING.exec(s)).find((m) => m?.[1] === 'VVD_TEST_VERSION');
  return given ? given[3] : sourceVersion;
}

export function isTestRelease(info) {
  return info.cmake_settings.some((s) => TEST_SETTINGS.includes(settingName(s)));
}

// Throws with the first thing wrong; returns the info.
export function checkInfo(info) {
  const fail = (what) => {
    throw new Error(`${INFO_FILE}: ${what}`);
  };
  if (info === null || typeof info !== 'object' || Array.isArray(info)) fail('not a JSON object');
  if (typeof info.version !== 'string' || !VERSION.test(info.version)) fail(`"version" ${JSON.stringify(info.version)} is not three groups of 1 to 4 digits`);
  if (typeof info.commit !== 'string' || !COMMIT.test(info.commit)) fail(`"commit" ${JSON.stringify(info.commit)} is not a commit id`);
  if (!Number.isSafeInteger(info.source_date_epoch) || info.source_date_epoch < 315532800) fail('"source_date_epoch" is not a time after 1980');
  const s = info.settings;
  if (s === null || typeof s !== 'object') fail('no "settings"');
  if (typeof s.VVD_SERVER !== 'string' || !ORIGIN.test(s.VVD_SERVER)) fail(`VVD_SERVER ${JSON.stringify(s.VVD_SERVER)} is not an https:// origin`);
  if (typeof s.VVD_PUBLIC_KEY !== 'string' || !PUBLIC_KEY.test(s.VVD_PUBLIC_KEY)) fail('VVD_PUBLIC_KEY is not 44 characters of Base64');
  if (s.VVD_CA_BUNDLE !== CA_FILE) fail(`VVD_CA_BUNDLE must be the folder's ${CA_FILE}`);
  if (!Array.isArray(info.cmake_settings)) fail('"cmake_settings" is not a list');
  for (const setting of info.cmake_settings) {
    const name = typeof setting === 'string' ? settingName(setting) : undefined;
    if (!EXTRA_SETTINGS.includes(name)) fail(`the setting ${JSON.stringify(setting)} is not one a release takes (${EXTRA_SETTINGS.join(', ')})`);
  }
  if (!Array.isArray(info.artifacts) || !info.artifacts.length || info.artifacts.some((a) => !PLATFORMS.includes(a))
    || new Set(info.artifacts).size !== info.artifacts.length) {
    fail(`"artifacts" must list some of ${PLATFORMS.join(', ')}`);
  }
  const toolchain = info.toolchain ?? {};
  if (typeof toolchain !== 'object' || Object.entries(toolchain).some(([k, v]) => !/^[a-z0-9.+-]+$/.test(k) || !/^[A-Za-z0-9.+~:-]*$/.test(v))) {
    fail('"toolchain" is not a table of Debian packages and versions');
  }
  return info;
}

// The Debian packages whose versions shape a release's bytes: the compilers and linkers, what they
// link in, the libraries the source install's modules are built against, and the archive's writer.
export const TOOLCHAIN = [
  'gcc-mingw-w64-x86-64-posix', 'g++-mingw-w64-x86-64-posix', 'binutils-mingw-w64-x86-64', 'mingw-w64-x86-64-dev',
  'nasm', 'cmake', 'ninja-build', 'perl', 'libboost1.81-dev', 'libboost-json1.81-dev', 'g++-12', 'binutils',
  'libc6-dev', 'qt6-base-dev', 'libssl-dev', 'libturbojpeg0-dev', 'libpng-dev', 'libwebp-dev', 'libzip-dev',
  'libsecret-1-dev', 'libx11-dev', 'nodejs',
];

export function toolchainVersions() {
  let shown = '';
  try {
    shown = execFileSync('dpkg-query', ['-W', '-f', '${Package} ${Version}\\n', ...TOOLCHAIN], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  } catch (error) {
    // dpkg-query fails when one of them is not installed; it still prints the others.
    shown = error.stdout?.toString() ?? '';
  }
  return Object.fromEntries(shown.split('\n').filter(Boolean).map((l) => l.split(' ')).filter(([, v]) => v).sort());
}

export function readInfo(file) {
  let info;
  try {
    info = JSON.parse(readFileSync(file, 'utf8'));
  } catch (error) {
    throw new Error(`${INFO_FILE}: ${error.message}`);
  }
  return checkInfo(info);
}
