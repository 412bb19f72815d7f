// The page's frame pacing without a browser: when frames are acknowledged, which ones wait,
// which are skipped and which are drawn, with the decoder and the display's paints under the
// test's control.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { FramePipeline } from '../../tools/devservice/web/frames.js';

// A pipeline whose decodes and paints happen only when the test says so. Pictures fail the test
// when they are closed twice or drawn after being closed.
function rig() {
  const log = [];
  const decodes = []; // {seq, resolve, reject}
  const paints = [];
  let clock = 0;
  const errors = [];
  const drawn = [];
  const pictures = [];
  const pipeline = new FramePipeline({
    decode: (jpeg) => new Promise((resolve, reject) => {
      const seq = jpeg[0];
      log.push(`decode ${seq}`);
      decodes.push({
        seq,
        resolve: () => {
          const picture = {
            width: 16, height: 9, seq, closed: false,
            close() {
              assert.equal(this.closed, false, `picture ${seq} closed twice`);
              this.closed = true;
            },
          };
          pictures.push(picture);
          resolve(picture);
        },
        reject,
      });
    }),
    draw: (picture) => {
      assert.equal(picture.closed, false, `picture ${picture.seq} drawn after close`);
      log.push(`draw ${picture.seq}`);
    },
    ack: () => log.push('ack'),
    nextPaint: (callback) => paints.push(callback),
    now: () => clock,
    onDrawn: (frame) => drawn.push(frame),
    onError: (error) => errors.push(error.message),
  });
  let seq = 0;
  return {
    pipeline, log, decodes, paints, drawn, errors, pictures,
    tick: (ms) => { clock += ms; },
    push: () => pipeline.push(Uint8Array.of(++seq, 0xff, 0xd8)),
    // Settles the oldest decode and lets its promise callbacks run.
    async finishDecode() {
      decodes.shift().resolve();
      await new Promise((resolve) => setImmediate(resolve));
    },
    paint() {
      for (const callback of paints.splice(0)) callback();
    },
  };
}

describe('frame pacing', () => {
  it('acknowledges a frame when its decoding starts and draws it at the next paint', async () => {
    const r = rig();
    r.push();
    assert.deepEqual(r.log, ['ack', 'decode 1']);
    r.tick(12);
    await r.finishDecode();
    assert.deepEqual(r.log, ['ack', 'decode 1'], 'not drawn before the paint');
    assert.equal(r.paints.length, 1);
    r.tick(5);
    r.paint();
    assert.deepEqual(r.log, ['ack', 'decode 1', 'draw 1']);
    assert.deepEqual(r.drawn, [{
      width: 16, height: 9, seq: 1, receivedAt: 0, ackedAt: 0, decodeStartedAt: 0, decodedAt: 12, drawnAt: 17,
    }]);
    assert.deepEqual(r.pipeline.stats, {
      received: 1, decoded: 1, drawn: 1, skipped: 0, bytes: 3, decodeMs: 12, sizes: { '16x9': 1 },
    });
  });

  it('keeps one frame waiting unacknowledged while another decodes; a newer one replaces it', async () => {
    const r = rig();
    r.push();
    r.push();
    assert.deepEqual(r.log, ['ack', 'decode 1'], 'frame 2 waits without an acknowledgement');
    r.push();
    assert.equal(r.pipeline.stats.skipped, 1);
    assert.equal(r.pipeline.pending, 2);
    await r.finishDecode();
    assert.deepEqual(r.log, ['ack', 'decode 1'], 'a picture waiting for its paint holds the decoder');
    r.paint();
    // The newest frame is acknowledged and decoding before the older picture is drawn.
    assert.deepEqual(r.log, ['ack', 'decode 1', 'ack', 'decode 3', 'draw 1']);
    await r.finishDecode();
    r.paint();
    assert.deepEqual(r.drawn.map((f) => f.seq), [1, 3]);
    assert.deepEqual([r.pipeline.stats.received, r.pipeline.stats.drawn, r.pipeline.stats.skipped, r.pipeline.pending], [3, 2, 1, 0]);
  });

  it('holds its limits whatever order frames, decodes and paints come in', async () => {
    // A fixed seed: the same orders on every run.
    let seed = 20261218;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    for (let run = 0; run < 200; run += 1) {
      // The host sends a frame per acknowledgement (and one to begin); in odd runs it also sends
      // unasked now and then, as after its 15 s wait for an acknowledgement.
      const unasked = run % 2 === 1;
      const r = rig();
      const acks = () => r.log.filter((l) => l === 'ack').length;
      const atPaint = []; // [newest frame received, frames pending] as each picture is drawn
      for (let step = 0; step < 60; step += 1) {
        const choice = random();
        if (choice < 0.4) {
          if (r.pipeline.stats.received <= acks() || (unasked && choice < 0.1)) r.push();
        } else if (choice < 0.7) {
          if (r.decodes.length) await r.finishDecode();
        } else {
          const drawn = r.drawn.length;
          r.paint();
          if (r.drawn.length > drawn) atPaint.push([r.pipeline.stats.received, r.pipeline.pending]);
        }
        const { decoded } = r.pipeline.stats;
        assert.ok(r.pipeline.pending <= 2, `run ${run}: ${r.pipeline.pending} frames pending`);
        assert.ok(r.decodes.length <= 1 && r.paints.length <= 1, `run ${run}: more than one decode or paint at a time`);
        assert.equal(acks(), decoded + r.decodes.length, 'one acknowledgement per frame that reached the decoder');
      }
      const seqs = r.drawn.map((f) => f.seq);
      assert.deepEqual(seqs, [...seqs].sort((a, b) => a - b), `run ${run}: drawn out of order`);
      r.drawn.forEach((frame, i) => {
        const [newest, pending] = atPaint[i];
        assert.ok(pending <= 1, `run ${run}: ${pending} frames behind frame ${frame.seq}`);
        if (!unasked) assert.ok(newest - frame.seq <= 1, `run ${run}: frame ${frame.seq} drawn when ${newest} had arrived`);
      });
      assert.ok(unasked || r.pipeline.stats.skipped === 0, 'nothing skipped while the host waits for acknowledgements');
      assert.deepEqual(r.errors, []);
    }
  });

  it('after close, draws and acknowledges nothing and closes every picture', async () => {
    const r = rig();
    r.push();
    await r.finishDecode(); // picture 1 waits for its paint
    r.push();
    const before = r.log.length;
    r.pipeline.close();
    r.paint();
    r.push();
    assert.equal(r.log.length, before, 'nothing happened after close');
    assert.equal(r.pictures[0].closed, true);

    const late = rig();
    late.push(); // decoding when the session ends
    late.pipeline.close();
    await late.finishDecode();
    late.paint();
    assert.equal(late.pictures[0].closed, true);
    assert.deepEqual([r.drawn, late.drawn], [[], []]);
  });

  it('ends with the decoder\'s failure once and then takes no more frames', async () => {
    const r = rig();
    r.push();
    r.decodes.shift().reject(new Error('Invalid JPEG'));
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(r.errors, ['a picture could not be decoded (Invalid JPEG)']);
    r.push();
    assert.deepEqual(r.log, ['ack', 'decode 1']);
    assert.deepEqual(r.errors.length, 1);
  });
});
