// The autostart check box in the real window: on Linux it registers nothing and only saves.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, it } from 'node:test';
import { HostProcess, clearRecord, dataDir, deadline, readIfExists, sleep, x } from './lib/harness.js';

const SIGN_IN = 'Sign in below to register this computer.';
// "Start when I sign in to Windows / Mac" in the unregistered window (at 0,0: no window manager).
const AUTOSTART_BOX = [35, 605];

function windowOf() {
  return x('xdotool', ['search', '--name', 'Vivavivodo 2.7.2']).trim().split('\n').at(-1);
}

async function settingsBecome(home, expected, timeoutMs = 5000) {
  const file = join(dataDir(home), 'settings.json');
  for (const end = Date.now() + deadline(timeoutMs); Date.now() < end; await sleep(50)) {
    if (readIfExists(file) === expected) return;
  }
  assert.equal(readIfExists(file), expected);
}

describe('autostart check box', () => {
  let host;
  afterEach(async () => {
    await host?.quit();
    host = undefined;
  });

  it('saves the option both ways and shows no error', async () => {
    clearRecord();
    host = new HostProcess();
    await host.waitForStatus(SIGN_IN);
    const id = windowOf();
    const click = () => x('xdotool', ['mousemove', '--window', id, ...AUTOSTART_BOX.map(String), 'click', '1']);

    click();
    await settingsBecome(host.home, '{"unattended": true, "autostart": false, "auto_update": true}');
    click();
    await settingsBecome(host.home, '{"unattended": true, "autostart": true, "auto_update": true}');

    const statuses = host.statuses();
    assert.ok(!statuses.some((s) => s.startsWith('Could not save startup settings')), statuses.join('\n'));
    assert.equal(statuses.at(-1), SIGN_IN, 'the status line is left as it was');
    assert.equal(existsSync(join(host.home, 'Library', 'LaunchAgents')), false, 'no launch agent here');
    assert.deepEqual(readdirSync(dataDir(host.home)).filter((f) => f.startsWith('settings')), ['settings.json']);
  });
});
