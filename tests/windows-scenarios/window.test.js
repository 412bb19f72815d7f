// What a Windows user meets first in the program's window, and how the program ends with the
// session: typing at once lands in the email field; the close box only minimises while remote
// access is allowed, yet another program's close request (taskkill without /F) and the end of
// the session end it as "Quit" does, the latter with the worker stopped and the keep-awake
// request withdrawn before Windows ends the process.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { registeredRecord, startTestService, x } from '../integration/lib/harness.js';
import {
  ONLINE, SIGN_IN, WindowsProgram, clearRecord, control, dataDir, freshDataDir, ownProfileFolders,
  storeRecord, until, wine, windowOf,
} from './lib/wine.js';

const STOPPING = 'Stopping…';
const ENDS = (l) => l.text.endsWith('[app] the session ends');
const STOPPED = (l) => l.text.endsWith('[app] session worker stopped');
const MINIMISED = (l) => l.text.endsWith('[app] window minimised; remote access stays allowed');
// Wine reports each call of SetThreadExecutionState on its ntdll warning channel.
const AWAKE = (l) => l.text.includes('NtSetThreadExecutionState (0x80000001,');
const RELEASED = (l) => l.text.includes('NtSetThreadExecutionState (0x80000000,');

// How the program ended, or 'still running' after the time.
async function exitOf(program, timeoutMs = 20_000) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve('still running'), timeoutMs); });
  try {
    return await Promise.race([program.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

describe('the Windows window at its start and at its end', () => {
  let service;
  let record;
  let program;
  before(async () => {
    ownProfileFolders();
    service = await startTestService();
    record = await registeredRecord(service, 'Wine window');
  });
  after(async () => {
    clearRecord();
    await service.close();
  });
  afterEach(async () => {
    await program?.quit();
    program = undefined;
  });

  // Registered with unattended access on; no sign-in start, so no Run value outlives the test.
  async function online(env = {}) {
    clearRecord();
    storeRecord(record);
    freshDataDir();
    mkdirSync(dataDir(), { recursive: true });
    writeFileSync(join(dataDir(), 'settings.json'), '{"unattended": true, "autostart": false, "auto_update": true}');
    program = new WindowsProgram({ env });
    await program.waitForStatus(ONLINE, { timeoutMs: 60_000 });
    return windowOf();
  }

  it('takes what a person types at once into the email field', async () => {
    clearRecord();
    freshDataDir();
    program = new WindowsProgram();
    await program.waitForStatus(SIGN_IN, { timeoutMs: 60_000 });
    const id = await windowOf();
    // Over the heading, where a click would change nothing; no click.
    x('xdotool', ['mousemove', '--window', id, '60', '45']);
    x('xdotool', ['type', '--delay', '20', 'first@example.test']);
    await until('the typed text in the email field', () => control('Account email', 'Edit').text === 'first@example.test');
  });

  it('only minimises at Alt+F4 while remote access is allowed', async () => {
    const id = await online();
    x('xdotool', ['mousemove', '--window', id, '60', '45', 'click', '1']);
    x('xdotool', ['key', 'alt+F4']);
    // Logged where the close is decided, where Quit would have shown its status instead.
    await program.waitForLine(MINIMISED);
    assert.ok(!program.statuses().includes(STOPPING), 'remote access goes on');
  });

  it('ends as Quit does when another program closes it (taskkill without /F)', async () => {
    await online();
    // Without /F, taskkill asks the program's windows to close.
    wine(['taskkill', '/IM', 'Direvevuvu2.exe']);
    assert.deepEqual(await exitOf(program), { code: 0, signal: null });
    assert.ok(program.statuses().includes(STOPPING), `statuses: ${program.statuses().join(' | ')}`);
  });

  it('ends with the session, the worker stopped and the computer free to sleep before Windows ends it', async () => {
    await online({ WINEDEBUG: '-all,warn+ntdll' });
    const awake = await program.waitForLine(AWAKE);
    // Wine's sign-out: every window is asked and told, then whatever still runs is ended.
    wine(['wineboot', '--end-session', '--shutdown']);
    const ended = await exitOf(program);
    assert.notEqual(ended, 'still running');
    const at = (predicate) => program.lines.findIndex(predicate);
    assert.ok(at(ENDS) > program.lines.indexOf(awake), 'the session end reached the window');
    assert.ok(at(RELEASED) > at(ENDS), 'keep-awake withdrawn');
    assert.ok(at(STOPPED) > at(RELEASED), 'the worker stopped');
  });
});
