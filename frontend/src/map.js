import { $, reducedMotion } from './dom.js';
import { _, show } from './i18n.js';
import {
  easeInOutCubic,
  formatViewBox,
  interpolateBox,
  parseViewBox,
  START_VIEW,
  unionBox,
  zoomTarget,
} from './geometry.js';

const MAP_URL = 'assets/world.svg';

export function mapRoot() {
  return $('map-svg-container').querySelector('svg');
}

export function renderIPInfo(info) {
  const rec = info || {};
  show($('ip-info-address'), () => rec.query || _('N/A'));
  show($('ip-info-location'), () => _('{city}, {country}', { city: rec.city || _('Unknown'), country: rec.country || _('Unknown') }));
  return showCountry(rec);
}

// The one load of the map asset that every caller waits for; cleared when it fails, so the next
// call tries again.
let mapLoad = null;
// The latest showCountry call: the country it names is the one to show once the map is there.
let latestCall = 0;

async function fetchMap() {
  let markup;
  try {
    const response = await fetch(MAP_URL);
    if (!response.ok) return null;
    markup = await response.text();
  } catch {
    return null; // no map: no highlight, no zoom
  }
  const container = $('map-svg-container');
  // Our own asset, parsed as SVG so that nothing in it runs.
  const doc = new DOMParser().parseFromString(markup, 'image/svg+xml');
  const root = doc.documentElement;
  container.replaceChildren();
  if (!root || root.nodeName.toLowerCase() !== 'svg') return null;
  const svg = document.importNode(root, true);
  container.appendChild(svg);
  svg.setAttribute('viewBox', formatViewBox(START_VIEW));
  return svg;
}

function loadMap() {
  if (!mapLoad) {
    mapLoad = fetchMap().then((svg) => {
      if (!svg) mapLoad = null;
      return svg;
    });
  }
  return mapLoad;
}

export async function showCountry(info) {
  const call = ++latestCall;
  const existing = mapRoot();
  if (existing) {
    zoomToCountry(existing, info);
    return;
  }
  const svg = await loadMap();
  if (svg && call === latestCall) zoomToCountry(svg, info);
}

// Every element carrying the id; ids can repeat in the asset, so no getElementById.
function elementsWithId(root, id) {
  const found = [];
  for (const el of root.querySelectorAll('[id]')) {
    if (el.getAttribute('id') === id) found.push(el);
  }
  return found;
}

export function zoomToCountry(root, info) {
  for (const el of [...root.querySelectorAll('.country-active')]) el.classList.remove('country-active');
  if (!info || !info.countryCode) return;
  let pieces = elementsWithId(root, String(info.countryCode));
  if (pieces.length === 0) pieces = elementsWithId(root, 'US');
  if (pieces.length === 0) return;
  for (const el of pieces) el.classList.add('country-active');
  const target = measure(pieces);
  if (target) {
    animateViewBox(root, target, 2000);
    return;
  }
  // Right after sign-in the country is found while the map panel is still hidden behind the
  // sign-in panel; the panel shows in the same turn, so the shapes measure on the next frame.
  requestAnimationFrame(() => {
    if (!pieces.every((el) => el.classList.contains('country-active'))) return; // highlight moved on
    const later = measure(pieces);
    if (later) animateViewBox(root, later, 2000);
  });
}

function measure(pieces) {
  const boxes = [];
  for (const el of pieces) {
    try {
      boxes.push(el.getBBox());
    } catch {
      // not rendered: no box
    }
  }
  return zoomTarget(unionBox(boxes));
}

// With less motion asked for, the view jumps to its target at once. Of overlapping moves the one
// that would have ended last still wins, as it does when they glide (a disconnect's return to the
// start view does not undo the country zoom that outlasts it).
let jumpHeldUntil = 0;

export function animateViewBox(root, target, duration, done) {
  if (!root) return;
  if (reducedMotion()) {
    const now = performance.now();
    if (now + duration >= jumpHeldUntil) {
      jumpHeldUntil = now + duration;
      root.setAttribute('viewBox', formatViewBox(target));
    }
    if (done) done();
    return;
  }
  const from = parseViewBox(root.getAttribute('viewBox'));
  let start = null;
  const frame = (stamp) => {
    if (start === null) start = stamp;
    const p = duration > 0 ? Math.min((stamp - start) / duration, 1) : 1;
    root.setAttribute('viewBox', formatViewBox(interpolateBox(from, target, easeInOutCubic(p))));
    if (p < 1) requestAnimationFrame(frame);
    else if (done) done();
  };
  requestAnimationFrame(frame);
}
