// Driver of bench/transfer_e2e.sh: one viewer session against the real host.
//  1. The stream with flow control on, alone for --seconds, then while one download of
//     --download runs, then alone again: frames per second of each part and the host's CPU.
//  2. With the stream held (flow control on, no acknowledgements: at most one frame per 15 s), an
//     upload of --upload-bytes random bytes at the viewer's full pace: host CPU per MiB, and the
//     final step (verification and the copy to the final name) timed on its own: a listing's
//     answer first shows that every chunk has been written.
// Prints one JSON object.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { connectViewer } from '../tools/devservice/viewer/scripted_viewer.js';
import { answerFor, getFile, listFolder, newId, splitLocation, uploadCommands } from '../tools/devservice/viewer/transfer.js';

const { values: o } = parseArgs({
  options: {
    url: { type: 'string' },
    ca: { type: 'string' },
    email: { type: 'string' },
    password: { type: 'string' },
    device: { type: 'string' },
    secret: { type: 'string' },
    'host-pid': { type: 'string' },
    hz: { type: 'string', default: '100' },
    mode: { type: 'string', default: 'sharp' },
    seconds: { type: 'string', default: '20' },
    warmup: { type: 'string', default: '3' },
    download: { type: 'string' }, // location on the host, e.g. Desktop/big.bin
    'download-file': { type: 'string' }, // the same file, read here to check the bytes
    'upload-bytes': { type: 'string', default: '26214400' },
    home: { type: 'string' }, // the host's HOME, where the upload is looked for
  },
});

const MiB = 1048576;
const hz = Number(o.hz);
const hostPid = o['host-pid'];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => performance.now() / 1000;
const round = (value, digits = 2) => Number(value.toFixed(digits));

// User + system seconds of the host so far.
function hostCpu() {
  const stat = readFileSync(`/proc/${hostPid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / hz;
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const viewer = await connectViewer({
  url: o.url,
  caFile: o.ca,
  email: o.email,
  password: o.password,
  deviceId: o.device,
  secret: o.secret,
  keepFrames: 1,
});
const result = { mode: o.mode };
try {
  const ready = await viewer.nextMessage({ type: 'ready', timeoutMs: 15000 });
  if (ready.files !== true) throw new Error('The host does not offer files');
  await viewer.send({ action: 'quality', mode: o.mode });
  await viewer.send({ action: 'stream', flow_control: true });
  viewer.autoAck = true;
  await sleep(Number(o.warmup) * 1000);

  // Frames, seconds and host CPU from `start` until `work` has settled.
  const measure = async (work) => {
    const frames = viewer.stats.frames;
    const cpu = hostCpu();
    const start = now();
    const value = await work();
    const seconds = now() - start;
    const n = viewer.stats.frames - frames;
    const used = hostCpu() - cpu;
    return { value, part: { seconds: round(seconds), frames: n, fps: round(n / seconds), host_cpu_share: round(used / seconds, 3) } };
  };
  const alone = () => measure(() => sleep(Number(o.seconds) * 1000));

  const before = await alone();
  const download = await measure(() => getFile(viewer, { ...splitLocation(o.download), timeoutMs: 60000 }));
  result.stream_alone = before.part;
  result.stream_during_download = download.part;
  const after = await alone();
  result.stream_alone_after = after.part;
  const got = download.value;
  if (got.error !== null) throw new Error(`Download refused: ${got.error}`);
  const bytes = await got.bytes(); // checks the size and the host's digest
  if (o['download-file'] && sha256(bytes) !== sha256(readFileSync(o['download-file']))) {
    throw new Error('The download differs from the file on the host');
  }
  result.stream_during_download = { ...download.part, download_mib: round(bytes.length / MiB), mib_per_s: round(bytes.length / MiB / download.part.seconds) };
  result.fps_ratio = round(download.part.fps / before.part.fps, 3);

  // Hold the stream: the host now sends a frame only every 15 s.
  viewer.autoAck = false;
  await sleep(2000);
  const idle = await measure(() => sleep(3000));
  const idleShare = idle.part.host_cpu_share;

  const size = Number(o['upload-bytes']);
  const content = randomBytes(size);
  const id = newId('put');
  const commands = await uploadCommands(id, content, 'bench-upload.bin');
  const end = commands.pop();
  const cpuStart = hostCpu();
  const start = now();
  for (const c of commands) await viewer.send(c);
  const sent = now();
  const barrier = await listFolder(viewer, { root: 'Desktop', timeoutMs: 120000 });
  if (barrier.type !== 'file_list') throw new Error(`Listing during the upload: ${barrier.message}`);
  const written = now();
  await viewer.send(end);
  const saved = await answerFor(viewer, id, ['file_saved', 'transfer_error'], 120000);
  const finished = now();
  const cpu = hostCpu() - cpuStart;
  if (saved.type !== 'file_saved') throw new Error(`Upload refused: ${saved.message}`);
  // One more round trip, to tell the final step's own time from the way there and back.
  const rtStart = now();
  await listFolder(viewer, { root: 'Desktop' });
  const roundTrip = now() - rtStart;
  if (o.home) {
    const found = readdirSync(o.home, { recursive: true }).find((p) => p.endsWith(saved.name));
    if (!found) throw new Error(`${saved.name} not found under ${o.home}`);
    if (sha256(readFileSync(join(o.home, found))) !== sha256(content)) throw new Error('The saved upload differs');
    result.upload_saved_as = found;
  }
  const total = finished - start;
  result.upload = {
    mib: round(size / MiB),
    chunks: commands.length - 1,
    seconds: round(total),
    mib_per_s: round(size / MiB / total),
    viewer_sending_seconds: round(sent - start),
    all_written_seconds: round(written - start),
    host_cpu_seconds: round(cpu, 3),
    host_cpu_ms_per_mib: round((cpu * 1000) / (size / MiB), 1),
    host_cpu_ms_per_mib_above_idle: round(((cpu - idleShare * total) * 1000) / (size / MiB), 1),
    host_idle_cpu_share: idleShare,
    final_step_ms: round((finished - written) * 1000, 1),
    round_trip_ms: round(roundTrip * 1000, 1),
  };
} catch (error) {
  result.failure = error.message; // what was measured so far is printed all the same
} finally {
  await viewer.close();
}
console.log(JSON.stringify(result));
process.exit(result.failure ? 1 : 0);
