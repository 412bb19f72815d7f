// A scripted viewer against the Windows program: the handshake, frames of the display, and
// pointer, keys, text and clipboard reaching a Windows application (the sink window).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { hostJson, startTestService, x } from '../integration/lib/harness.js';
import {
  Sink, clearRecord, connectTo, helper, onlineProgram, ownProfileFolders, wine,
} from './lib/wine.js';

const CONNECTED = 'CONNECTED — Your account is controlling this computer.';
const WORK = mkdtempSync(join(tmpdir(), 'vvd-wine-session-'));
process.on('exit', () => rmSync(WORK, { recursive: true, force: true }));

// The mean colour of a rectangle of an image file, as 0-255 numbers.
function meanColour(file, [left, top, width, height]) {
  const text = execFileSync('convert', [file, '-crop', `${width}x${height}+${left}+${top}`, '+repage', '-resize', '1x1!',
    '-format', '%[fx:round(255*r)] %[fx:round(255*g)] %[fx:round(255*b)]', 'info:']).toString();
  return text.trim().split(' ').map(Number);
}

function close(a, b, tolerance = 12) {
  return a.every((value, i) => Math.abs(value - b[i]) <= tolerance);
}

describe('a viewer session with the Windows program', () => {
  let service;
  let record;
  let program;
  let sink;
  let viewer;

  before(async () => {
    ownProfileFolders();
    service = await startTestService();
    ({ record, program } = await onlineProgram(service, 'Wine session'));
    sink = await Sink.start(join(WORK, 'sink.log'), [600, 300, 400, 300]);
    viewer = await connectTo(service, record);
  });
  after(async () => {
    await viewer?.close();
    sink?.stop();
    await program?.quit();
    clearRecord();
    await service.close();
  });

  it('says it is the Windows program and streams what the display shows', async () => {
    const ready = await viewer.nextMessage({ type: 'ready', timeoutMs: 20_000 });
    assert.equal(ready.platform, 'win32');
    assert.equal(ready.version, '2.7.2');
    await program.waitForStatus(CONNECTED, { timeoutMs: 20_000 });

    // The sink's green, as the display shows it and as the frames do.
    const shot = join(WORK, 'display.png');
    x('import', ['-window', 'root', shot]);
    const region = [650, 350, 300, 200];
    const shown = meanColour(shot, region);
    assert.ok(close(shown, [0x20, 0xa0, 0x40], 4), `the display shows ${shown}`);
    let seen = null;
    for (let i = 0; i < 30; i += 1) {
      const frame = await viewer.nextFrame({ timeoutMs: 20_000 });
      assert.deepEqual([frame.width, frame.height], [1920, 1080]);
      writeFileSync(join(WORK, 'frame.jpg'), frame.jpeg);
      seen = meanColour(join(WORK, 'frame.jpg'), region);
      if (close(seen, shown)) break;
    }
    assert.ok(close(seen, shown), `frames show ${seen}, the display ${shown}`);
  });

  it('moves and clicks into a Windows application, and presses its keys', async () => {
    const from = sink.lines().length;
    await viewer.send({ action: 'move', x: 800 / 1920, y: 450 / 1080 });
    await viewer.send({ action: 'button', x: 800 / 1920, y: 450 / 1080, button: 'left', down: true });
    await viewer.send({ action: 'button', x: 800 / 1920, y: 450 / 1080, button: 'left', down: false });
    await sink.waitFor((l) => l === 'click 800 450', from);
    await viewer.send({ action: 'key', key: 'char:x', down: true });
    await viewer.send({ action: 'key', key: 'char:x', down: false });
    await viewer.send({ action: 'key', key: 'enter', down: true });
    await viewer.send({ action: 'key', key: 'enter', down: false });
    await sink.waitFor((l) => l === 'key up 13', from);
    const keys = sink.lines().slice(from).filter((l) => l.startsWith('key ') || l.startsWith('char '));
    assert.deepEqual(keys, ['key down 88', 'char x', 'key up 88', 'key down 13', 'key up 13']);
  });

  it('types text outside any keyboard layout', async () => {
    const text = 'Grüße, 漢字 – 😀!';
    const from = sink.lines().length;
    await viewer.send({ action: 'text', text });
    await sink.waitFor(() => sink.typed(from) === text, from);
  });

  it('puts text on the Windows clipboard and reads it back', async () => {
    await viewer.send({ action: 'clipboard_set', id: 'c1', text: 'héllo – 😀' });
    const set = await viewer.nextMessage({ type: 'clipboard_result', timeoutMs: 10_000 });
    assert.equal(set.raw, '{"type": "clipboard_result", "id": "c1", "text": "", "operation": "clipboard_set"}');
    const from = sink.lines().length;
    x('xdotool', ['key', 'ctrl+v']);
    await sink.waitFor((l) => l.startsWith('paste '), from);
    assert.ok(sink.lines().slice(from).includes('paste text héllo – 😀'), sink.lines().slice(from).join('\n'));

    wine([helper('sink'), '--copy', 'from Windows ✓']);
    await viewer.send({ action: 'clipboard_get' });
    const got = await viewer.nextMessage({ type: 'clipboard_result', timeoutMs: 10_000 });
    assert.equal(got.raw, hostJson({ type: 'clipboard_result', id: null, text: 'from Windows ✓', operation: 'clipboard_get' }));
  });
});
