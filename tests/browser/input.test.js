// The page's pure input pieces: where a page position lands on the host, and how typed text is
// split for the host's limit of 1,000 characters per "text" command.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { normalise, textPieces } from '../../tools/devservice/web/input.js';

// The host's mapping of a fraction onto a monitor (halves to even do not occur here).
const hostPixel = (fraction, size) => Math.round(fraction * (size - 1));

describe('page position to host pixel', () => {
  it('lands every pixel centre on its own column and row, drawn at any scale', () => {
    for (const [width, height, scale] of [[1920, 1080, 1], [1920, 1080, 0.56], [1366, 768, 1.37], [3840, 2160, 0.25]]) {
      const rect = { left: 13, top: 7, width: width * scale, height: height * scale };
      for (let column = 0; column < width; column += 1) {
        const { x } = normalise(rect.left + (column + 0.5) * scale, rect.top, rect, width, height);
        assert.equal(hostPixel(x, width), column, `column ${column} of ${width} at scale ${scale}`);
      }
      for (let row = 0; row < height; row += 1) {
        const { y } = normalise(rect.left, rect.top + (row + 0.5) * scale, rect, width, height);
        assert.equal(hostPixel(y, height), row, `row ${row} of ${height} at scale ${scale}`);
      }
    }
  });

  it('keeps positions outside the picture (a drag past its edge) on the edge, and a 1-pixel frame at 0', () => {
    const rect = { left: 0, top: 0, width: 100, height: 50 };
    assert.deepEqual(normalise(-40, 500, rect, 200, 100), { x: 0, y: 1 });
    assert.deepEqual(normalise(0, 0, rect, 200, 100), { x: 0, y: 0 });
    assert.deepEqual(normalise(100, 50, rect, 200, 100), { x: 1, y: 1 });
    assert.deepEqual(normalise(60, 20, { ...rect, width: 1, height: 1 }, 1, 1), { x: 0, y: 0 });
  });
});

describe('typed text in pieces', () => {
  const cases = [
    ['nothing', '', []],
    ['exactly the limit', 'a'.repeat(1000), ['a'.repeat(1000)]],
    ['one more', 'a'.repeat(1001), ['a'.repeat(1000), 'a']],
    // 2,000 UTF-16 units but 1,000 characters: one piece, no pair split at the boundary.
    ['characters above U+FFFF', '😀'.repeat(1000), ['😀'.repeat(1000)]],
    ['a pair at the boundary', `${'a'.repeat(999)}😀b`, [`${'a'.repeat(999)}😀`, 'b']],
  ];
  for (const [name, text, pieces] of cases) {
    it(name, () => assert.deepEqual(textPieces(text), pieces));
  }
});
