import test from 'node:test';
import assert from 'node:assert/strict';
import { easeInOutCubic, formatViewBox, interpolateBox, parseViewBox, unionBox, zoomTarget } from '../../src/geometry.js';

test('zoomTarget sizes and centre', () => {
  const cases = [
    [{ x: 100, y: 200, width: 50, height: 32 }, [125 - 160, 216 - 80, 320, 160]],
    [{ x: 0, y: 0, width: 400, height: 100 }, [200 - 400, 50 - 200, 800, 400]],
    [{ x: 10, y: 10, width: 100, height: 100 }, [60 - 400, 60 - 200, 800, 400]],
    [{ x: 0, y: 0, width: 2, height: 2 }, [1 - 8, 1 - 4, 16, 8]],
  ];
  for (const [box, want] of cases) assert.deepEqual(zoomTarget(box), want, JSON.stringify(box));
  for (const box of [null, { x: 0, y: 0, width: 0, height: 5 }, { x: 0, y: 0, width: 5, height: -1 }, { x: 0, y: 0, width: NaN, height: 5 }]) {
    assert.equal(zoomTarget(box), null, JSON.stringify(box));
  }
});

test('unionBox spans every piece', () => {
  assert.deepEqual(
    unionBox([
      { x: 10, y: 20, width: 5, height: 5 },
      { x: -3, y: 30, width: 2, height: 10 },
    ]),
    { x: -3, y: 20, width: 18, height: 20 },
  );
  assert.equal(unionBox([]), null);
});

test('easeInOutCubic: ends, middle, symmetry, slow at both ends', () => {
  assert.equal(easeInOutCubic(0), 0);
  assert.equal(easeInOutCubic(1), 1);
  assert.equal(easeInOutCubic(0.5), 0.5);
  assert.equal(easeInOutCubic(0.25), 0.0625);
  for (const p of [0.1, 0.3, 0.45]) assert.ok(Math.abs(easeInOutCubic(p) + easeInOutCubic(1 - p) - 1) < 1e-12);
  assert.ok(easeInOutCubic(0.1) < 0.1 && easeInOutCubic(0.9) > 0.9);
});

test('view box text round trip in shortest form', () => {
  const box = interpolateBox([700, 100, 500, 200], [350, 50, 1000, 500], 0.5);
  assert.equal(formatViewBox(box), '525 75 750 350');
  assert.deepEqual(parseViewBox('0.1 2 -3.5 4e-7'), [0.1, 2, -3.5, 4e-7]);
});
