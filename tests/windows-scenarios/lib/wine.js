// Black-box harness for the Windows program: Direvevuvu2.exe under Wine on the test display,
// against the development service. It runs in the Wine prefix that scripts/windows-program-check
// made (WINEPREFIX), one test at a time; each test leaves the prefix as it found it.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { connectViewer } from '../../../tools/devservice/viewer/scripted_viewer.js';
import {
  DEMO_ACCOUNT, HostProcess, STATE_DIR, TOP, deadline, hostJson, registeredRecord, sleep, startTestService, until as waitUntil, x,
} from '../../integration/lib/harness.js';

export const PROGRAM = resolve(TOP, process.env.VVD_WINDOWS_PROGRAM ?? 'build/windows-test/Direvevuvu2.exe');
export const WINE = process.env.VVD_WINE ?? 'wine';
const HELPERS_SOURCE = join(TOP, 'tests', 'windows-scenarios', 'helpers');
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

// A variable of the Windows environment. Written as UTF-16 (cmd /u): the console's code page
// cannot show every user's name.
function windowsVariable(name) {
  return execFileSync(WINE, ['cmd', '/u', '/c', 'echo', `%${name}%`], { timeout: 60_000, stdio: ['pipe', 'pipe', 'ignore'] })
    .toString('utf16le').trim();
}

const folders = {};
// The Wine user's folders as Linux paths: profile, appData (Roaming), and the rest below profile.
export function userFolder(name) {
  if (!folders.profile) {
    const profile = windowsVariable('USERPROFILE');
    folders.profile = unixPath(profile);
    folders.profileWindows = profile;
    folders.appData = unixPath(windowsVariable('APPDATA'));
  }
  if (name === 'drive_c') return join(process.env.WINEPREFIX, 'drive_c');
  return folders[name] ?? join(folders.profile, name);
}

// A new prefix links the user's folders to HOME, all to the same one; a Windows profile has
// folders of its own.
export function ownProfileFolders() {
  for (const name of ['Desktop', 'Documents', 'Downloads', 'Pictures']) {
    const path = userFolder(name);
    if (lstatSync(path, { throwIfNoEntry: false })?.isSymbolicLink()) unlinkSync(path);
    mkdirSync(path, { recursive: true });
  }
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
    const libraries = {
      sink: ['-mwindows', '-luser32', '-lgdi32', '-lshell32'], credentials: ['-ladvapi32'], controls: ['-luser32'],
    }[name];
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
  constructor({ args = [], exe = PROGRAM, cwd, env = {} } = {}) {
    super({ binary: WINE, args: [exe, ...args], home: process.env.HOME, cwd: cwd ?? userFolder('profile'), env });
  }

  // Wine's own processes for the program end with it; a kill of the loader leaves none behind.
  // Wine's service processes inherit the loader's output pipes and may outlive it: once the
  // program has ended, its pipes are let go, so that they cannot keep this test file running.
  async quit() {
    const result = await super.quit('SIGKILL');
    this.child.stdout.destroy();
    this.child.stderr.destroy();
    return result;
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
    if (waited >= deadline(timeoutMs)) throw new Error(`no window named ${title}`);
    await sleep(100);
  }
}

// The window's visible controls as Windows lists them, with their screen rectangles.
export function controls(title = 'Vivavivodo 2.7.2') {
  const listed = execFileSync(WINE, [helper('controls'), title], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  return listed.split('\n').filter(Boolean).map((line) => {
    const [kind, left, top, right, bottom, checked, text] = line.split('\t');
    return {
      kind, left: Number(left), top: Number(top), right: Number(right), bottom: Number(bottom),
      checked: checked === '-' ? null : checked === '1', text: text.replace(/\\n/g, '\n'),
    };
  });
}

// The control whose text is `text`, or the first of `kind` after it (a field after its label).
export function control(text, kind) {
  const list = controls();
  const at = list.findIndex((c) => c.text === text);
  if (at < 0) throw new Error(`no control "${text}" among: ${list.map((c) => c.text).join(' | ')}`);
  const found = kind ? list.slice(at).find((c) => c.kind.toLowerCase() === kind.toLowerCase()) : list[at];
  if (!found) throw new Error(`no ${kind} after "${text}"`);
  return found;
}

export function click(found) {
  const cx = Math.round((found.left + found.right) / 2);
  const cy = Math.round((found.top + found.bottom) / 2);
  x('xdotool', ['mousemove', String(cx), String(cy), 'click', '1']);
}

// Fills the entry field under a label, as a person would: click, select what is there, type.
export function fill(label, text) {
  click(control(label, 'Edit'));
  x('xdotool', ['key', 'End', 'shift+Home', 'BackSpace']);
  if (text) x('xdotool', ['type', '--delay', '20', text]);
}

// A device registered at the service, its record in the Credential Manager, and the program
// online with it.
export async function onlineProgram(service, name) {
  const record = await registeredRecord(service, name);
  clearRecord();
  storeRecord(record);
  freshDataDir();
  const program = new WindowsProgram();
  await program.waitForStatus(ONLINE, { timeoutMs: 60_000 });
  return { record, program };
}

// A scripted viewer paired with the device of `record`.
export function connectTo(service, record) {
  return connectViewer({
    url: service.url, caFile: `${STATE_DIR}/ca.pem`, email: DEMO_ACCOUNT.email,
    password: DEMO_ACCOUNT.password, deviceId: record.id, secret: record.secret,
  });
}

// The service, the program online with a device named `name`, and a scripted viewer that the
// program has greeted with "ready"; end() stops what was started.
export async function viewerOfProgram(name) {
  const session = { service: await startTestService() };
  session.end = async () => {
    await session.viewer?.close();
    await session.program?.quit();
    clearRecord();
    await session.service.close();
  };
  try {
    ({ record: session.record, program: session.program } = await onlineProgram(session.service, name));
    session.viewer = await connectTo(session.service, session.record);
    await session.viewer.nextMessage({ type: 'ready', timeoutMs: 20_000 });
    return session;
  } catch (error) {
    await session.end();
    throw error;
  }
}

export function freshDataDir() {
  rmSync(dataDir(), { recursive: true, force: true });
  mkdirSync(userFolder('appData'), { recursive: true });
}

// Wine shows this machine's root as drive Z:.
export function windowsPath(path) {
  return `Z:${path.replace(/\//g, '\\')}`;
}

// The sink window (helpers/sink.c): a Windows application that logs what reaches it.
export class Sink {
  static async start(log, [left, top, width, height]) {
    const sink = new Sink(log, spawn(WINE, [helper('sink'), windowsPath(log), String(left), String(top), String(width), String(height)],
      { stdio: 'ignore' }));
    await sink.waitFor((l) => l.startsWith('ready '));
    // Windows has shown it; a click reaches it only once the X server has mapped it too.
    await windowOf('^Sink$');
    return sink;
  }

  constructor(log, child) {
    this.log = log;
    this.child = child;
  }

  lines() {
    return (existsSync(this.log) ? readFileSync(this.log, 'utf8') : '').split('\n').filter(Boolean);
  }

  // The text typed since line `from`.
  typed(from = 0) {
    return this.lines().slice(from).filter((l) => l.startsWith('char ')).map((l) => l.slice(5)).join('');
  }

  async waitFor(predicate, from = 0, timeoutMs = 20_000) {
    for (let waited = 0; ; waited += 50) {
      const found = this.lines().slice(from).find(predicate);
      if (found !== undefined) return found;
      if (waited >= deadline(timeoutMs)) throw new Error(`the sink never logged it; it logged:\n  ${this.lines().slice(from).join('\n  ')}`);
      await sleep(50);
    }
  }

  stop() {
    this.child.kill('SIGKILL');
  }
}

// Polls what the program shows until `check` holds.
export const until = (what, check, timeoutMs = 20_000) => waitUntil(what, check, timeoutMs, 100);

export const CONNECTING = 'Connecting to your account…';

// One viewer session as a user's viewer makes it: "ready", then `steps(viewer)`, then the viewer
// leaves. Resolves once the program has connected again and is online for the next viewer, so
// a session whose end hangs fails here.
export async function sessionThenOnline(service, record, program, steps) {
  const viewer = await connectTo(service, record);
  let from;
  try {
    await viewer.nextMessage({ type: 'ready', timeoutMs: 20_000 });
    await steps(viewer);
    from = program.lines.length;
  } finally {
    await viewer.close();
  }
  const again = await program.waitForStatus(CONNECTING, { timeoutMs: 30_000, after: from });
  await program.waitForStatus(ONLINE, { timeoutMs: 30_000, after: again });
}

// What the running program holds (helpers/process_figures.c): handles, GDI and USER objects
// (null where the system does not count them, as under Wine) and private bytes.
export function processFigures(name = PROGRAM.split('/').at(-1)) {
  if (!built.dir) built.dir = mkdtempSync(join(tmpdir(), 'vvd-wine-helpers-'));
  const exe = join(built.dir, 'process_figures.exe');
  if (!existsSync(exe)) {
    execFileSync('x86_64-w64-mingw32-gcc', ['-municode', '-O1', '-static', '-o', exe,
      join(HELPERS_SOURCE, 'process_figures.c'), '-lpsapi', '-lntdll']);
  }
  const line = execFileSync(WINE, [exe, name], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  const [, handles, gdi, user, bytes] = /^handles (-?\d+) gdi (-?\d+) user (-?\d+) private (\d+)/.exec(line);
  const counted = (text) => (Number(text) < 0 ? null : Number(text));
  return { handles: counted(handles), gdi: counted(gdi), user: counted(user), privateBytes: Number(bytes) };
}
