// The statistics overlay's figures without a browser: the rate and the decode time are means over
// the frames drawn in the last two seconds, the counts are the connection's own.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { overlayFigures } from '../../tools/devservice/web/overlay.js';

describe('statistics overlay figures', () => {
  const stats = { received: 12, drawn: 10, skipped: 1 };
  const cases = [
    ['before any frame', [], { width: 0, height: 0 }, 0, { size: '–', rate: '0.0', decode: '–' }],
    // 16 frames 125 ms apart, the oldest 1.875 s ago: 8 per second.
    ['a steady stream', Array.from({ length: 16 }, (_, i) => ({ drawnAt: 10_000 + i * 125, decodeMs: 10 + i })),
      { width: 1920, height: 1080 }, 11_875, { size: '1920 × 1080', rate: '8.0', decode: '17.5 ms' }],
    // Only the frames of the last two seconds count; those older fall out as time passes.
    ['a stream that stopped', [{ drawnAt: 1000, decodeMs: 40 }, { drawnAt: 2700, decodeMs: 20 }, { drawnAt: 3000, decodeMs: 30 }],
      { width: 3840, height: 2160 }, 4600, { size: '3840 × 2160', rate: '1.0', decode: '25.0 ms' }],
    ['long after the last frame', [{ drawnAt: 1000, decodeMs: 40 }], { width: 960, height: 540 }, 3001,
      { size: '960 × 540', rate: '0.0', decode: '–' }],
  ];
  for (const [name, recent, size, now, expected] of cases) {
    it(name, () => {
      assert.deepEqual(overlayFigures(stats, recent, size, now), { ...expected, received: '12', drawn: '10', skipped: '1' });
    });
  }
});
