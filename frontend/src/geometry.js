// View-box arithmetic of the map. No DOM here.

export const START_VIEW = Object.freeze([700, 100, 500, 200]);
export const CONNECT_VIEW = Object.freeze([350, 50, 1000, 500]);

export function easeInOutCubic(p) {
  return p < 0.5 ? 4 * p * p * p : (p - 1) * (2 * p - 2) * (2 * p - 2) + 1;
}

// Union of boxes {x, y, width, height}; null when there are none.
export function unionBox(boxes) {
  if (boxes.length === 0) return null;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const b of boxes) {
    minX = Math.min(minX, b.x);
    minY = Math.min(minY, b.y);
    maxX = Math.max(maxX, b.x + b.width);
    maxY = Math.max(maxY, b.y + b.height);
  }
  return { x: minX, y: minY, width: maxX - minX, height: maxY - minY };
}

// Target view box around a country's box, or null when the box cannot be measured.
export function zoomTarget(box) {
  if (!box) return null;
  const { x, y, width, height } = box;
  if (!Number.isFinite(width) || !Number.isFinite(height) || width <= 0 || height <= 0) return null;
  if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
  const cx = x + width / 2;
  const cy = y + height / 2;
  const s = Math.sqrt(width * height);
  const w = Math.min(800, 2000 / Math.max(1, 250 / s));
  const h = w / 2;
  return [cx - w / 2, cy - h / 2, w, h];
}

export function parseViewBox(text) {
  return String(text ?? '').split(' ').map(Number);
}

export function interpolateBox(from, to, e) {
  return from.map((start, i) => start + (to[i] - start) * e);
}

export function formatViewBox(values) {
  return values.map((v) => String(v)).join(' ');
}
