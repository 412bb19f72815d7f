// Black-box harness for the Windows program: Direvevuvu2.exe under Wine on the test display,
// against the development service. It runs in the Wine prefix that scripts/windows-program-check
// made (WINEPREFIX), one test at a time; each test leaves the prefix as it found it.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { HostProcess, TOP, hostJson, sleep, x } from '../../integration/lib/harness.js';

export const PROGRAM = resolve(TOP, process.env.VVD_WINDOWS_PROGRAM ?? 'build/windows-test/Direvevuvu2.exe');
export const WINE = process.env.VVD_WINE ?? 'wine';
const HELPERS_SOURCE = join(TOP, 'tests', 'windows-program', 'helpers');
const CREDENTIAL_TARGET = 'Direvevuvu2/device';

export const ONLINE = 'ONLINE — Ready for remote access.';
export const SIGN_IN = 'Sign in below to register this computer.';

if (!process.env.WINEPREFIX) throw new Error('WINEPREFIX is not set: run through scripts/windows-program-check');

// A Windows command in the prefix; its output as text (\r\n made \n).
export function wine(args, { input, timeout = 60_000 } = {}) {
  return execFileSync(WINE, args, { input, timeout, stdio: ['pipe', 'pipe', 'ignore'] }).toString().replace(/\r\n/g, '\n');
}

export function unixPath(windowsPath) {
  return wine(['winepath', '-u', windowsPath]).trim();
}

const folders = {};
// The Wine user's folders as Linux paths: profile, appData (Roaming), and the rest below profile.
export function userFolder(name) {
  if (!folders.profile) {
    const profile = wine(['cmd', '/c', 'echo', '%USERPROFILE%']).trim();
    folders.profile = unixPath(profile);
    folders.profileWindows = profile;
    folders.appData = unixPath(wine(['cmd', '/c', 'echo', '%APPDATA%']).trim());
  }
  return folders[name] ?? join(folders.profile, name);
}

export function dataDir() {
  return join(userFolder('appData'), 'Direvevuvu2');
}

// The small Windows helpers, compiled once per run with mingw-w64.
const built = {};
export function helper(name) {
  if (!built.dir) built.dir = mkdtempSync(join(tmpdir(), 'vvd-wine-helpers-'));
  const exe = join(built.dir, `${name}.exe`);
  if (!existsSync(exe)) {
    const libraries = { sink: ['-mwindows', '-luser32', '-lgdi32', '-lshell32'], credentials: ['-ladvapi32'] }[name];
    execFileSync('x86_64-w64-mingw32-gcc', ['-municode', '-O1', '-static', '-o', exe, join(HELPERS_SOURCE, `${name}.c`), ...libraries]);
  }
  return exe;
}
process.on('exit', () => built.dir && rmSync(built.dir, { recursive: true, force: true }));

// The device record in Wine's Credential Manager, read and written through the credential API.
export function readRecord() {
  try {
    return execFileSync(WINE, [helper('credentials'), 'read', CREDENTIAL_TARGET], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  } catch (error) {
    if (error.status === 1) return null;
    throw error;
  }
}

export function storeRecord(record) {
  wine([helper('credentials'), 'write', CREDENTIAL_TARGET], { input: typeof record === 'string' ? record : hostJson(record) });
}

export function clearRecord() {
  wine([helper('credentials'), 'delete', CREDENTIAL_TARGET]);
}

// The program under Wine, with its log lines as HostProcess collects them.
export class WindowsProgram extends HostProcess {
  constructor({ args = [], exe = PROGRAM, cwd } = {}) {
    super({ binary: WINE, args: [exe, ...args], home: process.env.HOME, cwd: cwd ?? userFolder('profile') });
  }

  // Wine's own processes for the program end with it; a kill of the loader leaves none behind.
  async quit() {
    return super.quit('SIGKILL');
  }
}

// The program's window: the X window Wine made for it.
export async function windowOf(title = 'Vivavivodo 2.7.2', timeoutMs = 20_000) {
  for (let waited = 0; ; waited += 100) {
    try {
      const ids = x('xdotool', ['search', '--onlyvisible', '--name', title]).trim().split('\n');
      if (ids[0]) return ids.at(-1);
    } catch {
      // not mapped yet
    }
    if (waited >= timeoutMs) throw new Error(`no window named ${title}`);
    await sleep(100);
  }
}

export function clickAt(id, [px, py]) {
  x('xdotool', ['mousemove', '--window', id, String(px), String(py), 'click', '1']);
}

export function typeInto(id, at, text) {
  clickAt(id, at);
  x('xdotool', ['key', 'ctrl+a', 'BackSpace']);
  if (text) x('xdotool', ['type', '--delay', '20', text]);
}

export function freshDataDir() {
  rmSync(dataDir(), { recursive: true, force: true });
  mkdirSync(userFolder('appData'), { recursive: true });
}
