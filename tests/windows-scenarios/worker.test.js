// The Windows program's session worker against a service that refuses, revokes or sees a
// second copy, and the computer kept awake while the worker runs.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import { control as serviceControl, elapsedMs, registeredRecord, sleep, startTestService } from '../integration/lib/harness.js';
import {
  ONLINE, WindowsProgram, clearRecord, click, control, freshDataDir, ownProfileFolders, storeRecord,
} from './lib/wine.js';

const RETRY_MS = 4000;
const CONNECTING = 'Connecting to your account…';
const REVOKED = 'Access revoked. Register this computer again.';

describe('the Windows program\'s worker against the service', () => {
  let service;
  let record;
  let programs = [];
  const start = (options) => {
    const program = new WindowsProgram(options);
    programs.push(program);
    return program;
  };

  before(async () => {
    ownProfileFolders();
    service = await startTestService();
    record = await registeredRecord(service, 'Wine worker');
  });
  after(async () => {
    clearRecord();
    await service.close();
  });
  beforeEach(async () => {
    await serviceControl(service, 'POST', '/control/reset');
    clearRecord();
    freshDataDir();
  });
  afterEach(async () => {
    for (const program of programs) await program.quit();
    programs = [];
  });

  it('keeps the computer awake while the worker runs, and lets it sleep once stopped', async () => {
    storeRecord(record);
    // Wine reports each call of SetThreadExecutionState on its ntdll warning channel.
    const program = start({ env: { WINEDEBUG: '-all,warn+ntdll' } });
    const awake = (l) => l.text.includes('NtSetThreadExecutionState (0x80000001,');
    const released = (l) => l.text.includes('NtSetThreadExecutionState (0x80000000,');
    await program.waitForStatus(ONLINE, { timeoutMs: 60_000 });
    const held = await program.waitForLine(awake, 10_000);
    assert.ok(!program.lines.some(released), 'not released while online');
    click(control('Stop remote access'));
    await program.waitForStopped(20_000);
    await program.waitForLine(released, 10_000, program.lines.indexOf(held) + 1);
  });

  it('lets a second copy start; the service refuses it as a duplicate while the first stays online', async () => {
    storeRecord(record);
    const first = start();
    await first.waitForStatus(ONLINE, { timeoutMs: 60_000 });
    // Windows takes no single-instance lock: the second copy gets its own window and connects.
    const second = start();
    await second.waitForStatus('Another copy of this host is already connected. Close duplicate copies.', { timeoutMs: 60_000 });
    assert.ok(!first.lines.slice(-5).some((l) => l.text.includes('status: Connection ended')), 'the first copy keeps its connection');
    const { hosts } = await serviceControl(service, 'GET', '/control/hosts');
    assert.equal(hosts.length, 1);
  });

  // Each failure shows its text, then the next attempt begins about 4 s later (by the program's
  // own log stamps).
  const failures = [
    { name: 'a refusal', step: { refuse: 503 }, shown: (s) => s === 'Server refused the connection. Retrying…' },
    { name: 'a dropped connection', step: { close_after_ms: 300, abrupt: true }, shown: (s) => /^Connection ended: .+\. Retrying in 4 seconds\.$/.test(s) },
  ];
  for (const failure of failures) {
    it(`tries again about 4 seconds after ${failure.name}`, async () => {
      await serviceControl(service, 'POST', '/control/script', { host: [failure.step] });
      storeRecord(record);
      const program = start();
      const shown = await program.waitForLine((l) => failure.shown(/\[app\] status: (.*)$/.exec(l.text)?.[1] ?? ''), 60_000);
      const again = await program.waitForStatus(CONNECTING, { after: shown, timeoutMs: 10_000 });
      const pause = elapsedMs(shown, again);
      // Not sooner than the retry wait; how much later depends on the machine's load.
      assert.ok(pause >= RETRY_MS - 300, `retried after ${pause} ms`);
      await program.waitForStatus(ONLINE, { after: again, timeoutMs: 20_000 });
    });
  }

  it('ends for good when the service revokes the device with 401', async () => {
    storeRecord({ ...record, token: 'revoked-token' });
    const program = start();
    await program.waitForStatus(REVOKED, { timeoutMs: 60_000 });
    await program.waitForStopped(20_000);
    await sleep(RETRY_MS + 1500);
    assert.equal(program.statuses().filter((s) => s === CONNECTING).length, 1, 'no further attempt');
    assert.equal(program.statuses().at(-1), REVOKED);
  });
});
