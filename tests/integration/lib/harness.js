// Black-box harness: the real host binary on the test display and keyring, against the
// development service on the port the test build was configured with.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DEMO_ACCOUNT, startService } from '../../../tools/devservice/server.js';

const HERE = dirname(fileURLToPath(import.meta.url));
export const TOP = join(HERE, '..', '..', '..');
export const BINARY = process.env.VVD_HOST_BINARY ?? join(TOP, 'build', 'test', 'bin', 'vivavivodo');
export const PORT = Number(process.env.VVD_TEST_PORT ?? 18443);
export const STATE_DIR = process.env.VVD_STATE_DIR ?? join(TOP, '.state');
export { DEMO_ACCOUNT };

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

// One run of the host binary; its log lines are collected with their arrival time.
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
        this.#line(pending.slice(0, end));
        pending = pending.slice(end + 1);
      }
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  #line(text) {
    const entry = { text, at: Date.now() };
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
      }, timeoutMs);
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
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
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

// A display of a given size for tests that need one; stopped with `stop()`.
export async function startDisplay(size) {
  for (let n = 150; n < 199; n += 1) {
    if (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const child = spawn('Xvfb', [`:${n}`, '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'], { stdio: 'ignore' });
    const display = `:${n}`;
    for (let i = 0; i < 50; i += 1) {
      try {
        execFileSync('xdpyinfo', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
        return { display, stop: () => child.kill() };
      } catch {
        await sleep(100);
      }
    }
    child.kill();
  }
  throw new Error('no free display');
}

export function x(command, args, display = process.env.DISPLAY, input) {
  return execFileSync(command, args, { env: { ...process.env, DISPLAY: display }, input, timeout: 10_000 }).toString();
}
