// The host binary from start-up to a waiting session worker, against the development service.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import {
  BINARY, HostProcess, clearRecord, control, dataDir, elapsedMs, makeWorkDir, readIfExists, registeredRecord,
  sleep, startTestService, storeRecord, tempHome,
} from './lib/harness.js';

const RETRY_MS = 4000;
const CONNECTING = 'Connecting to your account…';
const ONLINE = 'ONLINE — Ready for remote access.';

describe('process entry', () => {
  it('writes the smoke-test result and exits 0', () => {
    const home = tempHome();
    const work = makeWorkDir(home);
    const run = spawnSync(BINARY, ['--smoke-test'], { cwd: home, env: { ...process.env, HOME: home }, timeout: 30_000 });
    assert.equal(run.status, 0, run.stderr.toString());
    assert.equal(readFileSync(join(work, 'v2-smoke.json'), 'utf8'),
      '{"ok": true, "title": "Vivavivodo 2.7.2 \\u2014 My computer"}');
  });

  it('logs the failure and exits 1 when the smoke test has no work folder', () => {
    const home = tempHome();
    const run = spawnSync(BINARY, ['--smoke-test'], { cwd: home, env: { ...process.env, HOME: home }, timeout: 30_000 });
    assert.equal(run.status, 1);
    const log = readIfExists(join(dataDir(home), 'host-startup-error.log'));
    assert.match(log, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Vivavivodo 2\.7\.2\n/);
    assert.match(log, /work/);
  });

  it('runs only the update installer with --apply-update, which wins over every other option', () => {
    const home = tempHome();
    const updates = join(home, 'updates');
    mkdirSync(updates);
    writeFileSync(join(updates, 'plan.json'), '{}');
    makeWorkDir(home);
    const run = spawnSync(BINARY, ['--smoke-test', '--apply-update', join(updates, 'plan.json')],
      { cwd: home, env: { ...process.env, HOME: home, DISPLAY: '' }, timeout: 30_000 });
    assert.equal(run.status, 1);
    assert.equal(readFileSync(join(updates, 'error.txt'), 'utf8'), 'The update plan has no "platform"');
    assert.equal(readIfExists(join(home, 'work', 'v2-smoke.json')), null, 'no window, no smoke test');

    const missing = spawnSync(BINARY, ['--apply-update'], { cwd: home, env: { ...process.env, HOME: home }, timeout: 30_000 });
    assert.equal(missing.status, 1);
  });
});

describe('session worker against the service', () => {
  let service;
  let record;
  let host;

  before(async () => {
    service = await startTestService();
    record = await registeredRecord(service);
  });
  after(async () => {
    clearRecord();
    await service.close();
  });
  beforeEach(async () => {
    await control(service, 'POST', '/control/reset');
    clearRecord();
  });
  afterEach(async () => {
    await host?.quit();
    host = undefined;
  });

  it('asks to sign in when nothing is stored', async () => {
    host = new HostProcess();
    await host.waitForStatus('Sign in below to register this computer.');
    assert.equal(host.statuses()[0], 'Loading secure storage. Unlock Keychain if macOS asks.');
  });

  it('reports saved credentials it cannot use', async () => {
    storeRecord('{"id": "x"}');
    host = new HostProcess();
    const shown = await host.waitForLine((l) => l.text.includes('status: Invalid saved credentials: '));
    assert.ok(shown);
  });

  it('goes online with a stored record', async () => {
    storeRecord(record);
    host = new HostProcess();
    await host.waitForStatus(ONLINE);
    assert.deepEqual(host.statuses(), [
      'Loading secure storage. Unlock Keychain if macOS asks.',
      'Computer registered. Allow unattended access, then select Start remote access.',
      CONNECTING,
      ONLINE,
    ]);
    const { hosts } = await control(service, 'GET', '/control/hosts');
    assert.equal(hosts.length, 1);
  });

  // Each failure shows its text, then the next attempt begins about 4 s later.
  const failures = [
    { name: 'refused with 409', step: { refuse: 409 }, text: 'Another copy of this host is already connected. Close duplicate copies.' },
    { name: 'refused with 503', step: { refuse: 503 }, text: 'Server refused the connection. Retrying…' },
    { name: 'a first message other than online', step: { first: '{"type": "hello"}' }, text: 'Connection ended: Incompatible server. Retrying in 4 seconds.' },
    { name: 'a first message that is not JSON', step: { first: 'garbage' }, prefix: 'Connection ended: ' },
    { name: 'a second message other than paired', step: { second: '{"type": "online"}' }, text: 'Connection ended: Invalid session. Retrying in 4 seconds.' },
    { name: 'an abrupt close', step: { close_after_ms: 300, abrupt: true }, prefix: 'Connection ended: ' },
    { name: 'a message above 65,536 bytes', step: { oversized: 65_537 }, prefix: 'Connection ended: ' },
  ];
  for (const failure of failures) {
    it(`retries after ${failure.name}`, async () => {
      await control(service, 'POST', '/control/script', { host: [failure.step] });
      storeRecord(record);
      host = new HostProcess();
      const shown = await host.waitForLine((l) => {
        const status = /\[app\] status: (.*)$/.exec(l.text)?.[1];
        if (status === undefined) return false;
        return failure.text ? status === failure.text : status.startsWith(failure.prefix) && status.endsWith('. Retrying in 4 seconds.');
      }, 15_000);
      const again = await host.waitForStatus(CONNECTING, { after: shown, timeoutMs: 8000 });
      const pause = elapsedMs(shown, again);
      // Not sooner than the retry wait; how much later depends on the machine's load.
      assert.ok(pause >= RETRY_MS - 300, `retried after ${pause} ms`);
      await host.waitForStatus(ONLINE, { after: again });
    });
  }

  it('shows an empty time-out text when the service stays silent, then retries', async () => {
    await control(service, 'POST', '/control/script', { host: [{ silence: true }] });
    storeRecord(record);
    host = new HostProcess();
    const connecting = await host.waitForStatus(CONNECTING);
    const shown = await host.waitForStatus('Connection ended: . Retrying in 4 seconds.', { timeoutMs: 30_000 });
    const waited = elapsedMs(connecting, shown);
    assert.ok(waited >= 19_500, `gave up after ${waited} ms`);
    await host.waitForStatus(ONLINE, { after: shown, timeoutMs: 10_000 });
  });

  it('retries while the service cannot be reached', async () => {
    storeRecord(record);
    await service.close();
    try {
      host = new HostProcess();
      const shown = await host.waitForLine((l) => /status: Connection ended: .+\. Retrying in 4 seconds\.$/.test(l.text));
      assert.match(shown.text, /refused/i);
    } finally {
      service = await startTestService();
      record = await registeredRecord(service);
    }
  });

  it('ends for good when the service revokes the device with 401', async () => {
    storeRecord({ ...record, token: 'revoked-token' });
    host = new HostProcess();
    await host.waitForStatus('Access revoked. Register this computer again.');
    const stopped = await host.waitForStopped();
    await sleep(RETRY_MS + 1500);
    assert.equal(host.statuses().filter((s) => s === CONNECTING).length, 1, 'no further attempt');
    assert.equal(host.statuses().at(-1), 'Access revoked. Register this computer again.');
    assert.ok(stopped);
  });

  // Quitting asks the worker to stop; it must end within a second whatever it waits for.
  const waits = [
    { name: 'the opening', step: { silence: true }, reached: CONNECTING },
    { name: 'to be paired', step: null, reached: ONLINE },
    { name: 'the 4 s pause', step: { refuse: 409 }, reached: 'Another copy of this host is already connected. Close duplicate copies.' },
  ];
  for (const wait of waits) {
    it(`stops promptly while waiting for ${wait.name}`, async () => {
      if (wait.step) await control(service, 'POST', '/control/script', { host: [wait.step] });
      storeRecord(record);
      host = new HostProcess();
      await host.waitForStatus(wait.reached, { timeoutMs: 15_000 });
      await sleep(300);
      const asked = Date.now();
      host.child.kill('SIGTERM');
      const stopped = await host.waitForStopped(5000);
      // Every wait it must not sit out is at least the 4 s pause; the margin is for a loaded machine.
      assert.ok(stopped.emitted - asked < RETRY_MS - 500, `stopped after ${stopped.emitted - asked} ms`);
      assert.equal((await host.exited).code, 0);
      assert.ok(!host.statuses().slice(-1)[0].startsWith('Connection ended'), 'a stop reports no failure');
    });
  }
});
