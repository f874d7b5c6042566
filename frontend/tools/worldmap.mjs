// World map asset from Natural Earth data: Robinson projection, planar simplification of the
// shared borders (each arc once, so neighbours stay joined), one path per country code.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { geoArea } from 'd3-geo';
import { geoProject, geoRobinson } from 'd3-geo-projection';
import { merge } from 'topojson-client';
import countries from 'i18n-iso-countries';

const require = createRequire(import.meta.url);

export const FRAME = { width: 2000, height: 857 };
const SCALE = 324.9;
const TRANSLATE = [986.3, 500.9];
export const TOLERANCE = 0.3;
// Resampling of long edges in map units (d3's adaptive resampling).
const PRECISION = 0.3;

// Features the data leaves without a numeric code.
const BY_NAME = { Kosovo: 'XK', 'N. Cyprus': 'CY', Somaliland: 'SO' };
// Not a country of its own in our map.
const SKIP_IDS = new Set(['010']); // Antarctica lies below the frame

function centroid(ring) {
  let x = 0;
  let y = 0;
  for (const [lon, lat] of ring) {
    x += lon;
    y += lat;
  }
  return [x / ring.length, y / ring.length];
}

// Overseas parts drawn under another country get their own codes, so that the country's box is its own.
const OVERSEAS = {
  FR: ([lon, lat]) => {
    if (lon < -40 && lat < 10) return 'GF';
    if (lon < -40) return lat > 15.7 ? 'GP' : 'MQ';
    if (lon > 40 && lat < -15) return 'RE';
    if (lon > 40) return 'YT';
    return 'FR';
  },
  NO: ([lon, lat]) => {
    if (lat < -40) return 'BV';
    if (lat > 70 && lon < 0) return 'SJ';
    if (lat > 74) return 'SJ';
    return 'NO';
  },
  NL: ([lon]) => (lon < -40 ? 'BQ' : 'NL'),
  // Christmas Island and the Cocos Islands share one feature.
  'Indian Ocean Ter.': ([lon]) => (lon > 100 ? 'CX' : 'CC'),
};

function decodeArcs(topology) {
  const [sx, sy] = topology.transform.scale;
  const [tx, ty] = topology.transform.translate;
  return topology.arcs.map((arc) => {
    let x = 0;
    let y = 0;
    return arc.map(([dx, dy]) => {
      x += dx;
      y += dy;
      return [x * sx + tx, y * sy + ty];
    });
  });
}

function distToSegment(p, a, b) {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const len2 = dx * dx + dy * dy;
  let t = len2 === 0 ? 0 : ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len2;
  t = Math.max(0, Math.min(1, t));
  const x = a[0] + t * dx - p[0];
  const y = a[1] + t * dy - p[1];
  return Math.sqrt(x * x + y * y);
}

function farthest(points, i, j) {
  let best = -1;
  let bestD = -1;
  for (let k = i + 1; k < j; k++) {
    const d = distToSegment(points[k], points[i], points[j]);
    if (d > bestD) {
      bestD = d;
      best = k;
    }
  }
  return [best, bestD];
}

function douglasPeucker(points, i, j, tol, keep) {
  if (j <= i + 1) return;
  const [k, d] = farthest(points, i, j);
  if (d > tol) {
    keep[k] = true;
    douglasPeucker(points, i, k, tol, keep);
    douglasPeucker(points, k, j, tol, keep);
  }
}

// Each arc keeps its end points and its farthest inner point (so that no small ring collapses to
// a line), then whatever Douglas-Peucker keeps at the tolerance.
export function simplifyArc(points, tol, original = points) {
  const n = points.length;
  if (n <= 3) return original;
  const keep = new Array(n).fill(false);
  keep[0] = true;
  keep[n - 1] = true;
  const closed = points[0][0] === points[n - 1][0] && points[0][1] === points[n - 1][1];
  let pivot;
  if (closed) {
    let bestD = -1;
    for (let k = 1; k < n - 1; k++) {
      const d = Math.hypot(points[k][0] - points[0][0], points[k][1] - points[0][1]);
      if (d > bestD) {
        bestD = d;
        pivot = k;
      }
    }
    keep[pivot] = true;
    // a closed ring needs one more point on each side to keep an area
    const [a] = farthest(points, 0, pivot);
    const [b] = farthest(points, pivot, n - 1);
    if (a > 0) keep[a] = true;
    if (b > 0) keep[b] = true;
    douglasPeucker(points, 0, pivot, tol, keep);
    douglasPeucker(points, pivot, n - 1, tol, keep);
  } else {
    [pivot] = farthest(points, 0, n - 1);
    keep[pivot] = true;
    douglasPeucker(points, 0, pivot, tol, keep);
    douglasPeucker(points, pivot, n - 1, tol, keep);
  }
  return original.filter((_, k) => keep[k]);
}

function codeFor(geometry) {
  if (geometry.id) return countries.numericToAlpha2(geometry.id) || null;
  const name = geometry.properties && geometry.properties.name;
  return BY_NAME[name] || null;
}

// Splits a topology geometry into [code, polygon geometry] pieces.
function pieces(geometry, rings) {
  const polygons = geometry.type === 'Polygon' ? [geometry.arcs] : geometry.type === 'MultiPolygon' ? geometry.arcs : [];
  const name = geometry.properties && geometry.properties.name;
  const code = codeFor(geometry);
  const splitter = OVERSEAS[code] || OVERSEAS[name];
  return polygons.map((polygon) => {
    let pieceCode = code;
    if (splitter) pieceCode = splitter(centroid(rings(polygon[0])));
    return [pieceCode, { type: 'Polygon', arcs: polygon }];
  });
}

function ringArea(ring) {
  let a = 0;
  for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
    a += (ring[j][0] - ring[i][0]) * (ring[j][1] + ring[i][1]);
  }
  return a / 2;
}

// Relative path in tenths of a unit; rings that round away to nothing are dropped.
function pathData(polygons) {
  const parts = [];
  let cx = 0;
  let cy = 0;
  for (const polygon of polygons) {
    for (const ring of polygon) {
      const pts = [];
      for (const [x, y] of ring) {
        const q = [Math.round(x * 10), Math.round(y * 10)];
        const last = pts[pts.length - 1];
        if (!last || last[0] !== q[0] || last[1] !== q[1]) pts.push(q);
      }
      if (pts.length > 1 && pts[0][0] === pts[pts.length - 1][0] && pts[0][1] === pts[pts.length - 1][1]) pts.pop();
      if (pts.length < 3 || Math.abs(ringArea(pts)) < 1) continue;
      let d = `M${fmt(pts[0][0] - cx)} ${fmt(pts[0][1] - cy)}`;
      if (parts.length === 0) d = `M${fmt(pts[0][0])} ${fmt(pts[0][1])}`;
      else d = `m${fmt(pts[0][0] - cx)} ${fmt(pts[0][1] - cy)}`;
      let px = pts[0][0];
      let py = pts[0][1];
      const steps = [];
      for (let i = 1; i < pts.length; i++) {
        steps.push(`${fmt(pts[i][0] - px)} ${fmt(pts[i][1] - py)}`);
        px = pts[i][0];
        py = pts[i][1];
      }
      d += 'l' + steps.join(' ').replace(/ -/g, '-') + 'z';
      parts.push(d);
      // after z the current point is the ring's start
      cx = pts[0][0];
      cy = pts[0][1];
    }
  }
  return parts.join('');
}

function fmt(tenths) {
  return String(tenths / 10);
}

export function mapProjection() {
  return geoRobinson().scale(SCALE).translate(TRANSLATE).precision(PRECISION);
}

// Polygons in degrees (d3's winding: clockwise outer rings) to polygons in map units, cut at the
// antimeridian. A ring that simplification turned inside out would stand for the rest of the
// globe and paint the whole frame; such polygons are turned back.
export function projectPolygons(polygons, projection = mapProjection()) {
  const fixed = polygons.map((rings) => {
    const polygon = { type: 'Polygon', coordinates: rings };
    return geoArea(polygon) > 2 * Math.PI ? rings.map((ring) => ring.slice().reverse()) : rings;
  });
  const projected = geoProject({ type: 'MultiPolygon', coordinates: fixed }, projection);
  if (!projected) return [];
  return projected.type === 'Polygon' ? [projected.coordinates] : projected.coordinates;
}

export function buildWorldSvg({ tolerance = TOLERANCE } = {}) {
  const topology = JSON.parse(fs.readFileSync(require.resolve('world-atlas/countries-50m.json'), 'utf8'));
  const projection = mapProjection();
  // Vertices are chosen in map units; the arcs stay in degrees so that the projection can cut
  // them at the antimeridian.
  const arcs = decodeArcs(topology).map((arc) => simplifyArc(arc.map(projection), tolerance, arc));
  const simplified = { type: 'Topology', arcs, objects: {} };
  const arcPoints = (index) => (index >= 0 ? arcs[index] : arcs[~index].slice().reverse());
  const ringPoints = (ring) => ring.flatMap((index, i) => (i === 0 ? arcPoints(index) : arcPoints(index).slice(1)));

  const groups = new Map();
  const unnamed = [];
  for (const geometry of topology.objects.countries.geometries) {
    if (SKIP_IDS.has(geometry.id)) continue;
    for (const [code, polygon] of pieces(geometry, ringPoints)) {
      if (!code) {
        unnamed.push({ sources: new Set([geometry]), polygons: [polygon] });
        continue;
      }
      if (!groups.has(code)) groups.set(code, { sources: new Set(), polygons: [] });
      groups.get(code).sources.add(geometry);
      groups.get(code).polygons.push(polygon);
    }
  }

  const toLonLat = (group) => {
    // Two features under one code (a country and a part the data draws apart) lose their common border.
    if (group.sources.size > 1) return merge(simplified, group.polygons).coordinates;
    return group.polygons.map((polygon) => polygon.arcs.map(ringPoints));
  };
  const project = (polygons) => projectPolygons(polygons, projection);

  const paths = [];
  for (const code of [...groups.keys()].sort()) {
    const d = pathData(project(toLonLat(groups.get(code))));
    if (d) paths.push(`<path id="${code}" d="${d}"/>`);
  }
  for (const group of unnamed) {
    const d = pathData(project(toLonLat(group)));
    if (d) paths.push(`<path d="${d}"/>`);
  }
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${FRAME.width}" height="${FRAME.height}" ` +
    `viewBox="0 0 ${FRAME.width} ${FRAME.height}" fill-rule="evenodd" stroke-width="0.2" stroke-linecap="round" stroke-linejoin="round">` +
    paths.join('') +
    '</svg>\n'
  );
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const out = process.argv[2] || 'world.svg';
  const text = buildWorldSvg();
  fs.writeFileSync(out, text);
  console.log(`${out}: ${text.length} bytes`);
}
