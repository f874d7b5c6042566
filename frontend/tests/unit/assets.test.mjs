// Checks the generated assets the page and the host ship.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { geoProject } from 'd3-geo-projection';
import { buildWorldSvg, FRAME, mapProjection, projectPolygons } from '../../tools/worldmap.mjs';
import { buildIco } from '../../tools/ico.mjs';
import { decodePng } from '../../tools/png.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, '../..');
const shippedMap = path.join(frontend, 'dist/assets/world.svg');

// The shipped map when built, else a fresh one from the same generator.
const mapText = fs.existsSync(shippedMap) ? fs.readFileSync(shippedMap, 'utf8') : buildWorldSvg();

// Rings of absolute points from path data made of M/m/L/l/Z/z commands.
function pathRings(d) {
  const rings = [];
  let ring = null;
  let x = 0;
  let y = 0;
  for (const [, cmd, args] of d.matchAll(/([MmLlZz])([^MmLlZz]*)/g)) {
    if (cmd === 'Z' || cmd === 'z') {
      [x, y] = ring[0];
      continue;
    }
    const nums = (args.match(/-?\d*\.?\d+(?:e-?\d+)?/g) || []).map(Number);
    const rel = cmd === 'm' || cmd === 'l';
    for (let i = 0; i < nums.length; i += 2) {
      x = rel ? x + nums[i] : nums[i];
      y = rel ? y + nums[i + 1] : nums[i + 1];
      if (i === 0 && (cmd === 'M' || cmd === 'm')) {
        ring = [];
        rings.push(ring);
      }
      ring.push([x, y]);
    }
  }
  return rings;
}

function boxOf(points) {
  const xs = points.map((p) => p[0]);
  const ys = points.map((p) => p[1]);
  return { minX: Math.min(...xs), minY: Math.min(...ys), maxX: Math.max(...xs), maxY: Math.max(...ys) };
}

const pathBox = (d) => boxOf(pathRings(d).flat());

function paths() {
  return [...mapText.matchAll(/<path([^>]*)\/>/g)].map(([, attrs]) => ({
    id: (/ id="([^"]*)"/.exec(attrs) || [])[1],
    d: /\bd="([^"]*)"/.exec(attrs)[1],
  }));
}

test('map root frame and stroke', () => {
  const root = /<svg([^>]*)>/.exec(mapText)[1];
  for (const attr of ['width="2000"', 'height="857"', 'viewBox="0 0 2000 857"', 'stroke-width="0.2"', 'stroke-linecap="round"', 'stroke-linejoin="round"']) {
    assert.ok(root.includes(attr), attr);
  }
  assert.ok(mapText.length > 150_000 && mapText.length < 300_000, `size ${mapText.length}`);
});

test('map ids are upper-case alpha-2 codes, the expected ones present', () => {
  const ids = paths().map((p) => p.id).filter(Boolean);
  for (const id of ids) assert.match(id, /^[A-Z]{2}$/);
  for (const id of ['DE', 'US', 'FR', 'XK', 'CY', 'SO', 'GF', 'SJ', 'BQ', 'RU', 'FJ', 'NZ']) {
    assert.ok(ids.includes(id), `missing ${id}`);
  }
  assert.ok(ids.length > 200, `${ids.length} countries`);
});

test('no path covers the whole frame; every path lies near the frame', () => {
  for (const { id, d } of paths()) {
    const b = pathBox(d);
    const wide = b.maxX - b.minX > 0.9 * FRAME.width;
    const tall = b.maxY - b.minY > 0.9 * FRAME.height;
    assert.ok(!(wide && tall), `${id || 'unnamed'} spans ${JSON.stringify(b)}`);
    assert.ok(b.minX > -100 && b.maxX < FRAME.width + 100 && b.minY > -100 && b.maxY < FRAME.height + 100, `${id} box ${JSON.stringify(b)}`);
  }
});

test('Germany, France and the contiguous United States sit where the fixed view boxes expect them', () => {
  const byId = Object.fromEntries(paths().filter((p) => p.id).map((p) => [p.id, pathBox(p.d)]));
  const near = (got, want, tol, what) => assert.ok(Math.abs(got - want) <= tol, `${what}: ${got} vs ${want}`);
  const de = byId.DE;
  near(de.minX, 1015, 3, 'DE x0');
  near(de.maxX, 1060, 3, 'DE x1');
  near(de.minY, 150, 3, 'DE y0');
  near(de.maxY, 198, 3, 'DE y1');
  // France alone: its overseas parts carry their own codes.
  assert.ok(byId.FR.minX > 950 && byId.FR.maxX < 1045 && byId.FR.minY > 165 && byId.FR.maxY < 240, JSON.stringify(byId.FR));
  // The contiguous states: the US rings between the Pacific and the Atlantic, south of Canada.
  const lower48 = pathRings(paths().find((p) => p.id === 'US').d)
    .map(boxOf)
    .filter((b) => b.minX > 300 && b.maxX < 700 && b.minY > 170);
  const box = {
    minX: Math.min(...lower48.map((b) => b.minX)),
    maxX: Math.max(...lower48.map((b) => b.maxX)),
    minY: Math.min(...lower48.map((b) => b.minY)),
    maxY: Math.max(...lower48.map((b) => b.maxY)),
  };
  near(box.minX, 336, 4, 'US x0');
  near(box.maxX, 646, 4, 'US x1');
  near(box.minY, 182, 6, 'US y0');
  near(box.maxY, 343, 4, 'US y1');
});

test('a tiny ring turned inside out is projected as itself, not as the rest of the globe', () => {
  // Clockwise is d3's outer ring; this one runs the other way, as a collapsed simplification can leave it.
  const inverted = [[[10, 50], [10.1, 50], [10.1, 50.1], [10, 50.1], [10, 50]]];
  const spread = (polys) => {
    const xs = polys.flat(2).map((p) => p[0]);
    return Math.max(...xs) - Math.min(...xs);
  };
  const raw = geoProject({ type: 'Polygon', coordinates: inverted }, mapProjection());
  const rawPolys = raw.type === 'Polygon' ? [raw.coordinates] : raw.coordinates;
  assert.ok(spread(rawPolys) > 1000, 'the fixture does reproduce the whole-globe polygon');
  assert.ok(spread(projectPolygons([inverted])) < 5);
});

test('page icons are 512 x 512 PNGs', () => {
  const dir = path.join(frontend, 'dist/assets/icons');
  if (!fs.existsSync(dir)) return;
  const names = ['down', 'settings', 'settings-notify', 'bin', 'lightning', 'signal_good', 'signal_medium', 'signal_bad'];
  for (const name of names) {
    const { width, height, rgba } = decodePng(fs.readFileSync(path.join(dir, `${name}.png`)));
    assert.deepEqual([width, height], [512, 512], name);
    assert.equal(rgba[3], 0, `${name}: transparent ground`);
  }
});

test('window icon: nine images, BMP with alpha up to 128, PNG at 256, white letters on black', () => {
  const ico = fs.readFileSync(path.resolve(frontend, '../resources/icons/velkor.ico'));
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, 9]);
  const sizes = [16, 24, 32, 48, 64, 72, 96, 128, 256];
  let expectedOffset = 6 + 16 * 9;
  sizes.forEach((size, i) => {
    const e = 6 + 16 * i;
    assert.equal(ico[e] || 256, size);
    assert.equal(ico.readUInt16LE(e + 6), 32);
    const length = ico.readUInt32LE(e + 8);
    const offset = ico.readUInt32LE(e + 12);
    assert.equal(offset, expectedOffset);
    expectedOffset += length;
    const body = ico.subarray(offset, offset + length);
    if (size === 256) {
      assert.equal(body.subarray(0, 4).toString('hex'), '89504e47');
      return;
    }
    assert.equal(body.readUInt32LE(0), 40);
    assert.deepEqual([body.readInt32LE(4), body.readInt32LE(8), body.readUInt16LE(14)], [size, size * 2, 32]);
    const maskStride = Math.ceil(size / 32) * 4;
    assert.equal(length, 40 + size * size * 4 + maskStride * size);
    // corner pixel black and opaque; somewhere a white pixel of the letters
    const px = body.subarray(40, 40 + size * size * 4);
    assert.deepEqual([...px.subarray(0, 4)], [0, 0, 0, 255]);
    let white = 0;
    for (let k = 0; k < px.length; k += 4) if (px[k] > 200 && px[k + 1] > 200 && px[k + 2] > 200) white++;
    assert.ok(white > 0, `${size}: letters drawn`);
  });
  assert.equal(expectedOffset, ico.length);
});

test('buildIco stores rows bottom-up in BGRA with a transparency mask', () => {
  // a 2 x 2 fixture: top-left red opaque, top-right clear, bottom row blue opaque
  const png = fixturePng(2, 2, [255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255]);
  const ico = buildIco([{ size: 2, png }]);
  const bmp = ico.subarray(ico.readUInt32LE(18));
  const px = [...bmp.subarray(40, 56)];
  assert.deepEqual(px, [255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0]);
  // mask: bottom row first (both opaque), then top row with its right pixel transparent
  assert.deepEqual([bmp[56], bmp[60]], [0x00, 0x40]);
});

import zlib from 'node:zlib';
function fixturePng(w, h, rgba) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const rows = [];
  for (let y = 0; y < h; y++) rows.push(Buffer.from([0]), Buffer.from(rgba.slice(y * w * 4, (y + 1) * w * 4)));
  return Buffer.concat([
    Buffer.from('89504e470d0a1a0a', 'hex'),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
