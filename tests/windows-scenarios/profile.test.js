// A Windows user whose name is more than ASCII and whose Desktop a backup setting moved. Wine
// names the profile after the user (C:\users\<name>, with its AppData, known folders and
// environment), so this file makes a prefix of its own for the user "Zoë 张伟" and runs the
// program there. Developer tools have set HOME for that user, to a folder with folders of its own.
// The viewer must browse, download and upload in the user's own folders, and see the moved
// Desktop as its "Desktop".
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { getFile, listFolder, putFile, sendPhoto } from '../../tools/devservice/viewer/transfer.js';
import {
  WINE, ownProfileFolders, unixPath, userFolder, viewerOfProgram, wine,
} from './lib/wine.js';

const USER = 'Zoë 张伟';
const SHELL_FOLDERS = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders';
const MOVED_DESKTOP = 'OneDrive\\Bureau ü';
const DEVELOPER_HOME = 'C:\\dev home';

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const WORK = mkdtempSync(join(tmpdir(), 'vvd-wine-profile-'));

function png() {
  const file = join(WORK, 'photo.png');
  execFileSync('convert', ['-size', '16x12', 'xc:#c07030', file]);
  return readFileSync(file);
}
const shared = { WINEPREFIX: process.env.WINEPREFIX, USER: process.env.USER, LOGNAME: process.env.LOGNAME };

function restore(name, value) {
  if (value === undefined) delete process.env[name];
  else process.env[name] = value;
}

// Wine takes the user's name from USER; every Wine process of this file runs as that user in
// this file's own prefix, which the wine.js helpers reach through the environment.
function becomeTheUser() {
  process.env.WINEPREFIX = join(WORK, 'prefix');
  process.env.USER = USER;
  process.env.LOGNAME = USER;
  execFileSync(WINE, ['wineboot', '--init'], { stdio: 'ignore', timeout: 300_000 });
}

function endTheUsersPrefix() {
  try {
    execFileSync('wineserver', ['-k'], { stdio: 'ignore', timeout: 60_000 });
  } catch {
    // nothing of the prefix was running
  }
  for (const [name, value] of Object.entries(shared)) restore(name, value);
}

describe('a profile named beyond ASCII, with a moved Desktop, under Wine', () => {
  let session;
  let program;
  let viewer;
  const documents = () => join(userFolder('Documents'), 'vvd-profile');
  const movedDesktop = () => unixPath(`${userFolder('profileWindows')}\\${MOVED_DESKTOP}`);
  const delivery = () => join(userFolder('Downloads'), 'Vivavivodo');
  const report = randomBytes(30_000);

  before(async () => {
    becomeTheUser();
    ownProfileFolders();
    userFolder('profile');
    wine(['reg', 'add', SHELL_FOLDERS, '/v', 'Desktop', '/t', 'REG_EXPAND_SZ', '/d', `%USERPROFILE%\\${MOVED_DESKTOP}`, '/f']);
    wine(['reg', 'add', 'HKCU\\Environment', '/v', 'HOME', '/d', DEVELOPER_HOME, '/f']);
    mkdirSync(documents(), { recursive: true });
    writeFileSync(join(documents(), 'report.bin'), report);
    writeFileSync(join(documents(), 'Grüße 你好.txt'), 'ü你');
    mkdirSync(movedDesktop(), { recursive: true });
    writeFileSync(join(movedDesktop(), 'on the moved desktop.txt'), 'moved');
    writeFileSync(join(userFolder('Desktop'), 'left behind.txt'), 'old');
    const developerHome = unixPath(DEVELOPER_HOME);
    for (const name of ['Desktop', 'Documents', 'Downloads']) {
      mkdirSync(join(developerHome, name, 'vvd-profile'), { recursive: true });
      writeFileSync(join(developerHome, name, 'HOME.txt'), 'HOME');
    }

    session = await viewerOfProgram('Wine profile');
    ({ program, viewer } = session);
  });
  after(async () => {
    await session?.end();
    endTheUsersPrefix();
    rmSync(WORK, { recursive: true, force: true });
  });

  it('runs as that user, with HOME set elsewhere', () => {
    assert.equal(userFolder('profileWindows'), `C:\\users\\${USER}`);
    assert.equal(wine(['cmd', '/c', 'echo', '%HOME%']).trim(), DEVELOPER_HOME);
  });

  it('browses the profile\'s Documents and the moved Desktop under the names the viewer knows', async () => {
    const listed = await listFolder(viewer, { root: 'Documents', path: 'vvd-profile', id: 'docs' });
    assert.equal(listed.type, 'file_list', listed.message);
    assert.deepEqual(listed.entries, [
      { name: 'Grüße 你好.txt', directory: false, size: 5 },
      { name: 'report.bin', directory: false, size: report.length },
    ]);
    const desktop = await listFolder(viewer, { root: 'Desktop', id: 'desk' });
    assert.equal(desktop.type, 'file_list', desktop.message);
    assert.deepEqual(desktop.entries, [{ name: 'on the moved desktop.txt', directory: false, size: 5 }]);
  });

  it('downloads from the profile, names beyond ASCII included', async () => {
    for (const [path, bytes] of [['vvd-profile/report.bin', report], ['vvd-profile/Grüße 你好.txt', Buffer.from('ü你')]]) {
      const download = await getFile(viewer, { root: 'Documents', path });
      assert.equal(download.error, null, path);
      assert.equal(download.sha256, sha(bytes), path);
      assert.deepEqual(Buffer.from(await download.bytes()), bytes, path);
    }
  });

  it('uploads and saves photos into the profile\'s Downloads\\Vivavivodo', async () => {
    const data = randomBytes(5_000);
    const saved = await putFile(viewer, { bytes: data, name: 'für 张伟.txt' });
    assert.equal(saved.type, 'file_saved', saved.message);
    assert.ok(saved.name.endsWith('-für 张伟.txt'), saved.name);
    assert.deepEqual(readFileSync(join(delivery(), saved.name)), data);

    const photo = await sendPhoto(viewer, { bytes: png(), id: 'p' });
    assert.equal(photo.type, 'photo_saved', photo.message);
    assert.ok(readdirSync(delivery()).includes(photo.name));
    await program.waitForStatus(`Photo received: C:\\users\\${USER}\\Downloads\\Vivavivodo\\${photo.name}`);
    assert.deepEqual(readdirSync(join(unixPath(DEVELOPER_HOME), 'Downloads')).sort(), ['HOME.txt', 'vvd-profile']);
  });
});
