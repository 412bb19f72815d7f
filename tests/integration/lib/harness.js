// Black-box harness: the real host binary on the test display and keyring, against the
// development service on the port the test build was configured with.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DEMO_ACCOUNT, startService } from '../../../tools/devservice/server.js';
import { deadline } from '../../../tools/devservice/viewer/deadline.js';

const HERE = dirname(fileURLToPath(import.meta.url));
export const TOP = join(HERE, '..', '..', '..');
export const BINARY = process.env.VVD_HOST_BINARY ?? join(TOP, 'build', 'test', 'bin', 'vivavivodo');
export const PORT = Number(process.env.VVD_TEST_PORT ?? 18443);
export const STATE_DIR = process.env.VVD_STATE_DIR ?? join(TOP, '.state');
export { DEMO_ACCOUNT };

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export { deadline };

// Polls `check` until it gives a truthy value, which it returns; fails naming `what` once the
// deadline has passed. Wait for exactly what is read next, never for something written before it.
export async function until(what, check, timeoutMs = 10_000, everyMs = 50) {
  const end = Date.now() + deadline(timeoutMs);
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

export async function startTestService() {
  return startService({ port: PORT, controlPort: 0, stateDir: STATE_DIR });
}

export async function control(service, method, path, body) {
  const response = await fetch(service.controlUrl + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${answer.error}`);
  return answer;
}

// The host's own JSON form: ", " and ": " separators, non-ASCII as \u escapes.
export function hostJson(value) {
  const escape = (text) => JSON.stringify(text).replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  if (value === null || typeof value !== 'object') return typeof value === 'string' ? escape(value) : JSON.stringify(value);
  if (Array.isArray(value)) return `[${value.map(hostJson).join(', ')}]`;
  return `{${Object.entries(value).map(([k, v]) => `${escape(k)}: ${hostJson(v)}`).join(', ')}}`;
}

// A device registered at the service and the credentials record the host would keep for it.
export async function registeredRecord(service, name = 'Test computer') {
  const device = await control(service, 'POST', '/control/devices', { email: DEMO_ACCOUNT.email, name });
  const { secret, ...record } = device;
  return { ...record, secret, email: DEMO_ACCOUNT.email, name };
}

const KEY = ['service', 'Direvevuvu2', 'username', 'device'];

export function storeRecord(record) {
  const text = typeof record === 'string' ? record : hostJson(record);
  execFileSync('secret-tool', ['store', '--label=Direvevuvu2 device', ...KEY], { input: text });
}

export function clearRecord() {
  try {
    execFileSync('secret-tool', ['clear', ...KEY]);
  } catch {
    // nothing stored
  }
}

export function readRecord() {
  try {
    return execFileSync('secret-tool', ['lookup', ...KEY]).toString();
  } catch {
    return null;
  }
}

export function tempHome() {
  return mkdtempSync(join(tmpdir(), 'vvd-home-'));
}

export function dataDir(home) {
  return join(home, 'Library', 'Application Support', 'Direvevuvu2');
}

// When the host wrote a line, from its "HH:MM:SS.mmm" local stamp, as epoch milliseconds: unlike
// the arrival time, no pipe or event-loop delay of this process is in it.
export function emittedAt(text, arrived = Date.now()) {
  const match = /^(\d\d):(\d\d):(\d\d)\.(\d{3}) /.exec(text);
  if (!match) return null;
  const day = new Date(arrived);
  day.setHours(Number(match[1]), Number(match[2]), Number(match[3]), Number(match[4]));
  const halfDay = 12 * 3600 * 1000;
  // Around midnight the stamp belongs to the day before or after the arrival.
  if (day.getTime() - arrived > halfDay) day.setDate(day.getDate() - 1);
  else if (arrived - day.getTime() > halfDay) day.setDate(day.getDate() + 1);
  return day.getTime();
}

// Milliseconds between two log lines as the host wrote them.
export function elapsedMs(from, to) {
  return to.emitted - from.emitted;
}

// One run of the host binary; its log lines are collected with their arrival and emission times.
export class HostProcess {
  constructor({ binary = BINARY, home = tempHome(), args = [], cwd, env = {} } = {}) {
    this.home = home;
    this.lines = [];
    this.waiters = [];
    this.child = spawn(binary, args, {
      cwd: cwd ?? home,
      env: { ...process.env, HOME: home, VVD_LOG: 'info', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.stdout = '';
    this.child.stdout.on('data', (chunk) => { this.stdout += chunk; });
    let pending = '';
    this.child.stderr.on('data', (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        // The Windows program's text-mode stderr ends its lines with \r\n.
        this.#line(pending.slice(0, end).replace(/\r$/, ''));
        pending = pending.slice(end + 1);
      }
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  #line(text) {
    const at = Date.now();
    const entry = { text, at, emitted: emittedAt(text, at) ?? at };
    this.lines.push(entry);
    this.waiters = this.waiters.filter((w) => !(w.match(entry) && (w.resolve(entry), true)));
  }

  statuses() {
    return this.lines.map((l) => /\[app\] status: (.*)$/.exec(l.text)?.[1]).filter((s) => s !== undefined);
  }

  // Resolves with the first line (already seen or still to come) that the predicate accepts.
  waitForLine(predicate, timeoutMs = 10_000, from = 0) {
    const seen = this.lines.slice(from).find(predicate);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(`timed out; statuses so far:\n  ${this.statuses().join('\n  ')}`));
      }, deadline(timeoutMs));
      this.waiters.push({ match: predicate, resolve: (entry) => { clearTimeout(timer); resolve(entry); } });
    });
  }

  waitForStatus(text, { timeoutMs = 10_000, after = 0 } = {}) {
    const from = typeof after === 'number' ? after : this.lines.indexOf(after) + 1;
    return this.waitForLine((l) => l.text.endsWith(`[app] status: ${text}`), timeoutMs, from);
  }

  waitForStopped(timeoutMs = 10_000) {
    return this.waitForLine((l) => l.text.endsWith('[app] session worker stopped'), timeoutMs);
  }

  async quit(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), deadline(5000));
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

export function makeWorkDir(home) {
  const work = join(home, 'work');
  mkdirSync(work, { recursive: true });
  return work;
}

export function readIfExists(path) {
  return existsSync(path) ? readFileSync(path, 'utf8') : null;
}

// A display of a given size for tests that need one; stopped with `stop()`. Xvfb picks a free
// number itself and reports it once it accepts clients: no guessed number another run could take.
export async function startDisplay(size) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('error', reject);
    child.once('exit', (code, signal) => reject(new Error(`Xvfb ended (${code ?? signal}) before reporting its display`)));
  });
  child.stdio[3].destroy();
  return { display: `:${number}`, stop: () => child.kill() };
}

// Until a just-started owner (xclip) holds the clipboard, another owner's text would be read.
export async function clipboardOwned(text, display = process.env.DISPLAY) {
  const read = () => {
    try {
      return x('xclip', ['-selection', 'clipboard', '-o'], display);
    } catch {
      return null; // no owner yet
    }
  };
  for (let waited = 0; read() !== text; waited += 50) {
    if (waited >= 10_000) throw new Error(`the clipboard never held ${JSON.stringify(text)}`);
    await sleep(50);
  }
}

export function x(command, args, display = process.env.DISPLAY, input) {
  return execFileSync(command, args, { env: { ...process.env, DISPLAY: display }, input, timeout: 10_000 }).toString();
}
