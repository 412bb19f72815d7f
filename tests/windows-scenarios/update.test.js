// The Windows program updating itself, as a Windows user's copy does: 2.7.2 installed as one file,
// registered and online, finds the signed 2.7.3 executable, waits until remote access is idle and
// hands over; the new executable installs itself through ".update-new", starts with
// "--update-health" and keeps the place only when it reports a healthy start.
// Needs the test build's short update waits and the 2.7.3 release that scripts/release made of
// the same settings (VVD_WINDOWS_NEXT_RELEASE, a release folder with the Authenticode-signed
// program), as scripts/windows-program-check makes them; the development service publishes the
// folder as it is.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { connectViewer } from '../../tools/devservice/viewer/scripted_viewer.js';
import {
  DEMO_ACCOUNT, STATE_DIR, TOP, control as serviceControl, registeredRecord, startTestService, until as waitUntil,
} from '../integration/lib/harness.js';
import {
  ONLINE, PROGRAM, WindowsProgram, clearRecord, click, control, dataDir, freshDataDir, storeRecord, userFolder,
  windowsPath, wine,
} from './lib/wine.js';

const ARTIFACT = 'vivavivodo-2.7.3-windows.exe';
const NEXT_RELEASE = process.env.VVD_WINDOWS_NEXT_RELEASE;
const NEXT = NEXT_RELEASE && join(NEXT_RELEASE, ARTIFACT);
const skip = NEXT && existsSync(NEXT) ? false : 'needs the 2.7.3 release (VVD_WINDOWS_NEXT_RELEASE; scripts/windows-program-check)';
// A per-user install, in a folder whose name needs quoting in a command line and more than ASCII:
// every path the update passes along has to survive both.
const INSTALLED = join(userFolder('AppData'), 'Local', 'Programs', 'Vivavivodo – Büro', 'Direvevuvu2.exe');
const SETTINGS = '{"unattended": true, "autostart": false, "auto_update": true}';
const CONNECTED = 'CONNECTED — Your account is controlling this computer.';
const WAITING = 'Update ready · Waiting until remote access has been idle for 2 minutes';
const INSTALLING = 'Installing update. Vivavivodo will reopen automatically…';
const ROLLED_BACK = 'Update check postponed: The previous update was rolled back. Waiting for a newer release.';
const UNHEALTHY = 'New version did not report a healthy startup';
const INTERRUPTED = 'The update was interrupted; the previous version was restored.';
// The short-wait build checks 2 s after the start, hands over after 6 idle seconds and gives the
// new version 20 s for its health marker. Under Wine a start takes a few seconds more, and the
// unoptimised test build takes seconds to download and hash the 25 MB program, more on a busy
// machine.
const HEALTH_WAIT_MS = 20_000;
const HAND_OFF_MS = 120_000;
const START_MS = 60_000;

// Windows looks for an imported library beside the program first unless it is a known DLL: the
// program imports the others late, from the system folder only (src/app/windows_program.cmake).
const LATE_IMPORTS = ['bcrypt', 'comctl32', 'crypt32', 'secur32', 'uxtheme', 'version', 'windowscodecs'];
// Not version.dll: Wine's own gdi32 imports it at start and, told to prefer a native copy, looks
// beside the program for it, where Windows takes a known DLL's imports from the system folder.
const PLANTED = LATE_IMPORTS.filter((name) => name !== 'version');
// The known DLLs of Windows 10 and 11 (HKLM\SYSTEM\CurrentControlSet\Control\Session
// Manager\KnownDLLs), always loaded from the system's own copies; ntdll is in every process first.
const KNOWN_DLLS = new Set(['advapi32', 'clbcatq', 'combase', 'comdlg32', 'coml2', 'difxapi', 'gdi32', 'gdiplus',
  'imagehlp', 'imm32', 'kernel32', 'msctf', 'msvcrt', 'normaliz', 'nsi', 'ntdll', 'ole32', 'oleaut32', 'psapi', 'rpcrt4',
  'sechost', 'setupapi', 'shcore', 'shell32', 'shlwapi', 'user32', 'wldap32', 'ws2_32']);

const WORK = mkdtempSync(join(tmpdir(), 'vvd-wine-update-'));
process.on('exit', () => rmSync(WORK, { recursive: true, force: true }));

const updates = () => join(dataDir(), 'updates');
const stageOf = (version) => join(updates(), version);
const bytes = (file) => readFileSync(file);
const updateStatus = (text) => (l) => l.text.endsWith(`update status: ${text}`);

const until = (what, test, timeoutMs) => waitUntil(what, test, timeoutMs, 200);

// Every program of these names in the prefix is one this file started, itself or through an
// update: the prefix is this run's own.
function endPrograms() {
  for (const image of ['Direvevuvu2.exe', ARTIFACT]) {
    try {
      wine(['taskkill', '/F', '/IM', image]);
    } catch {
      // none running
    }
  }
}

// Libraries named as the late imports, each exporting all of that library's functions
// (helpers/planted_library.c), made once per run.
function plantedLibraries() {
  const folder = join(WORK, 'planted');
  if (existsSync(folder)) return folder;
  mkdirSync(folder);
  for (const name of PLANTED) {
    const symbols = execFileSync('x86_64-w64-mingw32-nm', ['--defined-only', `/usr/x86_64-w64-mingw32/lib/lib${name}.a`],
      { encoding: 'utf8' });
    const functions = new Set([...symbols.matchAll(/^[0-9a-f]+ T ([A-Za-z_]\w*)$/gm)].map((m) => m[1]));
    const def = join(WORK, `${name}.def`);
    writeFileSync(def, `LIBRARY ${name}.dll\nEXPORTS\n${[...functions].map((f) => `${f}=planted_stub`).join('\n')}\n`);
    execFileSync('x86_64-w64-mingw32-gcc', ['-shared', '-O1', '-o', join(folder, `${name}.dll`),
      join(TOP, 'tests', 'windows-scenarios', 'helpers', 'planted_library.c'), def]);
  }
  return folder;
}

// The DLLs an executable imports the plain way, which the loader resolves before it runs.
function plainImports(exe) {
  const dump = execFileSync('x86_64-w64-mingw32-objdump', ['-p', exe], { encoding: 'utf8', maxBuffer: 64 << 20 });
  return [...dump.matchAll(/^\s*DLL Name: (\S+)\.dll$/gim)].map((m) => m[1].toLowerCase());
}

// A faulty 2.7.3 (helpers/faulty_update.c) that installs itself through the real 2.7.3 program.
function faultyVersion(behaviour) {
  const exe = join(WORK, `faulty-${behaviour}.exe`);
  const real = windowsPath(NEXT).replace(/\\/g, '\\\\');
  execFileSync('x86_64-w64-mingw32-gcc', ['-municode', '-O1', '-static', `-D${behaviour}`, `-DREAL_PROGRAM=L"${real}"`,
    '-o', exe, join(TOP, 'tests', 'windows-scenarios', 'helpers', 'faulty_update.c')]);
  return exe;
}

describe('the Windows program updating itself', { skip }, () => {
  let service;
  let record;
  let started = [];

  before(async () => {
    service = await startTestService();
    record = await registeredRecord(service, 'Wine update');
    clearRecord();
    storeRecord(record);
  });
  after(async () => {
    clearRecord();
    rmSync(dirname(INSTALLED), { recursive: true, force: true });
    freshDataDir();
    await service?.close();
  });
  afterEach(async () => {
    await Promise.all(started.map((p) => p.quit()));
    started = [];
    endPrograms();
    await until('the device offline', async () => !(await deviceOnline()), 20_000);
    await serviceControl(service, 'POST', '/control/reset');
  });

  // A test whose failure shows what the programs it started logged.
  function scenario(name, body) {
    it(name, async (t) => {
      try {
        await body(t);
      } catch (error) {
        started.forEach((p, i) => p.lines.forEach((l) => t.diagnostic(`start ${i + 1}: ${l.text}`)));
        const log = join(stageOf('2.7.3'), 'update.log');
        if (existsSync(log)) readFileSync(log, 'utf8').split(/\r?\n/).forEach((l) => t.diagnostic(`update.log: ${l}`));
        throw error;
      }
    });
  }

  // The installed program, started as the user starts it.
  function start(options = {}) {
    const program = new WindowsProgram({ exe: INSTALLED, ...options });
    started.push(program);
    return program;
  }

  async function deviceOnline() {
    const { devices } = await serviceControl(service, 'GET', '/control/log');
    return devices.find((d) => d.id === record.id)?.online === true;
  }

  // The version a viewer's "ready" names; the viewer stays connected when asked to.
  async function viewerReady({ keep = false } = {}) {
    const viewer = await connectViewer({
      url: service.url, caFile: `${STATE_DIR}/ca.pem`, email: DEMO_ACCOUNT.email, password: DEMO_ACCOUNT.password,
      deviceId: record.id, secret: record.secret,
    });
    const ready = await viewer.nextMessage({ type: 'ready', timeoutMs: 20_000 });
    if (!keep) viewer.close();
    return { viewer, ready };
  }

  // 2.7.2 as one file where an installer puts it, with a fresh data folder and its settings.
  function install() {
    rmSync(dirname(INSTALLED), { recursive: true, force: true });
    mkdirSync(dirname(INSTALLED), { recursive: true });
    copyFileSync(PROGRAM, INSTALLED);
    freshDataDir();
    mkdirSync(dataDir(), { recursive: true });
    writeFileSync(join(dataDir(), 'settings.json'), SETTINGS);
  }

  // The release folder of scripts/release, or a program of this file's published as the given version.
  function release(windows, version = '2.7.3') {
    return serviceControl(service, 'POST', '/control/release', windows === NEXT ? { dir: NEXT_RELEASE } : { windows, version });
  }

  // The program's exit after the hand-off; the line that announced it.
  async function handedOver(program, from = 0) {
    const line = await program.waitForLine(updateStatus(INSTALLING), HAND_OFF_MS, from);
    assert.equal((await program.exited).code, 0);
    return line;
  }

  // The update process's last word: "success", or the failed- marker and then its error.txt.
  function outcome() {
    return until('the update process to end', () => existsSync(join(stageOf('2.7.3'), 'success'))
      || (existsSync(join(updates(), 'failed-2.7.3')) && existsSync(join(stageOf('2.7.3'), 'error.txt'))),
    HEALTH_WAIT_MS + HAND_OFF_MS);
  }

  function assertInstalled(program, what) {
    assert.ok(bytes(INSTALLED).equals(bytes(program)), `the installed file is ${what}`);
    assert.deepEqual(readdirSync(dirname(INSTALLED)), ['Direvevuvu2.exe'], 'nothing beside it');
  }

  // Started again, 2.7.2 sees that 2.7.3 was rolled back and waits for a newer release.
  async function assertRollbackRemembered() {
    endPrograms();
    await until('2.7.2 gone', async () => !(await deviceOnline()), 20_000);
    const again = start();
    await again.waitForLine(updateStatus(ROLLED_BACK), START_MS);
  }

  scenario('installs the signed 2.7.3 once remote access is idle, and 2.7.3 comes online in its place', async (t) => {
    install();
    // Up to date at the start: the check that finds 2.7.3 is the one asked for below.
    await release(PROGRAM, '2.7.2');
    const program = start();
    await program.waitForStatus(ONLINE, { timeoutMs: START_MS });
    await program.waitForLine(updateStatus('Version 2.7.2 · Up to date'), START_MS);
    const { viewer, ready } = await viewerReady({ keep: true });
    assert.equal(ready.version, '2.7.2');
    await program.waitForStatus(CONNECTED, { timeoutMs: 20_000 });

    await release(NEXT);
    click(control('Check for updates'));
    const waiting = await program.waitForLine(updateStatus(WAITING), HAND_OFF_MS);
    assert.ok(!program.lines.some(updateStatus(INSTALLING)), 'no hand-off while a viewer is connected');
    viewer.close();
    const handOff = await handedOver(program, program.lines.indexOf(waiting));

    const stage = stageOf('2.7.3');
    await outcome();
    const log = readFileSync(join(stage, 'update.log'), 'utf8');
    if (!existsSync(join(stage, 'success'))) {
      assert.fail(`rolled back: ${readFileSync(join(stage, 'error.txt'), 'utf8')}\nupdate.log:\n${log}`);
    }
    assert.equal(readFileSync(join(stage, 'success'), 'utf8'), '2.7.3');
    assert.match(log, /\[update\] installed 2\.7\.3; starting it/);
    assert.equal(JSON.parse(readFileSync(join(stage, 'healthy'), 'utf8')).version, '2.7.3');
    assertInstalled(NEXT, 'the 2.7.3 program');
    assert.ok(bytes(join(stage, ARTIFACT)).equals(bytes(NEXT)));
    assert.ok(bytes(join(stage, 'backup', '0')).equals(bytes(PROGRAM)), 'the 2.7.2 program kept as the backup');
    for (const kept of ['plan.json', 'release.json', 'backup/journal.json', 'backup/new/Direvevuvu2.exe']) {
      assert.ok(existsSync(join(stage, kept)), `${kept} kept`);
    }

    await until('2.7.3 online', deviceOnline, START_MS);
    const online = Date.now();
    const updated = await viewerReady();
    assert.equal(updated.ready.version, '2.7.3');
    assert.equal(updated.ready.platform, 'win32');
    t.diagnostic(`hand-off to 2.7.3 online: ${online - handOff.at} ms`);
  });

  const rollbacks = [
    { name: 'a new version that exits at once', behaviour: 'EXITS' },
    { name: 'a new version that never reports a healthy start', behaviour: 'NEVER_HEALTHY', waits: true },
  ];
  for (const variant of rollbacks) {
    scenario(`rolls back ${variant.name} and starts 2.7.2 again`, async (t) => {
      install();
      await release(faultyVersion(variant.behaviour));
      const program = start();
      await program.waitForStatus(ONLINE, { timeoutMs: START_MS });
      const handOff = await handedOver(program);
      await outcome();
      assert.equal(readFileSync(join(updates(), 'failed-2.7.3'), 'utf8'), 'Update rolled back');
      assert.equal(readFileSync(join(stageOf('2.7.3'), 'error.txt'), 'utf8'), UNHEALTHY);
      // All of its time to report, counted from a moment before the update process started.
      if (variant.waits) assert.ok(Date.now() - handOff.emitted >= HEALTH_WAIT_MS, 'waited out the health check');
      assertInstalled(PROGRAM, 'the 2.7.2 program again');
      await until('2.7.2 online again', deviceOnline, START_MS);
      t.diagnostic(`hand-off to 2.7.2 online again: ${Date.now() - handOff.at} ms`);
      await assertRollbackRemembered();
    });
  }

  scenario('undoes at the next start an update whose update process was killed after replacing the program', async () => {
    install();
    await release(NEXT);
    // 2.7.3 never reaches the service, so the update process waits for its marker until it is
    // killed (the host tries every 4 s: a hundred refusals outlast the test).
    await serviceControl(service, 'POST', '/control/script', { host: Array.from({ length: 100 }, () => ({ refuse: 503 })) });
    await handedOver(start());
    const newBytes = bytes(NEXT);
    await until('2.7.3 in place', () => bytes(INSTALLED).equals(newBytes), HAND_OFF_MS);
    // The update process first, as a power loss or a sign-out ends it, then the new version.
    // taskkill returns once Wine has ended the process, and its lock on the plan with it.
    wine(['taskkill', '/F', '/IM', ARTIFACT]);
    endPrograms();
    const stage = stageOf('2.7.3');
    assert.ok(existsSync(join(stage, 'backup', 'journal.json')), 'the journal is on disk');
    assert.ok(!existsSync(join(stage, 'success')) && !existsSync(join(updates(), 'failed-2.7.3')), 'killed before it ended');
    await serviceControl(service, 'POST', '/control/reset');

    // The next start runs the file the update left, 2.7.3, which gives its place back to 2.7.2.
    const next = start();
    await next.waitForLine((l) => l.text.includes('rolled back the interrupted update'), START_MS);
    assert.equal((await next.exited).code, 0);
    assert.ok(bytes(INSTALLED).equals(bytes(PROGRAM)), 'the installed file is the 2.7.2 program again');
    assert.equal(readFileSync(join(updates(), 'failed-2.7.3'), 'utf8'), 'Update rolled back');
    assert.equal(readFileSync(join(stage, 'error.txt'), 'utf8'), INTERRUPTED);
    await until('2.7.2 online', deviceOnline, START_MS);
    assert.equal((await viewerReady()).ready.version, '2.7.2');
    // What made way for it is gone once a start finds no process using it.
    await assertRollbackRemembered();
    assertInstalled(PROGRAM, 'the 2.7.2 program');
  });

  it('imports nothing but known DLLs the plain way', () => {
    for (const exe of [PROGRAM, NEXT]) {
      const imports = plainImports(exe);
      assert.ok(imports.includes('kernel32'), `${exe}: no import table read`);
      assert.deepEqual(imports.filter((name) => !KNOWN_DLLS.has(name)), [], `${exe} imports them before it runs`);
    }
  });

  const plantings = [
    { where: 'beside the staged program, where the update process runs', folder: () => stageOf('2.7.3') },
    { where: 'beside the installed program', folder: () => dirname(INSTALLED) },
  ];
  for (const { where, folder } of plantings) {
    scenario(`updates without loading a library planted ${where}`, async () => {
      install();
      await release(NEXT);
      // The stage folder is the check's to reuse, so the libraries lie there before it runs.
      const planted = folder();
      mkdirSync(planted, { recursive: true });
      for (const name of PLANTED) copyFileSync(join(plantedLibraries(), `${name}.dll`), join(planted, `${name}.dll`));
      const loaded = () => readdirSync(planted).filter((name) => name.endsWith('.planted'));
      // As on Windows, where none of them is built in: Wine would otherwise take its own first.
      const overrides = `${process.env.WINEDLLOVERRIDES ?? ''};${PLANTED.join(',')}=n,b`;
      start({ env: { WINEDLLOVERRIDES: overrides } });
      const stage = stageOf('2.7.3');
      await until('the update to end, or a planted library to load', () => loaded().length > 0
        || existsSync(join(stage, 'success')) || existsSync(join(stage, 'error.txt')), HEALTH_WAIT_MS + 2 * HAND_OFF_MS);
      assert.deepEqual(loaded(), [], 'a planted library was loaded');
      assert.ok(existsSync(join(stage, 'success')), `not installed: ${existsSync(join(stage, 'error.txt')) ? readFileSync(join(stage, 'error.txt'), 'utf8') : ''}`);
      await until('2.7.3 online', deviceOnline, START_MS);
      assert.deepEqual(loaded(), [], 'a planted library was loaded by the new version');
    });
  }

  const refusals = [
    { fault: 'changed-artifact', reason: 'Update checksum mismatch' },
    { fault: 'expired', reason: 'Release metadata is expired or not yet valid' },
  ];
  for (const { fault, reason } of refusals) {
    scenario(`replaces nothing for a release with the fault "${fault}"`, async () => {
      install();
      await release(NEXT);
      await serviceControl(service, 'POST', '/control/release/fault', { fault });
      const program = start();
      await program.waitForLine(updateStatus(`Update check postponed: ${reason}`), HAND_OFF_MS);
      await program.waitForStatus(ONLINE, { timeoutMs: START_MS });
      assert.equal(program.child.exitCode, null, 'still running: no hand-off');
      assertInstalled(PROGRAM, 'untouched');
      const staged = existsSync(stageOf('2.7.3')) ? readdirSync(stageOf('2.7.3')) : [];
      assert.deepEqual(staged, [], 'nothing staged');
    });
  }
});
