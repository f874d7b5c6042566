// npm run build: the page, its assets and the tray/window icons, all from source.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import * as esbuild from 'esbuild';
import { writePageIcons, writeTrayIcons } from './icons.mjs';
import { buildWorldSvg } from './worldmap.mjs';
import { compileCatalogs } from './locales.mjs';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const dist = path.join(root, 'dist');
const assets = path.join(dist, 'assets');
const siteUrl = process.env.VELKOR_SITE_URL || 'https://velkor.example';

const FONT_WEIGHTS = [400, 500, 600, 700];
// Cyrillic for Russian and Ukrainian; Arabic script and Chinese come from the system's fonts (Plex Mono has neither).
const FONT_SUBSETS = ['latin', 'latin-ext', 'cyrillic', 'cyrillic-ext'];

// The font comes with the page: nothing is fetched from a third party before the tunnel is up.
function fontFaces() {
  const pkg = path.dirname(require.resolve('@fontsource/ibm-plex-mono/package.json'));
  fs.mkdirSync(path.join(assets, 'fonts'), { recursive: true });
  const rules = [];
  for (const weight of FONT_WEIGHTS) {
    const css = fs.readFileSync(path.join(pkg, `${weight}.css`), 'utf8');
    for (const block of css.split('/* ').slice(1)) {
      const name = block.slice(0, block.indexOf(' */'));
      const subset = name.replace(/^ibm-plex-mono-/, '').replace(new RegExp(`-${weight}-normal$`), '');
      if (!FONT_SUBSETS.includes(subset)) continue;
      const file = `${name}.woff2`;
      fs.copyFileSync(path.join(pkg, 'files', file), path.join(assets, 'fonts', file));
      const range = /unicode-range:([^;]+);/.exec(block);
      rules.push(
        `@font-face{font-family:'IBM Plex Mono';font-style:normal;font-display:swap;font-weight:${weight};` +
          `src:url(fonts/${file}) format('woff2');${range ? `unicode-range:${range[1].trim()};` : ''}}`,
      );
    }
  }
  fs.copyFileSync(path.join(pkg, 'LICENSE'), path.join(assets, 'fonts', 'LICENSE'));
  return rules.join('\n');
}

async function main() {
  fs.rmSync(dist, { recursive: true, force: true });
  fs.mkdirSync(assets, { recursive: true });

  // One compilation of locales/*.po for both: the page's bundle and the back end's copy.
  const catalogs = compileCatalogs();
  fs.writeFileSync(path.join(assets, 'messages.json'), JSON.stringify(catalogs));

  await esbuild.build({
    entryPoints: [path.join(root, 'src/main.js')],
    outfile: path.join(assets, 'app.js'),
    bundle: true,
    format: 'esm',
    target: ['chrome100', 'safari15'],
    minify: true,
    sourcemap: false,
    legalComments: 'none',
    define: { __VELKOR_SITE_URL__: JSON.stringify(siteUrl), __VELKOR_CATALOGS__: JSON.stringify(catalogs) },
    logLevel: 'warning',
  });

  const css = await esbuild.transform(fontFaces() + '\n' + fs.readFileSync(path.join(root, 'src/styles.css'), 'utf8'), {
    loader: 'css',
    minify: true,
    target: ['chrome100', 'safari15'],
  });
  fs.writeFileSync(path.join(assets, 'app.css'), css.code);

  fs.copyFileSync(path.join(root, 'index.html'), path.join(dist, 'index.html'));
  writePageIcons(path.join(assets, 'icons'));
  fs.writeFileSync(path.join(assets, 'world.svg'), buildWorldSvg());
  writeTrayIcons(path.join(root, '..', 'resources', 'icons'));

  let total = 0;
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(p);
      else total += fs.statSync(p).size;
    }
  };
  walk(dist);
  console.log(`frontend/dist: ${total} bytes (site ${siteUrl})`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
