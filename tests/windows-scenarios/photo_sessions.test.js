// Photo sessions one after the other, as a user sends photos from a phone now and then: the
// Windows program must end every session, whatever became of its photo's decoder, come back
// online for the next, and log each photo.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { sendPhoto } from '../../tools/devservice/viewer/transfer.js';
import { startTestService } from '../integration/lib/harness.js';
import { clearRecord, onlineProgram, ownProfileFolders, sessionThenOnline, userFolder } from './lib/wine.js';

const SESSIONS = Number(process.env.VVD_WINDOWS_PHOTO_SESSIONS ?? 10);
const WORK = mkdtempSync(join(tmpdir(), 'vvd-wine-photos-'));
process.on('exit', () => rmSync(WORK, { recursive: true, force: true }));

describe('photo sessions in a row with the Windows program', () => {
  let service;
  let record;
  let program;

  before(async () => {
    ownProfileFolders();
    service = await startTestService();
    ({ record, program } = await onlineProgram(service, 'Wine photos'));
  });
  after(async () => {
    await program?.quit();
    clearRecord();
    await service.close();
  });

  it(`serves ${SESSIONS} sessions with a photo each, and logs every photo`, async () => {
    const file = join(WORK, 'photo.png');
    execFileSync('convert', ['-size', '640x480', 'gradient:#3070c0-#c07030', file]);
    const photo = readFileSync(file);
    const profile = userFolder('profile').split('/').at(-1);
    for (let session = 1; session <= SESSIONS; session += 1) {
      await sessionThenOnline(service, record, program, async (viewer) => {
        const saved = await sendPhoto(viewer, { bytes: photo, id: `s${session}`, timeoutMs: 30_000 });
        assert.equal(saved.type, 'photo_saved', `session ${session}: ${saved.message}`);
        await program.waitForStatus(`Photo received: C:\\users\\${profile}\\Downloads\\Vivavivodo\\${saved.name}`,
          { timeoutMs: 10_000 });
      });
    }
  });
});
