// The viewer page in Debian's Chromium, against the development service and the real host on
// the test display: sign-in, the vault, frames and their pacing, the statistics overlay, input,
// clipboard, files, photos and failures. Its speed is measured by bench/viewer_page.sh.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { connectViewer, requestJson } from '../../tools/devservice/viewer/scripted_viewer.js';
import { sealSecret, vaultKey } from '../../tools/devservice/viewer/protocol.js';
import {
  DEMO_ACCOUNT, HostProcess, STATE_DIR, clearRecord, clipboardOwned, control, registeredRecord, sleep, startDisplay, startTestService,
  storeRecord, tempHome, x,
} from '../integration/lib/harness.js';
import {
  ONLINE, PYTHON, TARGET, clickToPicture, connectTo, frameSize, launchBrowser, pagePoint, raiseTarget, signIn, startClickTarget,
  textOf, waitFrameSize, within,
} from './lib/page.js';

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Pictures of the page's states, for a person to look at: VVD_SCREENSHOT_DIR=folder.
async function screenshot(page, name) {
  if (process.env.VVD_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.VVD_SCREENSHOT_DIR, `${name}.png`) });
}

function fillHome() {
  const home = tempHome();
  const docs = join(home, 'Documents');
  mkdirSync(join(docs, 'reports'), { recursive: true });
  const files = { report: randomBytes(200_000), nested: Buffer.from('inside a folder\n') };
  writeFileSync(join(docs, 'Résumé 2026.bin'), files.report);
  writeFileSync(join(docs, 'reports', 'q4.txt'), files.nested);
  writeFileSync(join(docs, 'huge.bin'), '');
  truncateSync(join(docs, 'huge.bin'), 26214401);
  return { home, files, delivery: join(home, 'Downloads', 'Vivavivodo') };
}

// RGB bytes of a screen region, from the display itself and from the page's canvas.
function screenRegion({ left, top, width, height }) {
  return execFileSync('import', ['-window', 'root', '-crop', `${width}x${height}+${left}+${top}`, '-depth', '8', 'rgb:-'],
    { env: process.env, maxBuffer: 64 << 20 });
}

async function canvasRegion(page, { left, top, width, height }) {
  const rgba = await page.evaluate(([l, t, w, h]) => {
    const context = document.getElementById('canvas').getContext('2d');
    return Array.from(context.getImageData(l, t, w, h).data);
  }, [left, top, width, height]);
  return Buffer.from(rgba.filter((_, i) => i % 4 !== 3));
}

function meanDifference(a, b) {
  assert.equal(a.length, b.length);
  let sum = 0;
  for (let i = 0; i < a.length; i += 1) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
}

function readImage(path) {
  const script = 'import json, sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint(json.dumps([im.format, im.mode, im.size, [list(p) for p in im.getdata()][:4]]))';
  const [format, mode, size, pixels] = JSON.parse(execFileSync(PYTHON, ['-c', script, path]).toString());
  return { format, mode, size, pixels };
}

function rgbaPng() {
  const script = "import sys\nfrom PIL import Image\nim = Image.new('RGBA', (4, 2)); im.putdata([(255,0,0,0),(0,255,0,128),(0,0,255,255),(10,20,30,0)] * 2); im.save(sys.stdout.buffer, 'PNG')";
  return execFileSync(PYTHON, ['-c', script]);
}

// The next `count` drawn frames as the page saw each at its drawing: the frame's times, the frames
// still on their way, the counts, and what the statistics overlay (when shown) said.
function recordFrames(page, count) {
  return within(page.evaluate((n) => new Promise((resolve) => {
    const connection = window.vvd.connection;
    const frames = [];
    connection.addEventListener('frame', function record(e) {
      const overlay = Object.fromEntries([...document.querySelectorAll('#statistics [data-figure]')]
        .map((cell) => [cell.dataset.figure, cell.textContent]));
      frames.push({ ...e.detail, pending: connection.pendingFrames, stats: { ...connection.stats }, overlay });
      if (frames.length < n) return;
      connection.removeEventListener('frame', record);
      resolve(frames);
    });
  }), count), 60_000, `${count} frames drawn`);
}

// What every drawn frame must show: acknowledged as its decoding began, drawn after it was
// decoded, in order, and at most one newer frame on its way.
function checkPacing(frames) {
  let seq = 0;
  for (const f of frames) {
    const at = `frame ${f.seq}: ${JSON.stringify(f)}`;
    assert.ok(f.seq > seq, `drawn out of order, ${at}`);
    seq = f.seq;
    assert.ok(f.receivedAt <= f.ackedAt && f.ackedAt <= f.decodeStartedAt && f.decodeStartedAt <= f.decodedAt && f.decodedAt <= f.drawnAt, at);
    assert.ok(f.pending <= 1, `${f.pending} frames behind, ${at}`);
  }
}

describe('viewer page in Chromium', () => {
  let service;
  let record;
  let host;
  let fixture;
  let browser;
  let page;
  let target;
  const sent = []; // every request and WebSocket message the page sent: [what, text]

  before(async () => {
    service = await startTestService();
    record = await registeredRecord(service, 'Browser test computer');
    fixture = fillHome();
    storeRecord(record);
    host = new HostProcess({ home: fixture.home });
    target = await startClickTarget();
    await host.waitForStatus(ONLINE, { timeoutMs: 20_000 });
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url });
    page = await context.newPage();
    page.on('request', (r) => sent.push([`${r.method()} ${r.url()}`, `${r.url()} ${r.postData() ?? ''}`]));
    page.on('websocket', (ws) => ws.on('framesent', ({ payload }) => {
      sent.push([`message on ${ws.url()}`, typeof payload === 'string' ? payload : payload.toString('latin1')]);
    }));
  });

  after(async () => {
    await browser?.close();
    target?.child.kill();
    await host?.quit();
    clearRecord();
    await service?.close();
  });

  it('says so when the password is wrong', async () => {
    await signIn(page, service.url, 'not-the-password');
    await textOf(page, '#sign-in-message', /^Invalid email or password\.$/);
    assert.equal(await page.isVisible('#devices-view'), false);
  });

  it('lists the computers with their state and refuses an offline one and a vault that does not open', async () => {
    const offline = await control(service, 'POST', '/control/devices', { email: DEMO_ACCOUNT.email, name: 'Switched-off computer' });
    // A vault sealed with another password, as after a password change.
    const tls = { caFile: join(STATE_DIR, 'ca.pem') };
    const login = await requestJson(`${service.url}/api/auth/login`, { method: 'POST', body: { ...DEMO_ACCOUNT, otp: '' }, ...tls });
    const vault = await sealSecret('a secret', await vaultKey('an older password', login.body.vault_salt));
    const sealed = await requestJson(`${service.url}/api/devices`, { method: 'POST', token: login.body.token, body: { name: 'Old vault', vault }, ...tls });
    assert.equal(sealed.status, 200);

    await signIn(page, service.url);
    await page.waitForSelector(`li[data-device="${record.id}"]`);
    assert.match(await page.textContent(`li[data-device="${record.id}"]`), /Browser test computer.*● Online/);
    assert.match(await page.textContent(`li[data-device="${offline.id}"]`), /Switched-off computer.*○ Offline/);

    await page.click(`li[data-device="${offline.id}"] button`);
    await textOf(page, '#devices-message', /^“Switched-off computer” is offline\. Start Vivavivodo on that computer/);
    await page.click(`li[data-device="${sealed.body.id}"] button`);
    await textOf(page, '#devices-message', /^The vault of “Old vault” does not open with your account password\./);
    const requests = (await control(service, 'GET', '/control/log')).requests;
    assert.ok(requests.every((r) => r.path !== '/api/viewer'), 'no connection was tried');
    assert.ok(requests.every((r) => !JSON.stringify(r.body ?? {}).includes('a secret')));
  });

  it('says a computer is in use while another viewer has it', async () => {
    const other = await connectViewer({
      url: service.url, caFile: join(STATE_DIR, 'ca.pem'), email: DEMO_ACCOUNT.email, password: DEMO_ACCOUNT.password,
      deviceId: record.id, secret: record.secret, keepFrames: 2,
    });
    let from;
    try {
      await page.click('#refresh');
      await textOf(page, `li[data-device="${record.id}"]`, /Browser test computer.*● In use/);
      await page.click(`li[data-device="${record.id}"] button`);
      const shown = await textOf(page, '#state', /^“Browser test computer” is in use: someone else is connected to it\./);
      assert.equal(await page.textContent('#ended-text'), shown, 'over the (empty) picture too');
      assert.equal(await page.isVisible('#reconnect'), true);
      await screenshot(page, 'in-use');
    } finally {
      from = host.lines.length;
      other.close();
    }
    await host.waitForStatus(ONLINE, { after: from, timeoutMs: 20_000 });
    await page.click('#back');
    await textOf(page, `li[data-device="${record.id}"]`, /Browser test computer.*● Online/);
  });

  it('draws the host display and changes the frame size with the quality mode', async () => {
    await connectTo(page, record.id);
    assert.deepEqual(await frameSize(page), [1920, 1080]);
    // A frame drawn after this moment shows the display as it is now.
    const drawn = await page.evaluate(() => window.vvd.connection.stats.drawn);
    await page.waitForFunction((n) => window.vvd.connection.stats.drawn >= n + 2, drawn);
    const region = { left: TARGET.left, top: TARGET.top, width: TARGET.width, height: 250 };
    const difference = meanDifference(await canvasRegion(page, region), screenRegion(region));
    assert.ok(difference < 3, `frame differs from the display by ${difference} per channel`);
    assert.equal(await page.textContent('#frame-info'), '1920 × 1080');

    await page.selectOption('#quality', 'data');
    await waitFrameSize(page, 960, 540);
    await page.selectOption('#quality', 'balanced');
    await waitFrameSize(page, 1280, 720);
    await page.selectOption('#quality', 'sharp');
    await waitFrameSize(page, 1920, 1080);
    const canvas = await page.locator('#canvas').boundingBox();
    assert.ok(Math.abs(canvas.width / canvas.height - 16 / 9) < 0.01, 'aspect ratio kept');
    const pending = await page.evaluate(() => window.vvd.connection.pendingFrames);
    assert.ok(pending <= 2, `${pending} frames on their way: one decoding and one waiting at most`);
  });

  it('acknowledges each frame as its decoding begins and shows the figures in the overlay', async () => {
    await page.selectOption('#quality', 'sharp');
    await waitFrameSize(page, 1920, 1080);
    assert.equal(await page.isVisible('#statistics'), false, 'off until switched on');
    await page.click('#statistics-toggle');
    assert.equal(await page.getAttribute('#statistics-toggle', 'aria-pressed'), 'true');
    const frames = await recordFrames(page, 16);
    checkPacing(frames);
    for (const f of frames) {
      const { received, drawn, skipped } = f.stats;
      assert.deepEqual([f.overlay.received, f.overlay.drawn, f.overlay.skipped], [received, drawn, skipped].map(String), `frame ${f.seq}`);
      assert.equal(f.overlay.size, '1920 × 1080');
      assert.match(f.overlay.rate, /^\d+\.\d$/);
      assert.match(f.overlay.decode, /^\d+\.\d ms$/);
    }
    await screenshot(page, 'statistics');
    if (process.env.VVD_STATISTICS_SCREENSHOT) await page.screenshot({ path: process.env.VVD_STATISTICS_SCREENSHOT });
    await page.click('#statistics-toggle');
    assert.equal(await page.isVisible('#statistics'), false);
  });

  it('shows each click in a drawn frame, also with the page\'s CPU slowed four times', async () => {
    raiseTarget();
    // Each click's effect reaches the canvas; how fast is bench/viewer_page.sh's business.
    for (let i = 0; i < 3; i += 1) assert.ok((await clickToPicture(page)).ms > 0);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    try {
      // The newest picture, never more than one frame behind: the backlog cannot grow.
      checkPacing(await recordFrames(page, 12));
      for (let i = 0; i < 2; i += 1) assert.ok((await clickToPicture(page)).ms > 0);
      checkPacing(await recordFrames(page, 4));
    } finally {
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
      await cdp.detach();
    }
  });

  it('decodes pictures off the page\'s main thread, each answer to its own request', async () => {
    const jpeg = execFileSync('convert', ['-size', '33x17', 'xc:#3366cc', 'jpg:-']);
    const outcomes = await page.evaluate(async (bytes) => {
      const { decodeJpeg } = await import('/decoder.js');
      const good = () => new Uint8Array(bytes);
      const settled = await Promise.allSettled([decodeJpeg(good()), decodeJpeg(Uint8Array.of(0xff, 0xd8, 1, 2)), decodeJpeg(good())]);
      return settled.map((o) => (o.status === 'fulfilled' ? [o.value.width, o.value.height] : o.reason.message));
    }, [...jpeg]);
    assert.deepEqual(outcomes[0], [33, 17]);
    assert.equal(typeof outcomes[1], 'string');
    assert.deepEqual(outcomes[2], [33, 17]);
  });

  it('clicks, moves and scrolls on the host display', async () => {
    raiseTarget();
    const from = target.lines.length;
    const spot = { x: TARGET.left + 100, y: TARGET.top + 300 };
    const point = await pagePoint(page, spot.x, spot.y);
    await page.mouse.click(point.x, point.y);
    const [, button, px, py] = /^button (\d) (\d+) (\d+)$/.exec(await target.next(/^button 1 /, from));
    assert.equal(button, '1');
    assert.ok(Math.abs(px - spot.x) <= 2 && Math.abs(py - spot.y) <= 2, `clicked at ${px},${py}`);

    await page.mouse.move(point.x + 50, point.y);
    const moved = { x: spot.x + Math.round((50 * 1920) / (await page.locator('#canvas').boundingBox()).width), y: spot.y };
    for (let waited = 0; waited < 3000; waited += 100) {
      const [, mx, my] = /X=(\d+)\nY=(\d+)\n/.exec(x('xdotool', ['getmouselocation', '--shell'])).map(Number);
      if (Math.abs(mx - moved.x) <= 2 && Math.abs(my - moved.y) <= 2) break;
      assert.ok(waited < 2900, `pointer at ${mx},${my}, expected ${moved.x},${moved.y}`);
      await sleep(100);
    }
    await page.mouse.wheel(0, 100);
    await target.next(/^button 5 /, from);
    await page.mouse.wheel(0, -100);
    await target.next(/^button 4 /, from);
    await page.mouse.click(point.x, point.y, { button: 'right' });
    await target.next(/^button 3 /, from);
    // The host's pointer, reported after each frame, is drawn where the click was.
    const near = ([px, py]) => {
      const box = document.getElementById('cursor').getBoundingClientRect();
      return Math.abs(box.left + 1 - px) < 3 && Math.abs(box.top + 1 - py) < 3;
    };
    await page.waitForFunction(near, [point.x, point.y], { timeout: 5000 })
      .catch(async () => assert.fail(`cursor drawn at ${JSON.stringify(await page.locator('#cursor').boundingBox())}, click at ${JSON.stringify(point)}`));
  });

  it('types keys, text, a composition and a paste into the focused host window', async () => {
    const xev = spawn('xev', ['-event', 'keyboard', '-name', 'vvd-browser-typing'], { env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' } });
    let output = '';
    xev.stdout.on('data', (chunk) => { output += chunk; });
    const typed = () => [...output.matchAll(/KeyPress event[\s\S]*?XmbLookupString gives \d+ bytes: (?:\([0-9a-f ]+\) )?"([^"]*)"/g)].map((m) => m[1]).join('');
    const until = async (test) => {
      for (let waited = 0; waited < 10_000 && !test(); waited += 100) await sleep(100);
    };
    try {
      const id = x('xdotool', ['search', '--sync', '--name', 'vvd-browser-typing']).trim().split('\n')[0];
      x('xdotool', ['windowfocus', '--sync', id]);
      await page.evaluate(() => window.vvd.input.focus());
      // xev loads the keyboard map at its first key; let that happen before borrowed keys are used.
      await page.keyboard.press('x');
      await until(() => typed() === 'x');
      output = '';

      await page.keyboard.type('Hi é');
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Input.imeSetComposition', { text: 'u', selectionStart: 1, selectionEnd: 1 });
      await cdp.send('Input.imeSetComposition', { text: 'ü', selectionStart: 1, selectionEnd: 1 });
      await cdp.send('Input.insertText', { text: 'ü' });
      await page.evaluate(() => navigator.clipboard.writeText('ß€'));
      await page.keyboard.press('Control+V');
      await page.keyboard.press('Enter');
      await until(() => typed().endsWith('\r'));
      assert.equal(typed(), 'Hi éüß€\r');

      await page.keyboard.press('Control+c');
      const shortcut = /KeyPress event[^\n]*\n[^\n]*\n\s*state 0x4, keycode \d+ \(keysym 0x63, c\)/;
      await until(() => shortcut.test(output));
      assert.match(output, shortcut, 'Control held with c');
    } finally {
      xev.kill();
    }
  });

  it('reads and replaces the host clipboard', async () => {
    const owner = spawn('xclip', ['-selection', 'clipboard', '-i', '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
    owner.stdin.end('from the host – ✓');
    try {
      await clipboardOwned('from the host – ✓');
      await page.click('#clipboard-get');
      await textOf(page, '#clipboard-message', /^Got 17 characters/);
      assert.equal(await page.inputValue('#clipboard-text'), 'from the host – ✓');
    } finally {
      owner.kill();
    }
    await page.fill('#clipboard-text', 'from the browser – ü 😀');
    await page.click('#clipboard-set');
    await textOf(page, '#clipboard-message', /^The text is on the computer’s clipboard\.$/);
    assert.equal(x('xclip', ['-selection', 'clipboard', '-o']), 'from the browser – ü 😀');
  });

  it('browses the folders and downloads a file checked by its SHA-256', async () => {
    await page.click('[data-root="Documents"]');
    await page.waitForSelector('#file-list button:has-text("Résumé 2026.bin")');
    assert.equal(await page.textContent('#file-path'), 'Documents/');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#file-list button:has-text("Résumé 2026.bin")')]);
    assert.equal(download.suggestedFilename(), 'Résumé 2026.bin');
    assert.equal(sha(readFileSync(await download.path())), sha(fixture.files.report));
    await textOf(page, '#files-message', /^Downloaded Résumé 2026\.bin \(195\.3 KB\), SHA-256 checked\.$/);

    await page.click('#file-list button:has-text("reports/")');
    await page.waitForSelector('#file-list button:has-text("q4.txt")');
    assert.equal(await page.textContent('#file-path'), 'Documents/reports/');
    const [nested] = await Promise.all([page.waitForEvent('download'), page.click('#file-list button:has-text("q4.txt")')]);
    assert.deepEqual(readFileSync(await nested.path()), fixture.files.nested);
    await page.click('#file-list button:has-text("..")');
    await page.click('#file-list button:has-text("huge.bin")');
    await textOf(page, '#files-message', /^huge\.bin could not be downloaded: Choose a regular file up to 25 MB$/);

    // The home has no Desktop: nothing of Documents may stay listed (or downloadable) under its tab.
    await page.click('[data-root="Desktop"]');
    await textOf(page, '#files-message', /^This folder cannot be shown: /);
    assert.equal(await page.textContent('#file-path'), 'Desktop/');
    assert.equal(await page.getAttribute('[data-root="Desktop"]', 'aria-selected'), 'true');
    assert.deepEqual(await page.locator('#file-list li').allTextContents(), []);
    await page.click('[data-root="Documents"]');
    await page.waitForSelector('#file-list button:has-text("Résumé 2026.bin")');
  });

  it('uploads a picked file into the delivery folder', async () => {
    const bytes = randomBytes(300_000);
    await page.setInputFiles('#upload-file', { name: 'from-browser.bin', mimeType: 'application/octet-stream', buffer: bytes });
    const shown = await textOf(page, '#upload-message', /^Saved on the computer as Downloads\/Vivavivodo\/\S+from-browser\.bin$/);
    const name = shown.split('/').pop();
    assert.deepEqual(readFileSync(join(fixture.delivery, name)), bytes);
  });

  it('sends a dropped PNG with alpha as a photo and shows the host\'s photo error', async () => {
    const drop = async (bytes) => {
      const transfer = await page.evaluateHandle((data) => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(data)], 'alpha.png', { type: 'image/png' }));
        return dt;
      }, [...bytes]);
      await page.dispatchEvent('#photo-drop', 'drop', { dataTransfer: transfer });
    };
    // A Linux host cannot paste or open: not offered, and the page says where photos go instead.
    assert.equal(await page.isVisible('#photo-options'), false);
    assert.equal(await page.isVisible('#photo-saved-only'), true);
    const png = rgbaPng();
    await drop(png);
    const shown = await textOf(page, '#photo-message', /^Saved as Downloads\/Vivavivodo\/Photo-\S+\.png\.$/);
    const name = /(Photo-\S+\.png)/.exec(shown)[1];
    const image = readImage(join(fixture.delivery, name));
    assert.deepEqual([image.format, image.mode, image.size], ['PNG', 'RGB', [4, 2]]);
    assert.deepEqual(image.pixels, [[255, 0, 0], [0, 255, 0], [0, 0, 255], [10, 20, 30]]);

    await drop(Buffer.from('not a picture in any format'));
    await textOf(page, '#photo-message', /^The computer reported a problem with the photo: \S/);
    assert.equal(readdirSync(fixture.delivery).filter((n) => n.endsWith('.png')).length, 1);

    // What the page offers follows the platform that "ready" names (the Windows and macOS hosts can't run here).
    const ready = (platform) => page.evaluate((p) => window.vvd.connection.dispatchEvent(
      new CustomEvent('message', { detail: { type: 'ready', photo_paste: true, platform: p } })), platform);
    for (const [platform, offered] of [['darwin', true], ['win32', true], ['linux', false], [undefined, false]]) {
      await ready(platform);
      assert.equal(await page.isVisible('#photo-options'), offered, String(platform));
      assert.equal(await page.isVisible('#photo-saved-only'), !offered, String(platform));
    }
    await ready('darwin');
    await page.check('#photo-paste');
    await ready('linux');
    assert.equal(await page.isChecked('#photo-paste'), false, 'a hidden choice is not sent');
    // docs/viewer.png is made this way.
    if (process.env.VVD_VIEWER_SCREENSHOT) await page.screenshot({ path: process.env.VVD_VIEWER_SCREENSHOT });
  });

  it('sends the password only to sign in and the device secret nowhere', async () => {
    const withPassword = sent.filter(([, text]) => text.includes(DEMO_ACCOUNT.password)).map(([what]) => what);
    assert.deepEqual([...new Set(withPassword)], [`POST ${service.url}/api/auth/login`]);
    assert.deepEqual(sent.filter(([, text]) => text.includes(record.secret)), []);
    assert.ok(sent.some(([what]) => what.startsWith('message on wss://')), 'the session messages were seen');
  });

  it('shows the host\'s error when it ends the session, and reconnects', async () => {
    // A quality the host does not know ends the session with its "error" message.
    await page.evaluate(() => window.vvd.connection.send({ action: 'quality', mode: 'cinema' }));
    await textOf(page, '#state', /^The computer ended the session: Unknown quality mode$/);
    assert.equal(await page.isVisible('#reconnect'), true);
    // The last picture stays, dimmed, with the reason over it: it is not the computer's screen now.
    assert.equal(await page.isVisible('#ended'), true);
    assert.equal(await page.textContent('#ended-text'), 'The computer ended the session: Unknown quality mode');
    const filter = () => page.evaluate(() => getComputedStyle(document.getElementById('canvas')).filter);
    assert.match(await filter(), /brightness\(0\.35\)/);
    await screenshot(page, 'ended');
    await page.click('#reconnect');
    await textOf(page, '#state', /^Connected\.$/, 30_000);
    assert.equal(await page.isVisible('#ended'), false);
    assert.equal(await filter(), 'none');
    assert.equal(await page.inputValue('#quality'), 'sharp');
  });

  it('folds the side panel away so the picture gets the width of a small window', async () => {
    await page.setViewportSize({ width: 800, height: 600 });
    try {
      const width = () => page.locator('#canvas').boundingBox().then((b) => b.width);
      const screenWidth = () => page.locator('#screen').boundingBox().then((b) => b.width);
      await page.waitForFunction(() => document.getElementById('screen').getBoundingClientRect().width < 500);
      await page.click('#panel-toggle');
      assert.equal(await page.isVisible('#side-panel'), false);
      assert.equal(await page.getAttribute('#panel-toggle', 'aria-expanded'), 'false');
      assert.equal(await screenWidth(), 800);
      // Laid out again from the screen's new size: the whole width, the aspect ratio kept.
      await page.waitForFunction(() => document.getElementById('canvas').getBoundingClientRect().width >= 799)
        .catch(async () => assert.fail(`the picture stayed ${await width()} wide`));
      const box = await page.locator('#canvas').boundingBox();
      assert.ok(Math.abs(box.width / box.height - 16 / 9) < 0.01, `${box.width}x${box.height}`);
      await screenshot(page, 'folded-800x600');
      await page.click('#panel-toggle');
      assert.equal(await page.isVisible('#side-panel'), true);
      assert.equal(await page.textContent('#panel-toggle'), 'Hide panel');
    } finally {
      await page.setViewportSize({ width: 1600, height: 1000 });
    }
  });

  it('says the session ended when the host quits', async () => {
    await host.quit();
    host = null;
    await textOf(page, '#state', /^The session ended: /);
    await page.click('#reconnect');
    await textOf(page, '#state', /^“Browser test computer” is offline\./, 40_000);
  });

  it('paces the frames of a 3840x2160 display in "sharp" and "fullhd"', async () => {
    const display = await startDisplay('3840x2160');
    const big = await registeredRecord(service, 'Big screen');
    storeRecord(big);
    const bigHost = new HostProcess({ env: { DISPLAY: display.display } });
    try {
      await bigHost.waitForStatus(ONLINE, { timeoutMs: 20_000 });
      await page.click('#back');
      await page.waitForSelector(`li[data-device="${big.id}"]`);
      await connectTo(page, big.id);
      assert.deepEqual(await frameSize(page), [3840, 2160]);
      checkPacing(await recordFrames(page, 8));
      await page.selectOption('#quality', 'fullhd');
      await waitFrameSize(page, 1920, 1080);
      checkPacing(await recordFrames(page, 8));
    } finally {
      await page.click('#back').catch(() => {});
      await bigHost.quit();
      display.stop();
    }
  });
});
