// Soak of the Windows program under Wine: many sessions in a row, each as a viewer makes it
// (connect, frames, a file, a photo, leave), with what the program holds read from outside
// through the Windows API (helpers/process_figures.c). Handles, GDI objects and private bytes
// must stay flat. Run by scripts/test-long through scripts/windows-program-check.
//   VVD_WINDOWS_SOAK_SESSIONS (default 300)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { getFile, sendPhoto } from '../../tools/devservice/viewer/transfer.js';
import { startTestService } from '../integration/lib/harness.js';
import {
  clearRecord, onlineProgram, ownProfileFolders, processFigures, sessionThenOnline, userFolder,
} from '../windows-scenarios/lib/wine.js';

const SESSIONS = Number(process.env.VVD_WINDOWS_SOAK_SESSIONS ?? 300);
// The first sessions fill caches (fonts, the TLS context, the encoder's tables); the baseline is
// taken after them, then figures every SAMPLE_EVERY sessions.
const WARM_UP = 20;
const SAMPLE_EVERY = 10;
// What "flat" allows between the first and the last samples (each the median of three): far
// less than one handle, GDI object or 64 KB a session would add over the run.
const SLACK = { handles: 20, gdi: 10, privateBytes: 16 * 1024 * 1024 };
const WORK = mkdtempSync(join(tmpdir(), 'vvd-wine-soak-'));
process.on('exit', () => rmSync(WORK, { recursive: true, force: true }));

const median3 = (values) => [...values].sort((a, b) => a - b)[1];

describe('the Windows program over many sessions', () => {
  let service;
  let record;
  let program;
  const report = randomBytes(300_000);

  before(async () => {
    ownProfileFolders();
    const folder = join(userFolder('Documents'), 'vvd-soak');
    rmSync(folder, { recursive: true, force: true });
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'report.bin'), report);
    service = await startTestService();
    ({ record, program } = await onlineProgram(service, 'Wine soak'));
  });
  after(async () => {
    await program?.quit();
    clearRecord();
    await service.close();
  });

  it(`keeps handles, GDI objects and private bytes flat over ${SESSIONS} sessions`, { timeout: SESSIONS * 60_000 }, async () => {
    assert.ok(SESSIONS >= WARM_UP + 3 * SAMPLE_EVERY, `at least ${WARM_UP + 3 * SAMPLE_EVERY} sessions`);
    const file = join(WORK, 'photo.png');
    execFileSync('convert', ['-size', '1280x960', 'plasma:fractal', '-seed', '7', file]);
    const photo = readFileSync(file);
    const sha = createHash('sha256').update(report).digest('hex');
    const samples = [];
    for (let session = 1; session <= SESSIONS; session += 1) {
      await sessionThenOnline(service, record, program, async (viewer) => {
        for (let frame = 0; frame < 3; frame += 1) await viewer.nextFrame({ timeoutMs: 20_000 });
        const download = await getFile(viewer, { root: 'Documents', path: 'vvd-soak/report.bin', timeoutMs: 30_000 });
        assert.equal(download.sha256, sha, `session ${session}: ${download.error}`);
        const saved = await sendPhoto(viewer, { bytes: photo, id: `s${session}`, timeoutMs: 30_000 });
        assert.equal(saved.type, 'photo_saved', `session ${session}: ${saved.message}`);
      });
      if (session >= WARM_UP && (session - WARM_UP) % SAMPLE_EVERY === 0) {
        samples.push({ session, ...processFigures() });
        console.log(JSON.stringify(samples.at(-1)));
      }
    }
    const first = samples.slice(0, 3);
    const last = samples.slice(-3);
    for (const figure of ['handles', 'gdi', 'privateBytes']) {
      if (samples.some((s) => s[figure] === null)) {
        console.log(`${figure}: not counted on this system`);
        continue;
      }
      const grown = median3(last.map((s) => s[figure])) - median3(first.map((s) => s[figure]));
      console.log(`${figure}: ${grown >= 0 ? '+' : ''}${grown} from session ${first[1].session} to ${last[1].session}`);
      assert.ok(grown <= SLACK[figure], `${figure} grew by ${grown} over the sessions: ${JSON.stringify(samples.map((s) => s[figure]))}`);
    }
  });
});
