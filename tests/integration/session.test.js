// A paired viewer against the real host: handshake, frames, commands, clipboard, failures.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { connectViewer } from '../../tools/devservice/viewer/scripted_viewer.js';
import {
  DEMO_ACCOUNT, HostProcess, STATE_DIR, clearRecord, clipboardOwned, control, deadline, elapsedMs, hostJson, registeredRecord, sleep, startDisplay,
  startTestService, storeRecord, until, x,
} from './lib/harness.js';

const ONLINE = 'ONLINE — Ready for remote access.';
const CONNECTED = 'CONNECTED — Your account is controlling this computer.';

function viewerOptions(service, record, extra = {}) {
  return {
    url: service.url, caFile: `${STATE_DIR}/ca.pem`, email: DEMO_ACCOUNT.email,
    password: DEMO_ACCOUNT.password, deviceId: record.id, secret: record.secret, ...extra,
  };
}

// A host for `record` on `display`, online and waiting to be paired.
async function onlineHost(record, display) {
  storeRecord(record);
  const host = new HostProcess({ env: display ? { DISPLAY: display } : {} });
  await host.waitForStatus(ONLINE, { timeoutMs: 15_000 });
  return host;
}

async function frameOfSize(viewer, width, height, tries = 12) {
  for (let i = 0; i < tries; i += 1) {
    const frame = await viewer.nextFrame({ timeoutMs: 10_000 });
    if (frame.width === width && frame.height === height) return frame;
  }
  assert.fail(`no ${width}x${height} frame in ${tries}`);
}

// Input injected with XTest shows on these devices.
function keysDown(display) {
  const state = x('xinput', ['query-state', 'Virtual core XTEST keyboard'], display);
  return [...state.matchAll(/key\[(\d+)\]=down/g)].map((m) => Number(m[1]));
}

function buttonsDown(display) {
  const state = x('xinput', ['query-state', 'Virtual core XTEST pointer'], display);
  return [...state.matchAll(/button\[(\d+)\]=down/g)].map((m) => Number(m[1]));
}

describe('remote session', () => {
  let service;
  let record;
  let host;

  before(async () => {
    service = await startTestService();
    record = await registeredRecord(service);
    host = await onlineHost(record);
  });
  after(async () => {
    await host?.quit();
    clearRecord();
    await service.close();
  });

  // Message 2 variants that the host must refuse, each with the text it shows.
  const refusals = [
    { name: 'a binary message 2', text: 'Invalid authentication', message2: ({ public: key, proof }) => Buffer.from(JSON.stringify({ public: key, proof })) },
    { name: 'a message 2 of 4,097 characters', text: 'Invalid authentication', message2: ({ public: key, proof }) => padded({ public: key, proof }, 4097) },
    { name: 'an upper-case proof', text: 'Authentication rejected', message2: ({ public: key, proof }) => JSON.stringify({ public: key, proof: proof.toUpperCase() }) },
    { name: 'a wrong proof with a malformed key', text: 'Authentication rejected', message2: () => JSON.stringify({ public: 'not-a-key!', proof: '0'.repeat(64) }) },
  ];
  for (const refusal of refusals) {
    it(`refuses ${refusal.name}`, async () => {
      const from = host.lines.length;
      await assert.rejects(connectViewer(viewerOptions(service, record, { handshake: { message2: refusal.message2 } })));
      const shown = await host.waitForStatus(`Connection ended: ${refusal.text}. Retrying in 4 seconds.`, { after: from });
      await host.waitForStatus(ONLINE, { after: host.lines.indexOf(shown) + 1, timeoutMs: 10_000 });
    });
  }

  it('accepts a message 2 of exactly 4,096 characters and streams', async () => {
    const viewer = await connectViewer(viewerOptions(service, record, {
      handshake: { message2: ({ public: key, proof }) => padded({ public: key, proof }, 4096) },
    }));
    try {
      const ready = await viewer.nextMessage({ type: 'ready', timeoutMs: 10_000 });
      assert.equal(ready.raw, hostJson({
        type: 'ready', photos: true, photo_paste: true, platform: 'linux', clipboard: true, files: true,
        quality: true, flow_control: true, sharp: true, version: '2.7.2',
      }));
      const frame = await viewer.nextFrame({ timeoutMs: 10_000 });
      assert.deepEqual([frame.width, frame.height], [1920, 1080]);
      await host.waitForStatus(CONNECTED);
    } finally {
      await viewer.close();
    }
    await host.waitForStatus(ONLINE, { after: host.lines.length, timeoutMs: 10_000 });
  });

  describe('with a connected viewer', () => {
    let viewer;
    before(async () => {
      await waitUnpaired(service, record.id);
      viewer = await connectViewer(viewerOptions(service, record));
      await viewer.nextMessage({ type: 'ready', timeoutMs: 10_000 });
    });
    after(async () => {
      await viewer?.close();
    });

    // Waits (within generous limits) for what the host does: a loaded machine is slow, not wrong.
    const pointerReaches = async (pattern) => {
      let shown = x('xdotool', ['getmouselocation', '--shell']);
      for (const end = Date.now() + deadline(10_000); Date.now() < end && !pattern.test(shown);) {
        await sleep(50);
        shown = x('xdotool', ['getmouselocation', '--shell']);
      }
      return shown;
    };
    const framesAfter = async (count, more) => {
      await until(`${more} frames`, () => viewer.stats.frames - count >= more, 20_000);
    };

    it('reports the cursor after frames and moves the pointer', async () => {
      await viewer.send({ action: 'move', x: 0.25, y: 0.5 });
      assert.match(await pointerReaches(/X=480\nY=540\n/), /X=480\nY=540\n/);
      await viewer.send({ action: 'button', x: 1, y: 1, button: 'left', down: true });
      await viewer.send({ action: 'button', x: 1, y: 1, button: 'left', down: false });
      assert.match(await pointerReaches(/X=1919\nY=1079\n/), /X=1919\nY=1079\n/);
      const cursor = await viewer.nextMessage({ type: 'cursor', timeoutMs: 5000 });
      assert.ok(cursor.x >= 0 && cursor.x <= 1 && cursor.y >= 0 && cursor.y <= 1);
    });

    it('answers quality changes and shrinks frames to the mode', async () => {
      await viewer.send({ action: 'quality', mode: 'data' });
      const answer = await viewer.nextMessage({ type: 'quality_settings', timeoutMs: 5000 });
      assert.equal(answer.raw, '{"type": "quality_settings", "mode": "data"}');
      await frameOfSize(viewer, 960, 540);
      await viewer.send({ action: 'quality', mode: 'sharp' });
      // Read, so that a later test waiting for an answer of its own does not take this one.
      await viewer.nextMessage({ type: 'quality_settings', match: (m) => m.mode === 'sharp', timeoutMs: 5000 });
      await frameOfSize(viewer, 1920, 1080);
    });

    it('sends the same JPEG again while the screen is still and a new one once it changes', async () => {
      const same = (a, b) => a.jpeg.equals(b.jpeg);
      // Frames already queued may show earlier screens: wait for two equal ones in a row.
      let previous = await frameOfSize(viewer, 1920, 1080);
      let still = await viewer.nextFrame({ timeoutMs: 10_000 });
      for (let i = 0; i < 30 && !same(previous, still); i += 1) {
        previous = still;
        still = await viewer.nextFrame({ timeoutMs: 10_000 });
      }
      assert.ok(same(previous, still), 'a still screen is sent as the same JPEG');

      // Tiles the root window with a colour of its own; display exits 1 after doing so.
      spawnSync('display', ['-size', '32x32', '-window', 'root', 'xc:#1d7f5c'], { timeout: 10_000 });
      let changed = null;
      for (let i = 0; i < 30 && !changed; i += 1) {
        const frame = await viewer.nextFrame({ timeoutMs: 10_000 });
        if (!same(frame, still)) changed = frame;
      }
      assert.ok(changed, 'the change reaches the viewer');
    });

    it('holds frames back until acknowledged when flow control is on', async () => {
      await viewer.send({ action: 'stream', flow_control: true });
      // Commands are handled in order, so once this answer is here flow control is on: from
      // then on one frame may still come, and no more without an acknowledgement. (Every
      // earlier quality answer has been read, so the one read here is this command's.)
      await viewer.send({ action: 'quality', mode: 'sharp' });
      await viewer.nextMessage({ type: 'quality_settings', timeoutMs: 10_000 });
      const before = viewer.stats.frames;
      await sleep(1500);
      assert.ok(viewer.stats.frames - before <= 1, `frames kept coming: ${viewer.stats.frames - before}`);
      const acknowledged = viewer.stats.frames;
      await viewer.send({ action: 'frame_ack' });
      await framesAfter(acknowledged, 1);
      await viewer.send({ action: 'stream', flow_control: false });
      await framesAfter(viewer.stats.frames, 3);
    });

    it('replaces and reads the clipboard text', async () => {
      await viewer.send({ action: 'clipboard_set', id: 'c1', text: 'héllo – 😀' });
      const set = await viewer.nextMessage({ type: 'clipboard_result', timeoutMs: 5000 });
      assert.equal(set.raw, '{"type": "clipboard_result", "id": "c1", "text": "", "operation": "clipboard_set"}');
      assert.equal(x('xclip', ['-selection', 'clipboard', '-o']), 'héllo – 😀');

      const owner = spawn('xclip', ['-selection', 'clipboard', '-i', '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
      owner.stdin.end('from this computer');
      await clipboardOwned('from this computer');
      await viewer.send({ action: 'clipboard_get' });
      const got = await viewer.nextMessage({ type: 'clipboard_result', timeoutMs: 5000 });
      assert.deepEqual({ ...got }, { type: 'clipboard_result', id: null, text: 'from this computer', operation: 'clipboard_get' });
      owner.kill();

      await viewer.send({ action: 'clipboard_set', id: 9, text: 'x'.repeat(8001) });
      const refused = await viewer.nextMessage({ type: 'transfer_error', timeoutMs: 5000 });
      assert.equal(refused.raw, '{"type": "transfer_error", "id": 9, "message": "Clipboard limit is 8000 characters"}');
    });

    it('answers file and photo actions with their error replies and goes on', async () => {
      await viewer.send({ action: 'file_list', id: 1 });
      assert.equal((await viewer.nextMessage({ type: 'transfer_error', timeoutMs: 5000 })).id, 1);
      await viewer.send({ action: 'photo_begin', id: 'p' });
      assert.equal((await viewer.nextMessage({ type: 'photo_error', timeoutMs: 5000 })).id, 'p');
      await viewer.nextFrame({ timeoutMs: 5000 });
    });

    it('types keys and text into the focused window', async () => {
      const xev = spawn('xev', ['-event', 'keyboard', '-name', 'vvd-typing-target'], { env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' } });
      let output = '';
      xev.stdout.on('data', (chunk) => { output += chunk; });
      try {
        const id = x('xdotool', ['search', '--sync', '--name', 'vvd-typing-target']).trim().split('\n')[0];
        x('xdotool', ['windowfocus', '--sync', id]);
        const pressed = () => [...output.matchAll(/KeyPress event[\s\S]*?XmbLookupString gives \d+ bytes: (?:\([0-9a-f ]+\) )?"([^"]*)"/g)].map((m) => m[1]).join('');
        // A client loads the keyboard mapping and asks to hear of its changes at its first key
        // lookup; a change made during that start-up goes unseen (it reads the borrowed keys as
        // blank). Running applications are long past it, so let xev get there first.
        await viewer.send({ action: 'key', key: 'char:x', down: true });
        await viewer.send({ action: 'key', key: 'char:x', down: false });
        for (const end = Date.now() + deadline(10_000); Date.now() < end && pressed() !== 'x';) await sleep(100);
        output = '';
        await viewer.send({ action: 'text', text: 'Hi ß€ ' });
        await viewer.send({ action: 'key', key: 'char:V', down: true });
        await viewer.send({ action: 'key', key: 'char:V', down: false });
        await viewer.send({ action: 'key', key: 'enter', down: 1 });
        await viewer.send({ action: 'key', key: 'enter', down: 0 });
        // Until the Enter key arrives: a loaded machine may take a while.
        for (const end = Date.now() + deadline(10_000); Date.now() < end && !pressed().endsWith('\r');) await sleep(100);
        const typed = pressed();
        assert.equal(typed, 'Hi ß€ V\r');
      } finally {
        xev.kill();
      }
    });

    it('releases held keys and buttons when the session ends', async () => {
      await viewer.send({ action: 'key', key: 'shift', down: true });
      await viewer.send({ action: 'button', x: 0.5, y: 0.5, button: 'middle', down: true });
      for (const end = Date.now() + deadline(10_000); Date.now() < end && !(keysDown().length > 0 && buttonsDown().length > 0);) await sleep(50);
      assert.ok(keysDown().length > 0 && buttonsDown().length > 0, 'held while the session runs');
      const from = host.lines.length;
      await viewer.close();
      viewer = undefined;
      await host.waitForStatus(ONLINE, { after: from, timeoutMs: 10_000 });
      assert.deepEqual(keysDown(), []);
      assert.deepEqual(buttonsDown(), []);
    });
  });

  it('ends the session on a replayed packet, tells the viewer and reconnects after 4 s', async () => {
    await waitUnpaired(service, record.id);
    const viewer = await connectViewer(viewerOptions(service, record));
    await viewer.nextMessage({ type: 'ready', timeoutMs: 10_000 });
    const packet = await viewer.cipher.pack('I', new TextEncoder().encode('{"action": "frame_ack"}'));
    const from = host.lines.length;
    await viewer.sendRaw(packet);
    await viewer.sendRaw(packet);
    const error = await viewer.nextMessage({ type: 'error', timeoutMs: 5000 }).catch((e) => e.hostMessage);
    assert.equal(error.raw, '{"type": "error", "message": "Replay or out-of-order packet"}');
    const shown = await host.waitForStatus('Connection ended: Replay or out-of-order packet. Retrying in 4 seconds.', { after: from });
    const again = await host.waitForStatus('Connecting to your account…', { after: shown });
    assert.ok(elapsedMs(shown, again) >= 3700, `reconnected after ${elapsedMs(shown, again)} ms`);
    await viewer.close();
  });

  it('tells the viewer why when a queued command fails', async () => {
    await waitUnpaired(service, record.id);
    const viewer = await connectViewer(viewerOptions(service, record));
    await viewer.nextMessage({ type: 'ready', timeoutMs: 10_000 });
    const from = host.lines.length;
    await viewer.send({ action: 'move', x: 0.5 });
    const error = await viewer.nextMessage({ type: 'error', timeoutMs: 10_000 }).catch((e) => e.hostMessage);
    assert.ok(error?.message, 'no "error" message');
    // The host closes the connection after the message; 1006 would be a dropped line.
    const { code } = await viewer.closed;
    assert.equal(code, 1000);
    await host.waitForStatus(`Connection ended: ${error.message}. Retrying in 4 seconds.`, { after: from });
  });

  it('ends the session on a command that is not an I packet or too long', async () => {
    for (const [kind, size] of [['F', 10], ['I', 60_001]]) {
      await waitUnpaired(service, record.id);
      const viewer = await connectViewer(viewerOptions(service, record));
      await viewer.nextMessage({ type: 'ready', timeoutMs: 10_000 });
      const from = host.lines.length;
      await viewer.sendPacket(kind, new Uint8Array(size).fill(32));
      await host.waitForStatus('Connection ended: Invalid command. Retrying in 4 seconds.', { after: from });
      await viewer.close();
    }
  });
});

describe('frame sizes follow the mode', () => {
  const screens = [
    { size: '1366x768', expect: { sharp: [1366, 768], fullhd: [1366, 768], balanced: [1280, 720], data: [960, 540] } },
    { size: '3840x2160', expect: { sharp: [3840, 2160], fullhd: [1920, 1080], balanced: [1280, 720], data: [960, 540] } },
  ];
  for (const screen of screens) {
    it(`on a ${screen.size} screen`, async () => {
      const display = await startDisplay(screen.size);
      const service = await startTestService();
      let host;
      let viewer;
      try {
        const record = await registeredRecord(service, `Screen ${screen.size}`);
        host = await onlineHost(record, display.display);
        viewer = await connectViewer(viewerOptions(service, record));
        await viewer.nextMessage({ type: 'ready', timeoutMs: 10_000 });
        for (const [mode, [width, height]] of Object.entries(screen.expect)) {
          await viewer.send({ action: 'quality', mode });
          await viewer.nextMessage({ type: 'quality_settings', timeoutMs: 10_000 });
          await frameOfSize(viewer, width, height);
        }
      } finally {
        await viewer?.close();
        await host?.quit();
        clearRecord();
        await service.close();
        display.stop();
      }
    });
  }
});

// The host is connected again and nobody is paired with it.
async function waitUnpaired(service, device, timeoutMs = 15_000) {
  const end = Date.now() + deadline(timeoutMs);
  while (Date.now() < end) {
    const { hosts } = await control(service, 'GET', '/control/hosts');
    if (hosts.some((h) => h.device === device && h.online && !h.paired)) return;
    await sleep(100);
  }
  assert.fail('the host did not come back online');
}

function padded(fields, length) {
  const base = JSON.stringify({ ...fields, pad: '' });
  return JSON.stringify({ ...fields, pad: 'x'.repeat(length - base.length) });
}
