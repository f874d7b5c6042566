// Our own drawings: the page's eight icons and the tray/window icon set.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildIco } from './ico.mjs';

const WHITE = '#ffffff';
const AMBER = '#e5b305';
const GREEN = '#7dff7d';
const ORANGE = '#ff8600';
const RED = '#ff0000';

function svg(size, body) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}">${body}</svg>`;
}

function gearPath(cx, cy, outer, inner, teeth) {
  const pts = [];
  const step = (Math.PI * 2) / teeth;
  for (let i = 0; i < teeth; i++) {
    const a = i * step - Math.PI / 2;
    // each tooth: flat top over 40 % of the step, flanks sloping to the root circle
    const seq = [
      [inner, a - step * 0.32],
      [outer, a - step * 0.18],
      [outer, a + step * 0.18],
      [inner, a + step * 0.32],
    ];
    for (const [r, t] of seq) pts.push([cx + r * Math.cos(t), cy + r * Math.sin(t)]);
  }
  return 'M' + pts.map(([x, y]) => `${x.toFixed(2)} ${y.toFixed(2)}`).join(' L') + ' Z';
}

const GEAR = gearPath(256, 256, 214, 168, 8);
const HOLE = 'M 326 256 A 70 70 0 1 0 186 256 A 70 70 0 1 0 326 256 Z';

function bars(count, colour) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const h = 110 + i * 100;
    const x = 56 + i * 108;
    out.push(`<rect x="${x}" y="${456 - h}" width="76" height="${h}" rx="10" fill="${colour}"/>`);
  }
  return out.join('');
}

export const PAGE_ICONS = {
  down: svg(512, `<g fill="none" stroke="${WHITE}" stroke-width="28" stroke-linecap="round" stroke-linejoin="round">
    <circle cx="256" cy="256" r="214"/><polyline points="170,214 256,300 342,214"/></g>`),
  settings: svg(512, `<g fill="none" stroke="${WHITE}" stroke-width="26" stroke-linejoin="round">
    <path d="${GEAR}"/><path d="${HOLE}"/></g>`),
  'settings-notify': svg(512, `<defs><clipPath id="q"><rect x="256" y="256" width="256" height="256"/></clipPath></defs>
    <path d="${GEAR} ${HOLE}" fill="${AMBER}" fill-rule="evenodd" clip-path="url(#q)"/>
    <g fill="none" stroke="${WHITE}" stroke-width="26" stroke-linejoin="round"><path d="${GEAR}"/><path d="${HOLE}"/></g>`),
  bin: svg(512, `<g fill="none" stroke="${WHITE}" stroke-width="28" stroke-linecap="round" stroke-linejoin="round">
    <line x1="86" y1="128" x2="426" y2="128"/><path d="M200 128 V86 H312 V128"/>
    <path d="M126 128 L154 454 H358 L386 128"/>
    <line x1="214" y1="194" x2="220" y2="390"/><line x1="298" y1="194" x2="292" y2="390"/></g>`),
  lightning: svg(512, `<polygon points="300,32 110,288 238,288 196,480 404,208 272,208" fill="${GREEN}" stroke="${GREEN}" stroke-width="8" stroke-linejoin="round"/>`),
  signal_good: svg(512, bars(4, GREEN)),
  signal_medium: svg(512, bars(3, ORANGE)),
  signal_bad: svg(512, bars(2, RED)),
};

// A small stroke font in a 5 x 8 cell: the letters of the product word and its brackets.
const GLYPHS = {
  '[': 'M3.4 0 H1 V8 H3.4',
  ']': 'M1.6 0 H4 V8 H1.6',
  V: 'M0.4 0 L2.5 8 L4.6 0',
  E: 'M4.5 0 H0.5 V8 H4.5 M0.5 4 H3.6',
  L: 'M0.5 0 V8 H4.5',
  K: 'M0.5 0 V8 M4.5 0 L0.5 5 M1.9 3.3 L4.5 8',
  O: 'M2.5 0 C-0.3 0 0.5 0 0.5 2 V6 C0.5 8 -0.3 8 2.5 8 C5.3 8 4.5 8 4.5 6 V2 C4.5 0 5.3 0 2.5 0 Z',
  R: 'M0.5 8 V0 H3 C4.3 0 4.5 0.8 4.5 2.1 C4.5 3.4 4.3 4.2 3 4.2 H0.5 M2.6 4.2 L4.5 8',
};

export function trayIconSvg(size, text = '[VELKOR]') {
  const advance = 6;
  const widthUnits = text.length * advance - 1;
  const scale = (size * 0.86) / widthUnits;
  const strokePx = Math.max(size * 0.02, 1);
  const x0 = (size - widthUnits * scale) / 2;
  const y0 = (size - 8 * scale) / 2;
  const paths = [...text].map((ch, i) => `<path transform="translate(${i * advance} 0)" d="${GLYPHS[ch]}"/>`).join('');
  return svg(size, `<rect width="${size}" height="${size}" fill="#000000"/>
    <g transform="translate(${x0.toFixed(3)} ${y0.toFixed(3)}) scale(${scale.toFixed(5)})" fill="none" stroke="${WHITE}"
       stroke-width="${(strokePx / scale).toFixed(4)}" stroke-linecap="square" stroke-linejoin="miter" stroke-miterlimit="1.5">${paths}</g>`);
}

export function renderSvg(svgText, size) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velkor-icon-'));
  try {
    const file = path.join(dir, 'in.svg');
    fs.writeFileSync(file, svgText);
    return execFileSync('rsvg-convert', ['-w', String(size), '-h', String(size), '-f', 'png', file], {
      maxBuffer: 64 * 1024 * 1024,
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

export const TRAY_SIZES = [16, 24, 32, 48, 64, 72, 96, 128, 256];

export function writePageIcons(outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  for (const [name, text] of Object.entries(PAGE_ICONS)) {
    fs.writeFileSync(path.join(outDir, `${name}.png`), renderSvg(text, 512));
  }
}

// Writes velkor-<size>.png and velkor.ico; files already equal are left untouched.
export function writeTrayIcons(outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  const images = TRAY_SIZES.map((size) => ({ size, png: renderSvg(trayIconSvg(size), size), asPng: size >= 256 }));
  const writeIfChanged = (file, data) => {
    if (fs.existsSync(file) && fs.readFileSync(file).equals(data)) return;
    fs.writeFileSync(file, data);
  };
  for (const img of images) writeIfChanged(path.join(outDir, `velkor-${img.size}.png`), img.png);
  writeIfChanged(path.join(outDir, 'velkor.ico'), buildIco(images));
}
