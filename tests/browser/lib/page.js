// The viewer page in Debian's Chromium against the real host, shared by the browser tests and
// bench/viewer_page.mjs: the browser, sign-in, the session, the click target on the host display.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { DEMO_ACCOUNT, STATE_DIR, deadline, sleep, tempHome, until, x } from '../../integration/lib/harness.js';

const CHROMIUM = process.env.VVD_CHROMIUM ?? '/usr/bin/chromium';
export const ONLINE = 'ONLINE — Ready for remote access.';
// Debian's interpreter, where python3-tk and python3-pil install Tk and Pillow.
export const PYTHON = '/usr/bin/python3';
export const TARGET = { left: 200, top: 150, width: 640, height: 360 }; // fixtures/click_target.py
// A spot on the target's patch, which turns white or black on each left click.
export const PATCH = { x: TARGET.left + 320, y: TARGET.top + 320 };

// The service's certificate, trusted by its key alone: nothing else is accepted.
function spkiHash() {
  const cert = new X509Certificate(readFileSync(join(STATE_DIR, 'server.pem')));
  return createHash('sha256').update(cert.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    env: { ...process.env, HOME: tempHome() }, // its NSS database and caches stay out of the real home
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--ignore-certificate-errors-spki-list=${spkiHash()}`,
    ],
  });
}

// Text of an element once it matches, or a failure that shows what it said instead.
export async function textOf(page, selector, pattern, timeout = 20_000) {
  try {
    await page.waitForFunction(
      ([s, source, flags]) => new RegExp(source, flags).test(document.querySelector(s)?.textContent ?? ''),
      [selector, pattern.source, pattern.flags], { timeout: deadline(timeout), polling: 50 });
  } catch {
    assert.fail(`${selector} says ${JSON.stringify(await page.textContent(selector))}, expected ${pattern}`);
  }
  return page.textContent(selector);
}

export async function signIn(page, url, password = DEMO_ACCOUNT.password) {
  await page.goto(url);
  await page.fill('#email', DEMO_ACCOUNT.email);
  await page.fill('#password', password);
  await page.click('#sign-in');
}

export async function connectTo(page, deviceId) {
  await page.click(`li[data-device="${deviceId}"] button`);
  await textOf(page, '#state', /^Connected\.$/);
}

export function frameSize(page) {
  return page.evaluate(() => [window.vvd.connection.width, window.vvd.connection.height]);
}

export async function waitFrameSize(page, width, height) {
  await page.waitForFunction(([w, h]) => window.vvd.connection?.width === w && window.vvd.connection?.height === h,
    [width, height], { timeout: deadline(20_000) }).catch(async () => assert.fail(`frames stayed ${await frameSize(page)}`));
}

// Resolves once `count` more frames have been drawn.
export async function waitFramesDrawn(page, count, timeout = 30_000) {
  const from = await page.evaluate(() => window.vvd.connection.stats.drawn);
  await page.waitForFunction(([f, n]) => window.vvd.connection.stats.drawn >= f + n, [from, count], { timeout: deadline(timeout) });
}

// Page coordinates of a screen pixel, through the canvas's scaling.
export async function pagePoint(page, screenX, screenY) {
  const box = await page.locator('#canvas').boundingBox();
  const [width, height] = await frameSize(page);
  return { x: box.x + ((screenX + 0.5) * box.width) / width, y: box.y + ((screenY + 0.5) * box.height) / height };
}

// Output lines of a helper program, with a wait for the next line that matches.
export function watch(child) {
  const lines = [];
  let pending = '';
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    const parts = pending.split('\n');
    pending = parts.pop();
    lines.push(...parts);
  });
  return {
    lines,
    async next(pattern, from = 0, timeoutMs = 10_000) {
      for (let waited = 0; waited < deadline(timeoutMs); waited += 50) {
        const line = lines.slice(from).find((l) => pattern.test(l));
        if (line) return line;
        await sleep(50);
      }
      assert.fail(`no line like ${pattern}; got ${JSON.stringify(lines.slice(from))}`);
    },
  };
}

// The click target on the test display, once it has drawn itself.
export async function startClickTarget() {
  const child = spawn(PYTHON, [new URL('../fixtures/click_target.py', import.meta.url).pathname], { stdio: ['ignore', 'pipe', 'inherit'] });
  const target = { child, ...watch(child) };
  await target.next(/^ready$/);
  return target;
}

// Above the host's own window, which a session may have brought up over it (no window manager here).
export function raiseTarget() {
  x('xdotool', ['search', '--name', 'vvd-click-target', 'windowraise']);
}

// The patch's colour on the display, 0 (black) or 255 (white), once the target shows it there
// (after a raise, Tk paints the uncovered part a moment later).
async function patchLevel() {
  const crop = `1x1+${PATCH.x}+${PATCH.y}`;
  const { level } = await until('the click target\'s patch on the display (is it covered?)', () => {
    const [r, g, b] = execFileSync('import', ['-window', 'root', '-crop', crop, '-depth', '8', 'rgb:-'], { env: process.env });
    return r === g && g === b && (r === 0 || r === 255) ? { level: r } : null;
  }, 10_000, 20);
  return level;
}

// Clicks the target's patch through the page and resolves with the milliseconds from the page's
// pointerdown to the end of drawing the first frame in which the patch has its new colour (ms),
// and that frame's times from the same moment (the "frame" event's detail less the click's time).
export async function clickToPicture(page, timeoutMs = 30_000) {
  const point = await pagePoint(page, PATCH.x, PATCH.y);
  const now = await patchLevel();
  // Resolves once the page shows the patch as it is now: then only a frame grabbed after the
  // click can show the other colour.
  const armed = page.evaluate(([px, py, level]) => new Promise((ready) => {
    const canvas = document.getElementById('canvas');
    const context = canvas.getContext('2d');
    const shows = (l) => context.getImageData(px, py, 1, 1).data.slice(0, 3).every((v) => Math.abs(v - l) < 24);
    const connection = window.vvd.connection;
    let armed = false;
    let clickedAt = null;
    window.clickProbe = new Promise((resolve) => {
      const arm = () => {
        if (armed || !shows(level)) return;
        armed = true;
        canvas.addEventListener('pointerdown', (e) => { clickedAt = e.timeStamp; }, { once: true, capture: true });
        ready();
      };
      arm();
      connection.addEventListener('frame', function onFrame(e) {
        if (clickedAt === null) return arm();
        if (!shows(255 - level)) return;
        connection.removeEventListener('frame', onFrame);
        const times = Object.entries(e.detail).filter(([key]) => key.endsWith('At')).map(([key, at]) => [key, at - clickedAt]);
        resolve({ ms: e.detail.drawnAt - clickedAt, ...Object.fromEntries(times) });
      });
    });
  }), [PATCH.x, PATCH.y, now]);
  await within(armed, timeoutMs, `the page did not show the patch's colour ${now}`);
  await page.mouse.click(point.x, point.y);
  return within(page.evaluate(() => window.clickProbe), timeoutMs, 'no frame showed the click');
}

// A bound on a wait for one exact event, so that a fault fails instead of hanging.
export async function within(promise, ms, text) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${text} within ${deadline(ms)} ms`)), deadline(ms));
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}
