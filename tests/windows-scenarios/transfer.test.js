// Files and photos between a scripted viewer and the Windows program: the Wine user's folders,
// downloads, uploads into Downloads\Vivavivodo, and photos saved, pasted and opened there.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { getFile, listFolder, putFile, sendPhoto } from '../../tools/devservice/viewer/transfer.js';
import { hostJson } from '../integration/lib/harness.js';
import {
  Sink, WINE, controls, helper, ownProfileFolders, userFolder, viewerOfProgram, wine, windowsPath,
} from './lib/wine.js';

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const PHOTO_NAME = /^Photo-\d{8}-\d{6}-[0-9a-f]{8}\.png$/;
const WORK = mkdtempSync(join(tmpdir(), 'vvd-wine-transfer-'));
process.on('exit', () => rmSync(WORK, { recursive: true, force: true }));

// A PNG of the given size, made by ImageMagick.
function png(width, height, colour = '#3070c0') {
  const file = join(WORK, `${width}x${height}.png`);
  execFileSync('convert', ['-size', `${width}x${height}`, `xc:${colour}`, file]);
  return readFileSync(file);
}

// The shell opens .png files with the sink in its "--opened" form, which logs them. (Wine's
// shell reads file types from the machine's classes only, not the user's.)
function registerOpenHandler(log) {
  const command = `"${windowsPath(helper('sink'))}" --opened "${windowsPath(log)}" "%1"`;
  wine(['reg', 'add', 'HKLM\\Software\\Classes\\.png', '/ve', '/d', 'VvdTestPhoto', '/f']);
  wine(['reg', 'add', 'HKLM\\Software\\Classes\\VvdTestPhoto\\shell\\open\\command', '/ve', '/d', command, '/f']);
}

// The program's window as the display shows it, once it has stopped changing.
async function settledWindowShot(name) {
  const { right, bottom } = controls().find((c) => c.kind === 'VivavivodoPanel');
  const take = (file) => {
    execFileSync('import', ['-window', 'root', '-crop', `${right}x${bottom}+0+0`, '+repage', file]);
    return readFileSync(file);
  };
  let previous = take(join(WORK, `${name}-0.png`));
  for (let i = 1; i < 40; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const next = take(join(WORK, `${name}-${i % 2}.png`));
    if (next.equals(previous)) return join(WORK, `${name}-${i % 2}.png`);
    previous = next;
  }
  assert.fail('the window kept changing');
}

// What a layout left on the screen must equal what the window paints anew: an element moved
// must not leave its old image behind.
async function windowMatchesAFreshPaint() {
  const shown = await settledWindowShot('shown');
  execFileSync(WINE, [helper('controls'), '--redraw', 'Vivavivodo 2.7.2']);
  const fresh = await settledWindowShot('fresh');
  // compare exits 1 when the pictures differ; it writes the count of differing pixels either way.
  const differing = spawnSync('compare', ['-metric', 'AE', shown, fresh, 'null:']).stderr.toString().trim();
  assert.equal(differing, '0', 'pixels that differ from a fresh paint');
}

const userName = () => userFolder('profile').split('/').at(-1);

describe('files and photos with the Windows program', () => {
  let session;
  let program;
  let viewer;
  const documents = () => userFolder('Documents');
  const delivery = () => join(userFolder('Downloads'), 'Vivavivodo');
  const report = randomBytes(40_000);

  before(async () => {
    ownProfileFolders();
    rmSync(delivery(), { recursive: true, force: true });
    const fixture = join(documents(), 'vvd-files');
    rmSync(fixture, { recursive: true, force: true });
    mkdirSync(join(fixture, 'sub'), { recursive: true });
    writeFileSync(join(fixture, 'report.bin'), report);
    writeFileSync(join(fixture, 'Ünïcode name.txt'), 'ü');
    const outside = mkdtempSync(join(tmpdir(), 'vvd-outside-'));
    writeFileSync(join(outside, 'secret.txt'), 'not for the viewer');
    // Wine shows a Linux symbolic link as a plain folder (no reparse point): a listing cannot
    // tell it apart, so it lies apart from the listed folder; reading through it must still fail.
    const links = join(documents(), 'vvd-links');
    rmSync(links, { recursive: true, force: true });
    mkdirSync(links);
    symlinkSync(outside, join(links, 'link-out'));

    session = await viewerOfProgram('Wine files');
    ({ program, viewer } = session);
  });
  after(async () => {
    await session?.end();
  });

  it('lists a folder of the Wine user\'s Documents', async () => {
    const answer = await listFolder(viewer, { root: 'Documents', path: 'vvd-files', id: 'l' });
    assert.equal(answer.type, 'file_list', answer.message);
    assert.deepEqual(answer.entries, [
      { name: 'sub', directory: true, size: 0 },
      { name: 'report.bin', directory: false, size: report.length },
      { name: 'Ünïcode name.txt', directory: false, size: 2 },
    ]);
  });

  it('sends a file with its SHA-256, and refuses paths outside the root and links out of it', async () => {
    const download = await getFile(viewer, { root: 'Documents', path: 'vvd-files/report.bin' });
    assert.equal(download.error, null);
    assert.equal(download.sha256, sha(report));
    assert.deepEqual(Buffer.from(await download.bytes()), report);

    const cases = [
      ['../Desktop/x.txt', 'Path is outside the selected folder'],
      ['vvd-links/link-out/secret.txt', 'Path is outside the selected folder'],
      ['C:\\windows\\win.ini', 'Path is outside the selected folder'],
      ['vvd-files/report.bin.', 'Choose a regular file up to 25 MB'],
      ['vvd-files/report.bin:stream', 'Choose a regular file up to 25 MB'],
      ['vvd-files/CON', 'Choose a regular file up to 25 MB'],
    ];
    for (const [path, message] of cases) {
      assert.equal((await getFile(viewer, { root: 'Documents', path })).error, message, path);
    }
    const listed = await listFolder(viewer, { root: 'Documents', path: 'vvd-links/link-out', id: 'out' });
    assert.equal(listed.raw, hostJson({ type: 'transfer_error', id: 'out', message: 'Path is outside the selected folder' }));
  });

  it('saves an upload into Downloads\\Vivavivodo', async () => {
    const data = randomBytes(10_000);
    const saved = await putFile(viewer, { bytes: data, name: 'notes from the viewer.txt' });
    assert.equal(saved.type, 'file_saved', saved.message);
    assert.ok(saved.name.endsWith('-notes from the viewer.txt'), saved.name);
    assert.deepEqual(readFileSync(join(delivery(), saved.name)), data);

    // Cut to the 230 bytes the prefix leaves, this name would end in a space, which Windows
    // refuses: the cut is followed by the stripping.
    const cut = await putFile(viewer, { bytes: Buffer.from('x'), name: `${'é'.repeat(114)}. xxxx` });
    assert.equal(cut.type, 'file_saved', cut.message);
    assert.equal(cut.name.slice(25), 'é'.repeat(114));
    assert.deepEqual(readFileSync(join(delivery(), cut.name)), Buffer.from('x'));

    // A chunk over 2,048 bytes ends the upload and leaves no partial file.
    const before = readdirSync(delivery());
    await viewer.send({ action: 'file_begin', id: 'big', size: 10_000, name: 'bad.bin' });
    await viewer.send({ action: 'file_chunk', id: 'big', data: Buffer.alloc(2049).toString('base64') });
    const refused = await viewer.nextMessage({ type: 'transfer_error', timeoutMs: 10_000 });
    assert.equal(refused.raw, hostJson({ type: 'transfer_error', id: 'big', message: 'Unexpected file size' }));
    assert.deepEqual(readdirSync(delivery()), before);
  });

  it('saves a photo as PNG, pastes it as a bitmap into the application in front, and opens it', async () => {
    // Another application in front, as when a user works while photos arrive.
    const sink = await Sink.start(join(WORK, 'sink.log'), [700, 200, 380, 300]);
    try {
      execFileSync('xdotool', ['mousemove', '850', '400', 'click', '1']);
      await sink.waitFor((l) => l.startsWith('click '));

      const saved = await sendPhoto(viewer, { bytes: png(64, 48), id: 'p1' });
      assert.equal(saved.raw, hostJson({ type: 'photo_saved', id: 'p1', name: saved.name }), saved.message);
      assert.match(saved.name, PHOTO_NAME);
      assert.ok(readdirSync(delivery()).includes(saved.name));
      // The status now takes two lines and every element below it moves down.
      await program.waitForStatus(`Photo received: C:\\users\\${userName()}\\Downloads\\Vivavivodo\\${saved.name}`);
      await windowMatchesAFreshPaint();

      const pasted = await sendPhoto(viewer, { bytes: png(320, 200), paste: true, id: 'p2' });
      assert.equal(pasted.type, 'photo_saved', pasted.message);
      assert.equal(await sink.waitFor((l) => l.startsWith('paste ')), 'paste bitmap 320x200');
    } finally {
      sink.stop();
    }

    const opened = join(WORK, 'opened.log');
    registerOpenHandler(opened);
    const shown = await sendPhoto(viewer, { bytes: png(32, 32), open: true, id: 'p3' });
    assert.equal(shown.type, 'photo_saved', shown.message);
    const sinkLog = new Sink(opened, null);
    const line = await sinkLog.waitFor((l) => l.startsWith('opened '));
    assert.ok(line.toLowerCase().endsWith(`\\${shown.name}`.toLowerCase()), line);
  });

  it('refuses a photo over the pixel limit', async () => {
    const answer = await sendPhoto(viewer, { bytes: png(5000, 4001), id: 'big', timeoutMs: 60_000 });
    assert.deepEqual({ ...answer }, { type: 'photo_error', id: 'big', message: 'Unsupported or oversized image' });
  });
});
