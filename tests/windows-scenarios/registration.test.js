// Registering the Windows program through its window, and the sign-in start box, as a Windows
// user does: the record lands in the Credential Manager, the option in the Run key.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { DEMO_ACCOUNT, control as serviceControl, startTestService } from '../integration/lib/harness.js';
import {
  ONLINE, PROGRAM, SIGN_IN, WindowsProgram, clearRecord, click, control, fill, freshDataDir, ownProfileFolders,
  controls, readRecord, until, userFolder, wine,
} from './lib/wine.js';

const RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const AUTOSTART = 'Start when I sign in to Windows / Mac';

// The program's Run value as the registry holds it, or null.
function runValue() {
  try {
    const listed = wine(['reg', 'query', RUN_KEY, '/v', 'Direvevuvu2']);
    return /Direvevuvu2\s+REG_SZ\s+(.*)$/m.exec(listed)?.[1] ?? null;
  } catch {
    return null; // reg exits 1 when the value is not there
  }
}


describe('registration through the Windows window', () => {
  let service;
  let program;
  before(async () => {
    ownProfileFolders();
    service = await startTestService();
  });
  after(async () => {
    clearRecord();
    await service.close();
  });
  afterEach(async () => {
    await program?.quit();
    program = undefined;
  });

  it('registers into the Credential Manager, goes online, and finds the record after a restart', async () => {
    clearRecord();
    freshDataDir();
    program = new WindowsProgram();
    await program.waitForStatus(SIGN_IN, { timeoutMs: 60_000 });
    fill('Account email', DEMO_ACCOUNT.email);
    fill('Your password', DEMO_ACCOUNT.password);
    fill('Computer name', 'Wine PC');
    click(control('Register this computer'));
    await program.waitForStatus(ONLINE, { timeoutMs: 60_000 });

    const stored = readRecord();
    const record = JSON.parse(stored);
    assert.deepEqual(Object.keys(record), ['id', 'token', 'name', 'created', 'secret', 'email']);
    assert.equal(record.name, 'Wine PC');
    assert.equal(record.email, DEMO_ACCOUNT.email);
    assert.match(stored, /^\{"id": "/, "stored in the host's JSON form");
    await until('the identity line to show the account', () => controls().some((c) => c.kind === 'Static' && c.text.includes(DEMO_ACCOUNT.email)));
    const identity = controls().find((c) => c.text.includes(DEMO_ACCOUNT.email)).text;
    assert.ok(identity.includes('Wine PC'), identity);
    const { requests } = await serviceControl(service, 'GET', '/control/log');
    assert.ok(requests.every((r) => !JSON.stringify(r).includes(DEMO_ACCOUNT.password)));

    await program.quit();
    program = new WindowsProgram();
    await program.waitForStatus(ONLINE, { timeoutMs: 60_000 });
    assert.ok(!program.statuses().includes(SIGN_IN), program.statuses().join('\n'));
  });

  it('writes the program path, quoted for its blank, to the Run key when the box is ticked, and removes it', async () => {
    clearRecord();
    freshDataDir();
    // Where an installer would put it; the blank makes the path need its quotes.
    const installed = join(userFolder('drive_c'), 'Program Files', 'Vivavivodo', 'Direvevuvu2.exe');
    mkdirSync(dirname(installed), { recursive: true });
    copyFileSync(PROGRAM, installed);
    program = new WindowsProgram({ exe: installed });
    await program.waitForStatus(SIGN_IN, { timeoutMs: 60_000 });
    const box = () => control(AUTOSTART);
    const expected = '"C:\\Program Files\\Vivavivodo\\Direvevuvu2.exe"';
    assert.equal(box().checked, true, 'on until the user turns it off');
    click(box());
    await until('the box to clear', () => box().checked === false);
    await until('the Run value to go', () => runValue() === null);
    click(box());
    await until('the box to be ticked', () => box().checked === true);
    await until('the Run value', () => runValue() === expected);
    click(box());
    await until('the Run value to go again', () => runValue() === null);
    assert.ok(!program.statuses().some((s) => s.startsWith('Could not save startup settings')), program.statuses().join('\n'));
  });
});
