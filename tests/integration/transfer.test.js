// Files and photos between a paired viewer and the real host: browsing the three home folders,
// downloads, uploads into the delivery folder, and photos saved there as PNG.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { connectViewer } from '../../tools/devservice/viewer/scripted_viewer.js';
import {
  Download, FILE_ANSWERS, PHOTO_ANSWERS, answerFor, getFile, listFolder, photoCommands, putFile, sendPhoto,
  uploadCommands,
} from '../../tools/devservice/viewer/transfer.js';
import {
  DEMO_ACCOUNT, HostProcess, STATE_DIR, clearRecord, hostJson, registeredRecord, startTestService, storeRecord,
  tempHome,
} from './lib/harness.js';

const ONLINE = 'ONLINE — Ready for remote access.';
const MAX_FILE = 26214400;
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const EMPTY_SHA = sha(Buffer.alloc(0));
const PREFIX = /^\d{8}-\d{6}-[0-9a-f]{8}-/;
const PHOTO_NAME = /^Photo-\d{8}-\d{6}-[0-9a-f]{8}\.png$/;

// The home folder the host runs with, filled before it starts.
function makeHome() {
  const home = tempHome();
  const docs = join(home, 'Documents');
  const write = (path, data) => {
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, data);
  };

  // Folders first, then files; each group by lower-cased name in code-point order, so "zebra"
  // comes before "Éclair" and "B" after "a".
  const order = join(docs, 'order');
  for (const d of ['Zeta', 'alpha', '.hidden-dir']) mkdirSync(join(order, d), { recursive: true });
  const files = { 'Beta.txt': 3, 'alpha.txt': 1, 'zebra.txt': 4, 'Éclair.txt': 5, 'Same.txt': 6, 'same.txt': 7, '.hidden': 2 };
  for (const [name, size] of Object.entries(files)) write(join(order, name), Buffer.alloc(size, 97));
  symlinkSync('alpha.txt', join(order, 'link-to-file.txt'));
  symlinkSync('Zeta', join(order, 'link-to-folder'));
  execFileSync('mkfifo', [join(order, 'pipe')]);

  // 100 folders and 600 files: more than the 500 a listing returns.
  const many = join(docs, 'many');
  for (let i = 0; i < 100; i += 1) mkdirSync(join(many, `dir-${i}`), { recursive: true });
  for (let i = 0; i < 600; i += 1) write(join(many, `file-${i}.txt`), '');
  write(join(many, '.not-counted'), '');

  const dl = join(docs, 'dl');
  const samples = {
    'empty.bin': Buffer.alloc(0),
    'one-more.bin': randomBytes(16385),
    'max.bin': randomBytes(MAX_FILE),
    'over.bin': Buffer.alloc(MAX_FILE + 1, 1),
  };
  for (const [name, data] of Object.entries(samples)) write(join(dl, name), data);

  // Desktop is a link to a folder of the home: the root follows it. Inside it, a link to a file
  // of the same root and a link to a folder outside the home.
  const desk = join(home, 'desk-target');
  write(join(desk, 'real.txt'), 'real file');
  symlinkSync(desk, join(home, 'Desktop'));
  symlinkSync('real.txt', join(desk, 'inside-link.txt'));
  const elsewhere = mkdtempSync(join(tmpdir(), 'vvd-elsewhere-'));
  write(join(elsewhere, 'secret.txt'), 'outside');
  symlinkSync(elsewhere, join(desk, 'elsewhere'));
  // Outside the roots, a link back into one: an absolute path through it is still outside.
  symlinkSync(docs, join(elsewhere, 'docs-alias'));
  return { home, samples, elsewhere, delivery: join(home, 'Downloads', 'Vivavivodo') };
}

// Debian's interpreter, where python3-pil installs Pillow.
const PYTHON = '/usr/bin/python3';

// Image files made with PIL; returns the bytes.
function image(kind) {
  const scripts = {
    // 4x2 with transparent and half-transparent pixels whose colours must survive as they are.
    rgba_png: `im = Image.new('RGBA', (4, 2)); im.putdata([(255,0,0,0),(0,255,0,128),(0,0,255,255),(10,20,30,0)] * 2); im.save(out, 'PNG')`,
    jpeg: `im = Image.new('RGB', (64, 48), (200, 100, 50)); im.save(out, 'JPEG', quality=90)`,
    gif: `Image.new('RGB', (8, 8), (1, 2, 3)).save(out, 'GIF')`,
    bmp: `Image.new('RGB', (8, 8), (1, 2, 3)).save(out, 'BMP')`,
    png_5000x4001: `Image.new('L', (5000, 4001)).save(out, 'PNG')`,
    png_5000x4000: `Image.new('L', (5000, 4000)).save(out, 'PNG')`,
  };
  const script = `import io, sys\nfrom PIL import Image\nout = io.BytesIO()\n${scripts[kind]}\nsys.stdout.buffer.write(out.getvalue())`;
  return execFileSync(PYTHON, ['-c', script], { maxBuffer: 64 * 1024 * 1024 });
}

// Mode, size and pixels of a saved image, read with PIL.
function readImage(path) {
  const script = 'import json, sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint(json.dumps([im.format, im.mode, im.size, [list(p) for p in im.getdata()][:8]]))';
  const [format, mode, size, pixels] = JSON.parse(execFileSync(PYTHON, ['-c', script, path]).toString());
  return { format, mode, size, pixels };
}

describe('file and photo transfer', () => {
  let service;
  let record;
  let host;
  let viewer;
  let fixture;

  before(async () => {
    fixture = makeHome();
    service = await startTestService();
    record = await registeredRecord(service);
    storeRecord(record);
    host = new HostProcess({ home: fixture.home });
    await host.waitForStatus(ONLINE, { timeoutMs: 15_000 });
    viewer = await connectViewer({
      url: service.url, caFile: `${STATE_DIR}/ca.pem`, email: DEMO_ACCOUNT.email,
      password: DEMO_ACCOUNT.password, deviceId: record.id, secret: record.secret,
    });
    await viewer.nextMessage({ type: 'ready', timeoutMs: 10_000 });
  });
  after(async () => {
    await viewer?.close();
    await host?.quit();
    clearRecord();
    await service?.close();
  });

  const fileAnswer = (id, timeoutMs = 10_000) => answerFor(viewer, id, FILE_ANSWERS, timeoutMs);
  const photoAnswer = (id, timeoutMs = 10_000) => answerFor(viewer, id, PHOTO_ANSWERS, timeoutMs);
  const sendAll = async (commands) => {
    for (const c of commands) await viewer.send(c);
  };
  // Commands written as raw JSON text, for numbers such as 5.0 that JSON.stringify cannot keep.
  const sendText = (text) => viewer.sendPacket('I', Buffer.from(text));
  // The entries of a listing, failing with the host's text when it refused.
  const entriesOf = async (options) => {
    const answer = await listFolder(viewer, options);
    assert.equal(answer.type, 'file_list', answer.message);
    return answer.entries;
  };
  // An answer of the expected type, failing with the host's text otherwise.
  const expectType = (answer, type) => {
    assert.equal(answer.type, type, answer.message);
    return answer;
  };
  const delivered = () => (existsSync(fixture.delivery) ? readdirSync(fixture.delivery) : []);
  const partFiles = () => delivered().filter((n) => n.endsWith('upload.part'));

  describe('browsing', () => {
    it('lists folders first, then files, by lower-cased name; hides dot names, links and pipes', async () => {
      const answer = await listFolder(viewer, { root: 'Documents', path: 'order', id: { n: [1] } });
      const entry = (name, size) => ({ name, directory: size === undefined, size: size ?? 0 });
      const expected = [
        entry('alpha'), entry('Zeta'),
        entry('alpha.txt', 1), entry('Beta.txt', 3),
        // names equal once lower-cased keep the file system's order: checked below
        null, null,
        entry('zebra.txt', 4), entry('Éclair.txt', 5),
      ];
      assert.equal(answer.type, 'file_list', answer.message);
      assert.deepEqual(answer.id, { n: [1] });
      const same = answer.entries.slice(4, 6);
      const byName = (a, b) => (a.name < b.name ? -1 : 1);
      assert.deepEqual([...same].sort(byName), [entry('Same.txt', 6), entry('same.txt', 7)]);
      expected.splice(4, 2, ...same);
      assert.deepEqual(answer.entries, expected);
      assert.equal(answer.raw, hostJson({ type: 'file_list', id: { n: [1] }, entries: expected }));
    });

    it('an empty path, "." and a climb out and back in all list the root', async () => {
      const names = async (path) => (await entriesOf({ root: 'Documents', path })).map((e) => e.name);
      const root = await names('');
      assert.deepEqual(root, ['dl', 'many', 'order']);
      assert.deepEqual(await names('.'), root);
      assert.deepEqual(await names('order/../../Documents'), root);
      await viewer.send({ action: 'file_list', root: 'Documents' });
      const noId = expectType(await fileAnswer(null), 'file_list');
      assert.deepEqual(noId.entries.map((e) => e.name), root);
    });

    it('returns 500 entries of a folder with 700, folders first and sorted', async () => {
      const entries = await entriesOf({ root: 'Documents', path: 'many' });
      assert.equal(entries.length, 500);
      const folders = entries.filter((e) => e.directory);
      assert.deepEqual(entries.slice(0, folders.length), folders);
      const key = (e) => `${e.directory ? 0 : 1}${e.name.toLowerCase()}`;
      assert.deepEqual(entries.map(key), entries.map(key).sort());
      assert.ok(entries.every((e) => /^(dir|file)-\d+(\.txt)?$/.test(e.name)));
    });

    it('follows a root that is a link and refuses links that lead out of it', async () => {
      assert.deepEqual(await entriesOf({ root: 'Desktop' }), [{ name: 'real.txt', directory: false, size: 9 }]);
      const viaLink = await getFile(viewer, { root: 'Desktop', path: 'inside-link.txt' });
      assert.equal(viaLink.name, 'real.txt');
      assert.equal(Buffer.from(await viaLink.bytes()).toString(), 'real file');
      for (const path of ['elsewhere', 'elsewhere/secret.txt']) {
        const listed = await listFolder(viewer, { root: 'Desktop', path, id: 'l' });
        assert.equal(listed.raw, hostJson({ type: 'transfer_error', id: 'l', message: 'Path is outside the selected folder' }));
        const got = await getFile(viewer, { root: 'Desktop', path });
        assert.equal(got.error, 'Path is outside the selected folder');
      }
    });

    it('refuses roots, paths and folders it cannot list', async () => {
      const cases = [
        [{ root: 'Music' }, 'Choose Desktop, Documents or Downloads'],
        [{ root: 'documents' }, 'Choose Desktop, Documents or Downloads'],
        [{ root: 'Documents', path: 5 }, 'Choose Desktop, Documents or Downloads'],
        [{ root: 'Documents', path: `${'a/'.repeat(1000)}a` }, 'Choose Desktop, Documents or Downloads'],
        [{ root: 'Documents', path: 'a/'.repeat(1000) }, 'Folder is unavailable'],
        [{ root: 'Documents', path: '..' }, 'Path is outside the selected folder'],
        [{ root: 'Documents', path: '/etc' }, 'Path is outside the selected folder'],
        [{ root: 'Documents', path: '../Desktop' }, 'Path is outside the selected folder'],
        [{ root: 'Documents', path: 'missing' }, 'Folder is unavailable'],
        [{ root: 'Documents', path: 'dl/empty.bin' }, 'Folder is unavailable'],
        [{ root: 'Downloads', path: 'nothing' }, 'Folder is unavailable'],
      ];
      for (const [i, [fields, message]] of cases.entries()) {
        await viewer.send({ action: 'file_list', id: i, ...fields });
        const answer = await fileAnswer(i);
        assert.deepEqual({ ...answer }, { type: 'transfer_error', id: i, message }, JSON.stringify(fields).slice(0, 80));
      }
    });
  });

  describe('downloads', () => {
    it('sends an empty file as a start and a done with the digest of nothing', async () => {
      const download = await getFile(viewer, { root: 'Documents', path: 'dl/empty.bin', id: 'e' });
      assert.deepEqual([download.size, download.chunkSizes, download.sha256], [0, [], EMPTY_SHA]);
      await download.bytes();
    });

    it('sends 16,385 bytes as a chunk of 16,384 and one of 1, in the host\'s message form', async () => {
      const messages = [];
      await viewer.send({ action: 'file_get', id: 42, root: 'Documents', path: 'dl/one-more.bin' });
      for (let m; !m || m.type === 'file_start' || m.type === 'file_data';) messages.push((m = await fileAnswer(42)));
      const data = fixture.samples['one-more.bin'];
      const raw = messages.map((m) => m.raw);
      assert.deepEqual(raw, [
        hostJson({ type: 'file_start', id: 42, name: 'one-more.bin', size: 16385 }),
        hostJson({ type: 'file_data', id: 42, data: data.subarray(0, 16384).toString('base64') }),
        hostJson({ type: 'file_data', id: 42, data: data.subarray(16384).toString('base64') }),
        hostJson({ type: 'file_done', id: 42, sha256: sha(data) }),
      ]);
    });

    it('sends 25 MiB in 1,600 chunks, refuses a second download meanwhile, and refuses one byte more', async () => {
      await viewer.send({ action: 'file_get', id: 'big', root: 'Documents', path: 'dl/max.bin' });
      await viewer.send({ action: 'file_get', id: 'second', root: 'Documents', path: 'dl/empty.bin' });
      const big = new Download('big');
      let refusal = null;
      while (!big.ended) {
        const m = await viewer.nextMessage({ match: (x) => FILE_ANSWERS.includes(x.type), timeoutMs: 20_000 });
        if (m.id === 'second') refusal = m;
        else big.accept(m);
      }
      assert.equal(refusal?.raw, hostJson({ type: 'transfer_error', id: 'second', message: 'A download is already running' }));
      assert.equal(big.error, null);
      assert.equal(big.chunkSizes.length, 1600);
      assert.ok(big.chunkSizes.every((n) => n === 16384));
      assert.equal(big.sha256, sha(fixture.samples['max.bin']));
      await big.bytes();

      // Once the first has finished, the next download starts.
      const over = await getFile(viewer, { root: 'Documents', path: 'dl/over.bin', id: 'over' });
      assert.deepEqual([over.error, over.name], ['Choose a regular file up to 25 MB', null]);
    });

    it('refuses folders, missing files and paths outside the root', async () => {
      const cases = [
        ['dl', 'Choose a regular file up to 25 MB'],
        ['', 'Choose a regular file up to 25 MB'],
        ['dl/missing.bin', 'Choose a regular file up to 25 MB'],
        ['order/pipe', 'Choose a regular file up to 25 MB'],
        ['../Desktop/real.txt', 'Path is outside the selected folder'],
        [join(fixture.elsewhere, 'docs-alias', 'dl', 'empty.bin'), 'Path is outside the selected folder'],
      ];
      for (const [path, message] of cases) assert.equal((await getFile(viewer, { root: 'Documents', path })).error, message, path);
      assert.equal((await getFile(viewer, { root: 'Pictures', path: 'x' })).error, 'Choose Desktop, Documents or Downloads');
    });
  });

  describe('uploads', () => {
    // Another "file_" action with the upload's id: "Unknown transfer action" while it is
    // pending, "File transfer is not active" once it is not.
    const pendingState = async (id) => {
      await viewer.send({ action: 'file_probe', id });
      return (await fileAnswer(id)).message;
    };

    it('cleans names, writes them under a unique prefix and replies with the final name', async () => {
      const names = [
        ['a/b\\c:d*e?f"g<h>i|j.txt', 'a_b_c_d_e_f_g_h_i_j.txt'],
        ['../../etc/passwd', '_.._etc_passwd'],
        ['tab\there\u0001\u001f.txt', 'tab_here__.txt'],
        ['  .report. ', 'report'],
        [' . . ', 'file'],
        [undefined, 'file'],
        ['é€😀\u007f ok.txt', 'é€😀\u007f ok.txt'],
        ['a'.repeat(200), 'a'.repeat(120)],
        // 120 characters of 2 bytes do not fit the file system's 255 bytes beside the prefix.
        ['é'.repeat(120), 'é'.repeat(115)],
        [`${'x'.repeat(119)} .y`, `${'x'.repeat(119)} `],
      ];
      const content = Buffer.from('hello');
      for (const [i, [name, cleaned]] of names.entries()) {
        const saved = await putFile(viewer, { bytes: content, name, id: `n${i}` });
        assert.equal(saved.type, 'file_saved', `${name}: ${saved.message}`);
        assert.match(saved.name, PREFIX);
        assert.equal(saved.name.slice(25), cleaned, name);
        if (i === 0) assert.equal(saved.raw, hostJson({ type: 'file_saved', id: 'n0', name: saved.name }));
        assert.deepEqual(readFileSync(join(fixture.delivery, saved.name)), content);
      }
      assert.deepEqual(partFiles(), []);
    });

    it('stores an empty file, and two uploads of one name under distinct names', async () => {
      const empty = expectType(await putFile(viewer, { bytes: Buffer.alloc(0), name: 'empty.txt', id: 'z' }), 'file_saved');
      assert.equal(statSync(join(fixture.delivery, empty.name)).size, 0);
      const data = randomBytes(5000);
      const first = expectType(await putFile(viewer, { bytes: data, name: 'twice.bin' }), 'file_saved');
      const second = expectType(await putFile(viewer, { bytes: data, name: 'twice.bin' }), 'file_saved');
      assert.notEqual(first.name, second.name);
      for (const saved of [first, second]) {
        assert.ok(saved.name.endsWith('-twice.bin'));
        assert.deepEqual(readFileSync(join(fixture.delivery, saved.name)), data);
      }
    });

    it('refuses sizes, ids and names of a begin', async () => {
      const refusals = [
        ['{"action": "file_begin", "id": "b", "size": 26214401}', 'b', 'File limit is 25 MB'],
        ['{"action": "file_begin", "id": "b", "size": 5.0}', 'b', 'File limit is 25 MB'],
        ['{"action": "file_begin", "id": "b", "size": "5"}', 'b', 'File limit is 25 MB'],
        ['{"action": "file_begin", "id": "b", "size": true}', 'b', 'File limit is 25 MB'],
        ['{"action": "file_begin", "id": "b", "size": -1}', 'b', 'File limit is 25 MB'],
        ['{"action": "file_begin", "id": "b"}', 'b', 'File limit is 25 MB'],
        ['{"action": "file_begin", "id": "", "size": 1}', '', 'File limit is 25 MB'],
        [`{"action": "file_begin", "id": "${'i'.repeat(65)}", "size": 1}`, 'i'.repeat(65), 'File limit is 25 MB'],
        ['{"action": "file_begin", "id": 7, "size": 1}', 7, 'File limit is 25 MB'],
        ['{"action": "file_begin", "id": "b", "size": 1, "name": null}', 'b', 'Invalid filename'],
        ['{"action": "file_begin", "id": "b", "size": 1, "name": 5}', 'b', 'Invalid filename'],
      ];
      for (const [text, id, message] of refusals) {
        await sendText(text);
        assert.deepEqual({ ...(await fileAnswer(id)) }, { type: 'transfer_error', id, message }, text);
      }
      // The largest size and the longest id are accepted and leave an upload pending.
      const longest = 'i'.repeat(64);
      await viewer.send({ action: 'file_begin', id: longest, size: MAX_FILE, name: 'big' });
      assert.equal(await pendingState(longest), 'Unknown transfer action');
      assert.equal(partFiles().length, 1);
      await viewer.send({ action: 'file_end', id: longest, sha256: EMPTY_SHA });
      assert.equal((await fileAnswer(longest)).message, 'File verification failed');
      assert.deepEqual(partFiles(), []);
    });

    it('aborts on bad chunks and ends, leaving no temporary file', async () => {
      const chunk = (id, bytes) => ({ action: 'file_chunk', id, data: Buffer.from(bytes).toString('base64') });
      const cases = [
        ['a chunk of 2,049 bytes', 10_000, [chunk('c', Buffer.alloc(2049))], 'Unexpected file size'],
        ['more bytes than announced', 3000, [chunk('c', Buffer.alloc(2048)), chunk('c', Buffer.alloc(953))], 'Unexpected file size'],
        ['Base64 with a line break', 10, [{ action: 'file_chunk', id: 'c', data: 'AAAA\nAAAA' }], null],
        ['Base64 with a character outside the alphabet', 10, [{ action: 'file_chunk', id: 'c', data: 'AA-A' }], null],
        ['fewer bytes than announced', 10, [chunk('c', Buffer.alloc(9)), { action: 'file_end', id: 'c', sha256: sha(Buffer.alloc(9)) }], 'File verification failed'],
        ['an upper-case digest', 4, [chunk('c', 'abcd'), { action: 'file_end', id: 'c', sha256: sha('abcd').toUpperCase() }], 'File verification failed'],
        ['a wrong digest', 4, [chunk('c', 'abcd'), { action: 'file_end', id: 'c', sha256: sha('abce') }], 'File verification failed'],
        ['a digest that is not a text', 0, [{ action: 'file_end', id: 'c', sha256: 0 }], 'File verification failed'],
        ['a chunk with another id', 4, [chunk('other', 'ab')], 'File transfer is not active'],
        ['an end with another id', 0, [{ action: 'file_end', id: 'other', sha256: EMPTY_SHA }], 'File transfer is not active'],
      ];
      for (const [name, size, commands, message] of cases) {
        await viewer.send({ action: 'file_begin', id: 'c', size, name: 'bad.bin' });
        await sendAll(commands);
        const answer = await viewer.nextMessage({ type: 'transfer_error', timeoutMs: 10_000 });
        if (message !== null) assert.equal(answer.message, message, name);
        assert.equal(await pendingState('c'), 'File transfer is not active', name);
        assert.deepEqual(partFiles(), [], name);
      }
      assert.ok(!delivered().some((n) => n.endsWith('bad.bin')), 'nothing stored under the name');
    });

    it('accepts a chunk of exactly 2,048 bytes; an unknown action leaves the upload going', async () => {
      const data = randomBytes(2048);
      const [begin, piece, end] = await uploadCommands('k', data, 'exact.bin');
      await sendAll([begin, piece]);
      await viewer.send({ action: 'file_pause', id: 'k' });
      assert.deepEqual({ ...(await fileAnswer('k')) }, { type: 'transfer_error', id: 'k', message: 'Unknown transfer action' });
      await viewer.send({ action: 'file_pause', id: 'other' });
      assert.equal((await fileAnswer('other')).message, 'File transfer is not active');
      await viewer.send(end);
      const saved = await fileAnswer('k');
      assert.equal(saved.type, 'file_saved', saved.message);
      assert.deepEqual(readFileSync(join(fixture.delivery, saved.name)), data);
    });

    it('a new begin drops the upload in progress and its temporary file', async () => {
      await sendAll((await uploadCommands('first', Buffer.alloc(3000, 1), 'first.bin')).slice(0, 2));
      assert.equal(await pendingState('first'), 'Unknown transfer action');
      const firstPart = partFiles();
      assert.equal(firstPart.length, 1);
      const second = await uploadCommands('second', Buffer.from('second'), 'second.bin');
      await viewer.send(second[0]);
      assert.equal(await pendingState('first'), 'File transfer is not active');
      assert.equal(await pendingState('second'), 'Unknown transfer action');
      assert.ok(!partFiles().includes(firstPart[0]));
      await sendAll(second.slice(1));
      assert.equal((await fileAnswer('second')).type, 'file_saved');
      assert.deepEqual(partFiles(), []);
      assert.ok(!delivered().some((n) => n.endsWith('first.bin')));
    });

    it('answers file actions without an upload with "File transfer is not active"', async () => {
      for (const command of [{ action: 'file_chunk', id: 'none', data: '' }, { action: 'file_end', id: 'none' }, { action: 'file_', id: 'none' }]) {
        await viewer.send(command);
        assert.deepEqual({ ...(await fileAnswer('none')) }, { type: 'transfer_error', id: 'none', message: 'File transfer is not active' });
      }
      await viewer.send({ action: 'file_end' });
      assert.equal((await fileAnswer(null)).raw, hostJson({ type: 'transfer_error', id: null, message: 'File transfer is not active' }));
    });
  });

  describe('photos', () => {
    const photos = () => delivered().filter((n) => PHOTO_NAME.test(n));

    it('saves a PNG with alpha as RGB without blending, posts the status and replies', async () => {
      const from = host.lines.length;
      const saved = await sendPhoto(viewer, { bytes: image('rgba_png'), id: 'alpha' });
      assert.equal(saved.raw, hostJson({ type: 'photo_saved', id: 'alpha', name: saved.name }), saved.message);
      assert.match(saved.name, PHOTO_NAME);
      const path = join(fixture.delivery, saved.name);
      await host.waitForStatus(`Photo received: ${path}`, { after: from });
      const read = readImage(path);
      assert.deepEqual([read.format, read.mode, read.size], ['PNG', 'RGB', [4, 2]]);
      assert.deepEqual(read.pixels.slice(0, 4), [[255, 0, 0], [0, 255, 0], [0, 0, 255], [10, 20, 30]]);
    });

    it('saves a JPEG as PNG; open and paste other than true change nothing on Linux', async () => {
      const jpeg = image('jpeg');
      for (const [id, extra] of [['j1', { open: true }], ['j2', { paste: 1 }], ['j3', { paste: 'yes' }]]) {
        const commands = photoCommands(id, jpeg);
        Object.assign(commands.at(-1), extra);
        await sendAll(commands);
        const saved = await photoAnswer(id, 20_000);
        assert.equal(saved.type, 'photo_saved', `${id}: ${saved.message}`);
        const read = readImage(join(fixture.delivery, saved.name));
        assert.deepEqual([read.format, read.mode, read.size], ['PNG', 'RGB', [64, 48]]);
      }
    });

    it('refuses paste on Linux but keeps the saved PNG', async () => {
      const before = photos();
      const answer = await sendPhoto(viewer, { bytes: image('rgba_png'), paste: true, id: 'paste' });
      assert.equal(answer.raw, hostJson({ type: 'photo_error', id: 'paste', message: 'Photo paste is supported on Windows and Mac.' }));
      const added = photos().filter((n) => !before.includes(n));
      assert.equal(added.length, 1);
      assert.equal(readImage(join(fixture.delivery, added[0])).mode, 'RGB');
    });

    it('gives photos sent within one second different names', async () => {
      const png = image('rgba_png');
      const names = [];
      for (let i = 0; i < 3; i += 1) names.push(expectType(await sendPhoto(viewer, { bytes: png, id: `same-${i}` }), 'photo_saved').name);
      assert.equal(new Set(names).size, 3);
      assert.ok(names.every((n) => PHOTO_NAME.test(n) && n.length === 34));
      assert.ok(names.every((n) => photos().includes(n)));
    });

    it('refuses formats and sizes that it does not take', async () => {
      for (const kind of ['gif', 'bmp', 'png_5000x4001']) {
        const answer = await sendPhoto(viewer, { bytes: image(kind), id: kind, timeoutMs: 60_000 });
        assert.deepEqual({ ...answer }, { type: 'photo_error', id: kind, message: 'Unsupported or oversized image' }, kind);
      }
      const bigOk = await sendPhoto(viewer, { bytes: image('png_5000x4000'), id: 'px', timeoutMs: 60_000 });
      assert.equal(bigOk.type, 'photo_saved', bigOk.message);
    });

    it('follows the begin, chunk and end rules', async () => {
      const unknown = async (id) => {
        await viewer.send({ action: 'photo_probe', id });
        return (await photoAnswer(id)).message;
      };
      const refusals = [
        ['{"action": "photo_begin", "id": "s", "size": 0}', 's', 'Invalid photo size or ID'],
        ['{"action": "photo_begin", "id": "s", "size": 8388609}', 's', 'Invalid photo size or ID'],
        ['{"action": "photo_begin", "id": "s", "size": 5.0}', 's', 'Invalid photo size or ID'],
        [`{"action": "photo_begin", "id": "${'i'.repeat(65)}", "size": 1}`, 'i'.repeat(65), 'Invalid photo size or ID'],
        ['{"action": "photo_begin", "id": 3, "size": 1}', 3, 'Invalid photo size or ID'],
        ['{"action": "photo_chunk", "id": "s", "data": ""}', 's', 'Photo transfer is not active'],
      ];
      for (const [text, id, message] of refusals) {
        await sendText(text);
        assert.deepEqual({ ...(await photoAnswer(id)) }, { type: 'photo_error', id, message }, text);
      }

      // The largest size and an empty id are accepted; an unknown action ends the photo.
      await viewer.send({ action: 'photo_begin', id: '', size: 8388608 });
      assert.equal(await unknown(''), 'Unknown photo command');
      assert.equal(await unknown(''), 'Photo transfer is not active');

      const png = image('rgba_png');
      const chunkOf = (id, bytes) => ({ action: 'photo_chunk', id, data: Buffer.from(bytes).toString('base64') });
      const failures = [
        ['a chunk with another id', [chunkOf('other', png.subarray(0, 10))], 'other', 'Photo transfer is not active'],
        ['a chunk of 2,049 bytes', [chunkOf('q', Buffer.alloc(2049))], 'q', 'Photo exceeds announced size'],
        ['more than announced', [chunkOf('q', Buffer.concat([png, Buffer.alloc(1)]))], 'q', 'Photo exceeds announced size'],
        ['an end too early', [chunkOf('q', png.subarray(0, 10)), { action: 'photo_end', id: 'q' }], 'q', 'Incomplete photo'],
      ];
      for (const [name, commands, id, message] of failures) {
        await viewer.send({ action: 'photo_begin', id: 'q', size: png.length });
        await sendAll(commands);
        assert.equal((await photoAnswer(id)).message, message, name);
        assert.equal(await unknown('q'), 'Photo transfer is not active', name);
      }

      // A second begin replaces the first without a message.
      await viewer.send({ action: 'photo_begin', id: 'r1', size: 10 });
      await sendAll(photoCommands('r2', png));
      assert.equal((await photoAnswer('r2')).type, 'photo_saved');
      assert.equal(await unknown('r1'), 'Photo transfer is not active');
    });
  });
});
