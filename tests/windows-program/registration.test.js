// Registering the Windows program through its window, and the sign-in start box, as a Windows
// user does: the record lands in the Credential Manager, the option in the Run key.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { DEMO_ACCOUNT, control as serviceControl, sleep, startTestService } from '../integration/lib/harness.js';
import {
  ONLINE, PROGRAM, SIGN_IN, WindowsProgram, clearRecord, click, control, fill, freshDataDir, ownProfileFolders,
  readRecord, unixPath, wine,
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

async function until(what, check, timeoutMs = 20_000) {
  for (let waited = 0; waited < timeoutMs; waited += 100) {
    if (check()) return;
    await sleep(100);
  }
  assert.fail(`${what} did not happen within ${timeoutMs} ms`);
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
    await until('the identity line shows the account', () => control('Vivavivodo').text !== null
      && (() => { try { return control(`Wine PC · ${DEMO_ACCOUNT.email}`) !== null; } catch { return false; } })());
    const { requests } = await serviceControl(service, 'GET', '/control/log');
    assert.ok(requests.every((r) => !JSON.stringify(r).includes(DEMO_ACCOUNT.password)));

    await program.quit();
    program = new WindowsProgram();
    await program.waitForStatus(ONLINE, { timeoutMs: 60_000 });
    assert.ok(!program.statuses().includes(SIGN_IN), program.statuses().join('\n'));
  });

  it('writes the quoted program path to the Run key when the box is ticked, and removes it', async () => {
    clearRecord();
    freshDataDir();
    program = new WindowsProgram();
    await program.waitForStatus(SIGN_IN, { timeoutMs: 60_000 });
    const box = () => control(AUTOSTART);
    const expected = `"${wine(['winepath', '-w', PROGRAM]).trim()}"`;
    if (!box().checked) click(box());
    await until('the Run value', () => runValue() === expected);
    assert.equal(box().checked, true);
    click(box());
    await until('the Run value to go', () => runValue() === null);
    assert.equal(box().checked, false);
    click(box());
    await until('the Run value again', () => runValue() === expected);
    assert.equal(unixPath(expected.slice(1, -1)), PROGRAM);
  });
});
