// The whole self-update loop on this machine: a 2.7.2 host in the module-file form, registered and
// online against the development service, finds 2.7.3, waits until remote access is idle, hands
// over, and the update process installs, starts and watches the new version, or rolls back.
// Needs the test build's short update waits (scripts/test builds it so) and the 2.7.3 release that
// scripts/release made of the same source (VVD_NEXT_RELEASE, a release folder), which the
// development service publishes as it is.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { readZip } from '../../tools/devservice/lib/zip.js';
import { connectViewer } from '../../tools/devservice/viewer/scripted_viewer.js';
import {
  BINARY, DEMO_ACCOUNT, HostProcess, STATE_DIR, TOP, clearRecord, control, dataDir, registeredRecord,
  startTestService, storeRecord, tempHome, until,
} from './lib/harness.js';

const NEXT_RELEASE = process.env.VVD_NEXT_RELEASE;
const ARCHIVE = 'vivavivodo-2.7.3-mac-source.zip';
const REAL_TIMING = process.env.VVD_UPDATE_REAL_TIMING === '1';
const ONLINE = 'ONLINE — Ready for remote access.';
const ROLLED_BACK = 'Update check postponed: The previous update was rolled back. Waiting for a newer release.';
const HEALTH_WAIT_MS = REAL_TIMING ? 90_000 : 20_000;
// The first check and the two idle minutes before the hand-off (seconds in the short-wait build).
const HAND_OFF_MS = REAL_TIMING ? 180_000 : 30_000;
const skip = !NEXT_RELEASE || !existsSync(join(NEXT_RELEASE, ARCHIVE)) || !existsSync(join(dirname(BINARY), 'updater.so'))
  ? 'needs the module-file test build and VVD_NEXT_RELEASE (scripts/test)' : false;

// The eight files of the release's archive, [name, bytes].
const releaseFiles = () => readZip(readFileSync(join(NEXT_RELEASE, ARCHIVE))).map((e) => [e.name, e.data]);

// Every file below a folder with its bytes and mode.
function snapshot(folder) {
  const files = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const stat = statSync(path);
      if (stat.isDirectory()) walk(path);
      else files[path.slice(folder.length + 1)] = { mode: stat.mode, sha: execFileSync('sha256sum', [path]).toString().slice(0, 64) };
    }
  };
  walk(folder);
  return files;
}

function killInstalled(install) {
  try {
    execFileSync('pkill', ['-KILL', '-f', install]);
  } catch {
    // none running
  }
}


// The update process's last word: "success", or the failed- marker and then error.txt.
function updateEnded(target, timeoutMs) {
  const stage = join(target.updates, '2.7.3');
  return until('the update process to end', () => existsSync(join(stage, 'success'))
    || (existsSync(join(target.updates, 'failed-2.7.3')) && existsSync(join(stage, 'error.txt'))), timeoutMs, 200);
}

async function deviceOnline(service, id) {
  const { devices } = await control(service, 'GET', '/control/log');
  return devices.find((d) => d.id === id)?.online === true;
}

// The release's files with a desktop module that fails its health check, compiled from
// fixtures/faulty_desktop.c.
function faultyBin(behaviour) {
  const bin = mkdtempSync(join(tmpdir(), 'vvd-faulty-'));
  for (const [name, bytes] of releaseFiles()) {
    mkdirSync(dirname(join(bin, name)), { recursive: true });
    writeFileSync(join(bin, name), bytes);
  }
  execFileSync('cc', ['-shared', '-fPIC', `-D${behaviour}`, '-o', join(bin, 'desktop.so'),
    join(TOP, 'tests', 'integration', 'fixtures', 'faulty_desktop.c')]);
  return bin;
}

describe('self-update', { skip }, () => {
  let service;
  let record;

  before(async () => {
    service = await startTestService();
    record = await registeredRecord(service);
    storeRecord(record);
  });
  after(async () => {
    clearRecord();
    await service?.close();
  });

  // A 2.7.2 install in a folder of its own, run with its log captured until it hands over.
  function install() {
    const root = mkdtempSync(join(tmpdir(), 'vvd-install-'));
    const folder = join(root, 'Vivavivodo');
    cpSync(dirname(BINARY), folder, { recursive: true });
    const home = tempHome();
    mkdirSync(dataDir(home), { recursive: true });
    writeFileSync(join(dataDir(home), 'settings.json'), '{"unattended": true, "autostart": false, "auto_update": true}');
    return { folder, home, launcher: join(folder, 'vivavivodo'), updates: join(dataDir(home), 'updates') };
  }

  async function handOver(target) {
    const host = new HostProcess({ binary: target.launcher, home: target.home });
    await host.waitForStatus(ONLINE, { timeoutMs: 20_000 });
    await host.waitForLine((l) => l.text.includes('update status: Update ready · Waiting until remote access has been idle for 2 minutes'), HAND_OFF_MS);
    await host.waitForLine((l) => l.text.includes('update status: Installing update. Vivavivodo will reopen automatically…'), HAND_OFF_MS);
    const exit = await host.exited;
    assert.equal(exit.code, 0);
    return Date.now();
  }

  it('installs a newer signed release, starts it and it comes online', async (t) => {
    await control(service, 'POST', '/control/release', { dir: NEXT_RELEASE });
    const target = install();
    t.after(() => killInstalled(target.folder));
    const handedOver = await handOver(target);
    const stage = join(target.updates, '2.7.3');
    await updateEnded(target, 60_000);
    if (!existsSync(join(stage, 'success'))) assert.fail(`rolled back: ${readFileSync(join(stage, 'error.txt'), 'utf8')}`);
    assert.equal(readFileSync(join(stage, 'success'), 'utf8'), '2.7.3');
    assert.match(readFileSync(join(stage, 'update.log'), 'utf8'), /\[update\] installed 2\.7\.3; starting it/);
    await until('the new version online', () => deviceOnline(service, record.id), 30_000, 200);
    const online = Date.now();

    for (const [name, bytes] of releaseFiles()) {
      assert.ok(readFileSync(join(target.folder, name)).equals(bytes), `${name} is the 2.7.3 file`);
    }
    assert.equal(JSON.parse(readFileSync(join(stage, 'healthy'), 'utf8')).version, '2.7.3');
    const viewer = await connectViewer({
      url: service.url, caFile: `${STATE_DIR}/ca.pem`, email: DEMO_ACCOUNT.email, password: DEMO_ACCOUNT.password,
      deviceId: record.id, secret: record.secret,
    });
    try {
      const ready = await viewer.nextMessage({ type: 'ready', timeoutMs: 15_000 });
      assert.equal(ready.version, '2.7.3');
    } finally {
      viewer.close();
    }
    for (const kept of ['plan.json', 'release.json', 'update-helper.so', 'backup/journal.json', 'backup/new/desktop.so']) {
      assert.ok(existsSync(join(stage, kept)), `${kept} kept`);
    }
    t.diagnostic(`hand-off to the new version online: ${online - handedOver} ms`);
  });

  const rollbacks = [
    {
      name: 'an archive with a directory entry before touching a file', fault: 'zip-directory',
      error: 'Unexpected files in Mac update',
    },
    { name: 'a new version that exits at once', bin: () => faultyBin('EXITS') },
    { name: 'a new version that reports another version and keeps running', bin: () => faultyBin('OTHER_VERSION'), waits: true },
    {
      name: 'a new version that cannot reach the service', waits: true,
      // Every attempt on the host endpoint during the health wait is refused.
      block: () => control(service, 'POST', '/control/script', { host: Array.from({ length: Math.ceil(HEALTH_WAIT_MS / 4000) + 2 }, () => ({ refuse: 503 })) }),
    },
  ];
  for (const variant of rollbacks) {
    it(`rolls back ${variant.name}`, { skip: REAL_TIMING && !variant.waits }, async (t) => {
      await control(service, 'POST', '/control/release', variant.bin ? { from: variant.bin(), version: '2.7.3' } : { dir: NEXT_RELEASE });
      if (variant.fault) await control(service, 'POST', '/control/release/fault', { fault: variant.fault });
      const target = install();
      t.after(() => killInstalled(target.folder));
      const before = snapshot(target.folder);
      const handedOver = await handOver(target);
      await variant.block?.();
      const failed = join(target.updates, 'failed-2.7.3');
      await updateEnded(target, HEALTH_WAIT_MS + 40_000);
      const rolledBack = Date.now();
      // Whether it waited out the health check, from the update process's own account: its
      // monotonic clock, not this test's view of it.
      const log = readFileSync(join(target.updates, '2.7.3', 'update.log'), 'utf8');
      if (variant.fault) assert.doesNotMatch(log, /the new version/);
      else assert.match(log, variant.waits ? /did not report a healthy start in time/ : /ended without reporting a healthy start/);
      assert.equal(readFileSync(failed, 'utf8'), 'Update rolled back');
      assert.equal(readFileSync(join(target.updates, '2.7.3', 'error.txt'), 'utf8'),
        variant.error ?? 'New version did not report a healthy startup');
      assert.deepEqual(snapshot(target.folder), before);
      await until('the old version online again', () => deviceOnline(service, record.id), 40_000, 200);
      t.diagnostic(`hand-off to the old version online again: ${Date.now() - handedOver} ms (rollback ${rolledBack - handedOver} ms)`);

      // The restarted old version writes nowhere the test can read; one started here shows what it checks.
      killInstalled(target.folder);
      await until('the old version gone', async () => !(await deviceOnline(service, record.id)), 15_000, 200);
      const again = new HostProcess({ binary: target.launcher, home: target.home });
      try {
        await again.waitForLine((l) => l.text.endsWith(`update status: ${ROLLED_BACK}`), HAND_OFF_MS);
      } finally {
        await again.quit();
      }
    });
  }
});
