// Registering this computer through the real window, as a person would, and forgetting it again.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import {
  DEMO_ACCOUNT, HostProcess, clearRecord, control, deadline, readRecord, sleep, startTestService, x,
} from './lib/harness.js';

// Window captures of this run only: another run beside it has its own folder.
const SHOTS = mkdtempSync(join(tmpdir(), 'vvd-registration-'));
process.on('exit', () => rmSync(SHOTS, { recursive: true, force: true }));

// Where the window's widgets sit (no window manager on the test display: the window is at 0,0).
const AT = {
  email: [300, 222], password: [300, 275], otp: [300, 328], name: [300, 381], register: [300, 424],
  registeredRegisterAgain: [300, 276],
  // White inside the one-time code field; the dark background right of a check box once it is hidden.
  formProbe: [500, 328],
};

function windowOf() {
  return x('xdotool', ['search', '--name', 'Vivavivodo 2.7.2']).trim().split('\n').at(-1);
}

function click(id, [px, py]) {
  x('xdotool', ['mousemove', '--window', id, String(px), String(py), 'click', '1']);
}

function typeInto(id, at, text) {
  click(id, at);
  x('xdotool', ['key', 'ctrl+a', 'BackSpace']);
  if (text) x('xdotool', ['type', '--delay', '5', text]);
}

// An entry field shows white; the window's background is dark.
function looksLikeAnEntry(id, [px, py]) {
  const shot = join(SHOTS, 'window.png');
  x('import', ['-window', id, shot]);
  const pixel = execFileSync('convert', [shot, '-format', `%[fx:p{${px},${py}}.r]`, 'info:']).toString();
  return Number(pixel) > 0.8;
}

// The window repaints after its status line is logged: wait for the expected look, within limits.
async function entryShown(id, at, expected) {
  for (const end = Date.now() + deadline(10_000); Date.now() < end && looksLikeAnEntry(id, at) !== expected;) await sleep(100);
  return looksLikeAnEntry(id, at);
}

function deviceEntries() {
  const found = execFileSync('secret-tool', ['search', '--all', 'service', 'Direvevuvu2', 'username', 'device'], { stdio: ['ignore', 'pipe', 'pipe'] });
  return (found.toString().match(/^\[/gm) ?? []).length;
}

describe('registration through the window', () => {
  let service;
  let host;
  before(async () => {
    service = await startTestService();
  });
  after(async () => {
    clearRecord();
    await service.close();
  });
  afterEach(async () => {
    await host?.quit();
    host = undefined;
  });

  it('registers, goes online, and forgets the registration again', async () => {
    clearRecord();
    host = new HostProcess();
    await host.waitForStatus('Sign in below to register this computer.');
    const id = windowOf();
    typeInto(id, AT.email, DEMO_ACCOUNT.email);
    typeInto(id, AT.password, DEMO_ACCOUNT.password);
    typeInto(id, AT.name, 'Integration PC');
    click(id, AT.register);
    await host.waitForStatus('Registering computer…');
    await host.waitForStatus('ONLINE — Ready for remote access.', { timeoutMs: 30_000 });

    const stored = readRecord();
    const record = JSON.parse(stored);
    assert.deepEqual(Object.keys(record), ['id', 'token', 'name', 'created', 'secret', 'email']);
    assert.equal(record.name, 'Integration PC');
    assert.equal(record.email, DEMO_ACCOUNT.email);
    assert.match(record.secret, /^[A-Za-z0-9_-]{43}$/);
    assert.match(stored, /^\{"id": "/, 'stored in the host\'s JSON form');
    assert.equal(deviceEntries(), 1);
    assert.equal(await entryShown(id, AT.formProbe, false), false, 'the login form is hidden');
    const { requests } = await control(service, 'GET', '/control/log');
    assert.ok(requests.every((r) => !JSON.stringify(r).includes(DEMO_ACCOUNT.password)));

    // The first press stops the worker; the second forgets the registration.
    click(id, AT.registeredRegisterAgain);
    await host.waitForStatus('Stopping. Select Register again once the connection has stopped.');
    await host.waitForStopped();
    click(id, AT.registeredRegisterAgain);
    for (let i = 0; i < 50 && readRecord() !== null; i += 1) await sleep(100);
    assert.equal(readRecord(), null);
    assert.equal(await entryShown(id, AT.formProbe, true), true, 'the login form is back at its place');
  });

  it('shows the service refusal and lets the user try again', async () => {
    clearRecord();
    host = new HostProcess();
    await host.waitForStatus('Sign in below to register this computer.');
    const id = windowOf();
    typeInto(id, AT.email, DEMO_ACCOUNT.email);
    typeInto(id, AT.password, 'not the password at all');
    click(id, AT.register);
    await host.waitForStatus('Error: Invalid email or password.', { timeoutMs: 20_000 });
    assert.equal(readRecord(), null);

    typeInto(id, AT.password, DEMO_ACCOUNT.password);
    click(id, AT.register);
    await host.waitForStatus('ONLINE — Ready for remote access.', { timeoutMs: 30_000 });
  });

  it('refuses a short password before anything is sent', async () => {
    clearRecord();
    await control(service, 'POST', '/control/reset');
    host = new HostProcess();
    await host.waitForStatus('Sign in below to register this computer.');
    const id = windowOf();
    typeInto(id, AT.email, DEMO_ACCOUNT.email);
    typeInto(id, AT.password, '12345678901');
    click(id, AT.register);
    await host.waitForStatus('Enter a computer name and your account password (at least 12 characters).');
    const { requests } = await control(service, 'GET', '/control/log');
    assert.equal(requests.filter((r) => r.path === '/api/auth/login').length, 0);
  });
});
