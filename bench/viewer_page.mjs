// Driver of bench/viewer_page.sh: the viewer page as it is and as it was at --before (a commit),
// one after the other in each run, against the same host, service and browser: frames per
// second, decode time, click to picture, a page with its CPU slowed four times, and a 3840x2160
// display; beside them the host's own pace at that moment, as the scripted viewer sees it when it
// acknowledges each frame on arrival and decodes nothing. Prints a line per measurement and a
// table; --out writes every figure as JSON.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { extname, join } from 'node:path';
import { parseArgs } from 'node:util';
import { connectViewer } from '../tools/devservice/viewer/scripted_viewer.js';
import {
  DEMO_ACCOUNT, HostProcess, STATE_DIR, TOP, clearRecord, registeredRecord, sleep, startDisplay, startTestService, storeRecord,
} from '../tests/integration/lib/harness.js';
import {
  ONLINE, clickToPicture, connectTo, launchBrowser, raiseTarget, signIn, startClickTarget, waitFrameSize, waitFramesDrawn,
} from '../tests/browser/lib/page.js';

const { values: o } = parseArgs({
  options: {
    before: { type: 'string', default: 'adf03990cc8ff7f9508ff1693229c11c0953b06c' },
    runs: { type: 'string', default: '3' },
    seconds: { type: 'string', default: '10' },
    clicks: { type: 'string', default: '15' },
    pages: { type: 'string', default: 'before,after' },
    out: { type: 'string' },
  },
});
const runs = Number(o.runs);
const seconds = Number(o.seconds);
const clicks = Number(o.clicks);
const round = (value, digits = 1) => (value === null || Number.isNaN(value) ? null : Number(value.toFixed(digits)));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const load = () => loadavg().map((v) => round(v, 2));
const pages = o.pages.split(',');

const HZ = Number(execFileSync('getconf', ['CLK_TCK']));
// User + system seconds of the processes whose stat line the test accepts.
function cpuSeconds(test) {
  let ticks = 0;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (!test(pid, stat)) continue;
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {} // ended meanwhile
  }
  return ticks / HZ;
}
const chromiumCpu = () => cpuSeconds((pid, stat) => /\((chromium|chrome)/.test(stat));

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// The page's files at a commit, by the addresses the service gives them.
function pageAt(ref) {
  const git = (...args) => execFileSync('git', ['-C', TOP, ...args], { maxBuffer: 64 << 20 });
  const files = new Map();
  for (const [folder, prefix] of [['tools/devservice/web', '/'], ['tools/devservice/viewer', '/viewer/']]) {
    for (const path of git('ls-tree', '--name-only', `${ref}:${folder}`).toString().split('\n').filter(Boolean)) {
      if (!TYPES[extname(path)]) continue;
      files.set(prefix + path, { contentType: TYPES[extname(path)], body: git('show', `${ref}:${folder}/${path}`) });
    }
  }
  files.set('/', files.get('/index.html'));
  return files;
}

// Counts and times of the stream over `ms`, read in the page; "behind" is the number of frames
// received and neither drawn nor skipped when a frame is drawn (both pages keep these counts).
function sampleStream(page, ms) {
  return page.evaluate((duration) => new Promise((resolve) => {
    const connection = window.vvd.connection;
    const take = () => ({ ...connection.stats, at: performance.now() });
    const backlog = (s) => s.received - s.drawn - s.skipped;
    const first = take();
    let behind = 0;
    const onFrame = () => { behind = Math.max(behind, backlog(connection.stats)); };
    connection.addEventListener('frame', onFrame);
    setTimeout(() => {
      connection.removeEventListener('frame', onFrame);
      const last = take();
      const seconds = (last.at - first.at) / 1000;
      const decoded = (last.decoded ?? last.drawn) - (first.decoded ?? first.drawn);
      const received = last.received - first.received;
      resolve({
        received,
        drawn: last.drawn - first.drawn,
        received_fps: received / seconds,
        drawn_fps: (last.drawn - first.drawn) / seconds,
        skipped: last.skipped - first.skipped,
        skipped_share: received ? (last.skipped - first.skipped) / received : 0,
        decode_ms: decoded ? (last.decodeMs - first.decodeMs) / decoded : null,
        max_behind: behind,
        backlog_start: backlog(first),
        backlog_end: backlog(last),
        mean_kb: received ? (last.bytes - first.bytes) / received / 1024 : null,
      });
    }, duration);
  }), ms);
}

const tidy = (figures) => Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, typeof v === 'number' ? round(v, 2) : v]));

async function main() {
  const service = await startTestService();
  const browser = await launchBrowser();
  const target = await startClickTarget();
  const previous = pageAt(o.before);
  const devices = { hd: await registeredRecord(service, 'Bench 1920x1080'), uhd: await registeredRecord(service, 'Bench 3840x2160') };
  const results = [];
  const say = (line) => console.log(line);
  say(`viewer_page: before = ${o.before.slice(0, 12)}, ${runs} runs, ${seconds} s per stream, ${clicks} clicks; load ${load().join(' ')}`);

  // One session of one page: sign in, connect, sharp, warm up, then `work(page)`.
  async function session(variant, host, device, size, work) {
    const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
    // A page answered by the route below counts as public, and Chromium keeps a public page from
    // opening a WebSocket to loopback unless allowed; both pages get the same permission.
    await context.grantPermissions(['local-network-access'], { origin: service.url });
    if (variant === 'before') {
      await context.route((url) => url.origin === service.url && previous.has(url.pathname), (route) => {
        const { contentType, body } = previous.get(new URL(route.request().url()).pathname);
        return route.fulfill({ status: 200, contentType, body });
      });
    }
    const page = await context.newPage();
    let connected = false;
    try {
      await signIn(page, service.url);
      await page.waitForSelector(`li[data-device="${device.id}"]`);
      await connectTo(page, device.id);
      connected = true;
      await waitFrameSize(page, ...size);
      await waitFramesDrawn(page, 5);
      return await work(page);
    } finally {
      const from = host.lines.length;
      await context.close();
      // The host takes its next viewer a few seconds after the last one left.
      if (connected) await host.waitForStatus(ONLINE, { after: from, timeoutMs: 30_000 });
    }
  }

  // Frames per second of the scripted viewer, which acknowledges each frame as it arrives.
  async function hostPace(host, device) {
    const viewer = await connectViewer({
      url: service.url, caFile: join(STATE_DIR, 'ca.pem'), ...DEMO_ACCOUNT, deviceId: device.id, secret: device.secret, keepFrames: 1,
    });
    try {
      await viewer.nextMessage({ type: 'ready', timeoutMs: 20_000 });
      await viewer.send({ action: 'stream', flow_control: true });
      viewer.autoAck = true;
      for (let i = 0; i < 3; i += 1) await viewer.nextFrame({ timeoutMs: 20_000 });
      const first = viewer.stats.frames;
      const started = performance.now();
      await sleep(seconds * 1000);
      return round((viewer.stats.frames - first) / ((performance.now() - started) / 1000), 2);
    } finally {
      const from = host.lines.length;
      await viewer.close();
      await host.waitForStatus(ONLINE, { after: from, timeoutMs: 30_000 });
    }
  }

  try {
    for (let run = 1; run <= runs; run += 1) {
      const order = run % 2 ? pages : [...pages].reverse();
      const entry = { run, load_start: load() };
      results.push(entry);

      storeRecord(devices.hd);
      let host = new HostProcess();
      await host.waitForStatus(ONLINE, { timeoutMs: 30_000 });
      entry.host_fps_1080 = await hostPace(host, devices.hd);
      say(`run ${run} host's pace at 1920x1080 sharp: ${entry.host_fps_1080} frames / s`);
      for (const variant of order) {
        entry[variant] = await session(variant, host, devices.hd, [1920, 1080], async (page) => {
          const cpu = [chromiumCpu(), cpuSeconds((pid) => Number(pid) === host.child.pid)];
          const stream = await sampleStream(page, seconds * 1000);
          const drawn = Math.max(1, stream.drawn);
          stream.browser_cpu_ms_per_frame = ((chromiumCpu() - cpu[0]) * 1000) / drawn;
          stream.host_cpu_ms_per_frame = ((cpuSeconds((pid) => Number(pid) === host.child.pid) - cpu[1]) * 1000) / Math.max(1, stream.received);
          const sharp = tidy(stream);
          say(`run ${run} ${variant} 1920x1080 sharp: ${JSON.stringify(sharp)}`);
          raiseTarget();
          const probes = [];
          for (let i = 0; i < clicks; i += 1) {
            probes.push(await clickToPicture(page));
            // Clicks spread evenly over more than one cycle of the host.
            await sleep(200 + 400 * ((i * 0.618) % 1));
          }
          const latencies = probes.map((p) => p.ms);
          const part = (from, to) => (probes[0][from] === undefined ? null : round(median(probes.map((p) => p[to] - p[from])), 0));
          const click = {
            median: round(median(latencies), 0), min: round(Math.min(...latencies), 0), max: round(Math.max(...latencies), 0),
            // Medians of the steps of the frame that showed the click (the earlier page has no decode times).
            to_received: round(median(probes.map((p) => p.receivedAt)), 0),
            waiting: part('receivedAt', 'decodeStartedAt'),
            decoding: part('decodeStartedAt', 'decodedAt'),
            to_paint: part('decodedAt', 'drawnAt'),
          };
          say(`run ${run} ${variant} click to picture: ${JSON.stringify(click)}`);
          const cdp = await page.context().newCDPSession(page);
          await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
          await waitFramesDrawn(page, 3);
          const throttled = tidy(await sampleStream(page, seconds * 1000));
          await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
          say(`run ${run} ${variant} 1920x1080 sharp, CPU / 4: ${JSON.stringify(throttled)}`);
          return { sharp_1080: sharp, click_ms: click, clicks: probes.map((p) => tidy(p)), throttled_1080: throttled };
        });
      }
      await host.quit();

      const display = await startDisplay('3840x2160');
      storeRecord(devices.uhd);
      host = new HostProcess({ env: { DISPLAY: display.display } });
      try {
        await host.waitForStatus(ONLINE, { timeoutMs: 30_000 });
        entry.host_fps_2160 = await hostPace(host, devices.uhd);
        say(`run ${run} host's pace at 3840x2160 sharp: ${entry.host_fps_2160} frames / s`);
        for (const variant of order) {
          entry[variant].sharp_2160 = await session(variant, host, devices.uhd, [3840, 2160], async (page) => {
            const figures = tidy(await sampleStream(page, seconds * 1000));
            say(`run ${run} ${variant} 3840x2160 sharp: ${JSON.stringify(figures)}`);
            return figures;
          });
        }
      } finally {
        await host.quit();
        display.stop();
      }
      entry.load_end = load();
    }
  } finally {
    target.child.kill();
    await browser.close();
    clearRecord();
    await service.close();
  }

  say('');
  say('| Run (load average at start → end; host\'s pace 1080 / 2160) | Page | 1080 drawn / s | 1080 decode ms | click median (min–max) ms | CPU / 4: drawn / s, most behind | 2160 drawn / s (received) | 2160 skipped | 2160 backlog start → end, most behind | 2160 decode ms |');
  say('|---|---|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const entry of results) {
    for (const variant of pages) {
      const r = entry[variant];
      const u = r.sharp_2160;
      say(`| ${entry.run} (${entry.load_start[0]} → ${entry.load_end[0]}; ${entry.host_fps_1080} / ${entry.host_fps_2160}) | ${variant} | ${r.sharp_1080.drawn_fps} | ${r.sharp_1080.decode_ms} | ` +
        `${r.click_ms.median} (${r.click_ms.min}–${r.click_ms.max}) | ${r.throttled_1080.drawn_fps}, ${r.throttled_1080.max_behind} | ` +
        `${u.drawn_fps} (${u.received_fps}) | ${u.skipped} of ${u.received} | ${u.backlog_start} → ${u.backlog_end}, ${u.max_behind} | ${u.decode_ms} |`);
    }
  }
  if (o.out) writeFileSync(o.out, `${JSON.stringify({ before: o.before, seconds, clicks, runs: results }, null, 2)}\n`);
}

await main();
