// How the viewer page should decode a frame, measured in Debian's Chromium: createImageBitmap on
// the page's own thread (the browser decodes off it, the promise resolves on it) against the
// page's worker (web/decode_worker.js). Frames like the host's: the shared desktop pictures as
// JPEG quality 95, 4:4:4. Per way and size, rounds alternating: the median time to a picture,
// how often the page's thread was kept from a 1 ms timer for more than 20 ms (what an input event
// would wait for), and the CPU time of all Chromium processes.
// Usage: node bench/viewer_decode.mjs [--frames 20] [--rounds 3]
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { TOP } from '../tests/integration/lib/harness.js';
import { launchBrowser } from '../tests/browser/lib/page.js';

const { values: o } = parseArgs({ options: { frames: { type: 'string', default: '20' }, rounds: { type: 'string', default: '3' } } });
const shared = join(TOP, '..', 'shared', 'bench');
const jpeg = (png, size) => execFileSync('convert', [join(shared, png), '-resize', `${size}!`, '-quality', '95', '-sampling-factor', '1x1,1x1,1x1', 'jpg:-'], { maxBuffer: 64 << 20 });
const pictures = { '1920x1080': jpeg('desktop_1920x1080.png', '1920x1080'), '3840x2160': jpeg('desktop_3840x2160_dense.png', '3840x2160') };

function chromiumCpuSeconds() {
  let ticks = 0;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (!/\((chromium|chrome)/.test(stat)) continue;
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {} // ended meanwhile
  }
  return ticks / Number(execFileSync('getconf', ['CLK_TCK']));
}

const browser = await launchBrowser();
const page = await browser.newPage();
const origin = 'https://decode.bench';
const files = {
  '/': ['text/html', '<canvas id="c"></canvas>'],
  '/decode_worker.js': ['text/javascript', readFileSync(join(TOP, 'tools', 'devservice', 'web', 'decode_worker.js'))],
  '/codec_worker.js': ['text/javascript', `onmessage = async ({ data: { jpeg } }) => {
    const decoder = new ImageDecoder({ data: jpeg, type: 'image/jpeg' });
    const { image } = await decoder.decode();
    decoder.close();
    postMessage({ picture: image }, [image]);
  };`],
};
for (const [size, bytes] of Object.entries(pictures)) files[`/${size}.jpg`] = ['image/jpeg', bytes];
await page.route(`${origin}/**`, (route) => {
  const [contentType, body] = files[new URL(route.request().url()).pathname];
  return route.fulfill({ status: 200, contentType, body });
});
await page.goto(`${origin}/`);
await page.evaluate(() => {
  const context = document.getElementById('c').getContext('2d', { alpha: false });
  const worker = new Worker('/decode_worker.js');
  const codecWorker = new Worker('/codec_worker.js');
  // A VideoFrame as the canvas's picture: width, height and close() like an ImageBitmap.
  const frame = (image) => Object.assign(image, { width: image.displayWidth, height: image.displayHeight });
  const ways = {
    'ImageDecoder': async (bytes) => {
      const decoder = new ImageDecoder({ data: bytes, type: 'image/jpeg' });
      const { image } = await decoder.decode();
      decoder.close();
      return frame(image);
    },
    'ImageDecoder in a worker': (bytes) => new Promise((resolve) => {
      codecWorker.onmessage = ({ data }) => resolve(frame(data.picture));
      codecWorker.postMessage({ jpeg: bytes }, [bytes.buffer]);
    }),
    promise: (bytes) => createImageBitmap(new Blob([bytes], { type: 'image/jpeg' })),
    worker: (bytes) => new Promise((resolve, reject) => {
      worker.onmessage = ({ data }) => (data.picture ? resolve(data.picture) : reject(new Error(data.error)));
      worker.postMessage({ id: 0, jpeg: bytes }, [bytes.buffer]);
    }),
  };
  window.measure = async (way, size, frames) => {
    const source = new Uint8Array(await (await fetch(`/${size}.jpg`)).arrayBuffer());
    let last = performance.now();
    let stalls = 0;
    let running = true;
    const tick = () => {
      const now = performance.now();
      if (now - last > 20) stalls += 1;
      last = now;
      if (running) setTimeout(tick, 1);
    };
    tick();
    const times = [];
    for (let i = 0; i < frames; i += 1) {
      const started = performance.now();
      const picture = await ways[way](source.slice());
      times.push(performance.now() - started);
      await new Promise((resolve) => requestAnimationFrame(resolve));
      context.canvas.width = picture.width;
      context.canvas.height = picture.height;
      context.drawImage(picture, 0, 0);
      picture.close();
    }
    running = false;
    times.sort((a, b) => a - b);
    return { median_ms: Number(times[frames >> 1].toFixed(1)), stalls_per_frame: Number((stalls / frames).toFixed(2)) };
  };
});

// A few frames each way first: the first decodes of a page also start its threads.
for (const way of ['promise', 'worker', 'ImageDecoder', 'ImageDecoder in a worker']) {
  for (const size of Object.keys(pictures)) await page.evaluate(([w, s]) => window.measure(w, s, 3), [way, size]);
}
console.log('| Round | Size | Way | Median to a picture | Stalls over 20 ms per frame | Chromium CPU per frame |');
console.log('|---:|---|---|---:|---:|---:|');
const frames = Number(o.frames);
for (let round = 1; round <= Number(o.rounds); round += 1) {
  for (const size of Object.keys(pictures)) {
    const ways = ['promise', 'worker', 'ImageDecoder', 'ImageDecoder in a worker'];
    for (const way of round % 2 ? ways : [...ways].reverse()) {
      const cpu = chromiumCpuSeconds();
      const r = await page.evaluate(([w, s, n]) => window.measure(w, s, n), [way, size, frames]);
      const perFrame = ((chromiumCpuSeconds() - cpu) * 1000) / frames;
      console.log(`| ${round} | ${size} | ${way} | ${r.median_ms} ms | ${r.stalls_per_frame} | ${perFrame.toFixed(0)} ms |`);
    }
  }
}
await browser.close();
