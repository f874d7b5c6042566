// The message catalogs: extraction into locales/velkor.pot and compilation of locales/*.po into the
// object the page and the back end embed.
//   node tools/locales.mjs extract   rewrites the template from the sources (xgettext)
//   node tools/locales.mjs update    extract, then merges the template into every catalog (msgmerge)
//   node tools/locales.mjs nsis      prints the installer's texts in every catalog's language
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import gettextParser from 'gettext-parser';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const repo = path.resolve(frontend, '..');
export const localesDir = path.join(repo, 'locales');
export const templatePath = path.join(localesDir, 'velkor.pot');

const RTL = new Set(['ar', 'fa', 'he', 'ur']);
export const PSEUDO_TAG = 'en-XA';
const TEXT_ATTRIBUTES = ['aria-label', 'alt', 'placeholder', 'title'];
const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr']);
const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

const decode = (s) => s.replace(/&(#x[0-9a-f]+|#\d+|\w+);/gi, (whole, e) => {
  if (e[0] === '#') return String.fromCodePoint(e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : Number(e.slice(1)));
  return ENTITIES[e.toLowerCase()] ?? whole;
});
const collapse = (text) => text.replace(/\s+/g, ' ').trim();
const hasLetter = (text) => /\p{L}/u.test(text) && !/^[a-z][a-z0-9+.-]*:\/\//i.test(text.trim());

// The markup's translatable texts with their line numbers, read the way the page's translateMarkup
// reads the document: text nodes and text attributes outside translate="no", in head and body
// alike except the title (the product name).
export function markupMessages(html) {
  const out = [];
  const stack = [];
  const lineAt = (index) => html.slice(0, index).split('\n').length;
  const re = /<!--[\s\S]*?-->|<!DOCTYPE[^>]*>|<(\/?)([a-zA-Z][a-zA-Z0-9-]*)((?:[^>"']|"[^"]*"|'[^']*')*)>|([^<]+)/g;
  const inBody = () => stack.some((s) => s.tag === 'body');
  const blocked = () => stack.some((s) => s.no || s.tag === 'script' || s.tag === 'style' || s.tag === 'title');
  for (let m = re.exec(html); m; m = re.exec(html)) {
    const [, closing, tagName, attrs, text] = m;
    if (text !== undefined) {
      const msg = collapse(decode(text));
      if (inBody() && !blocked() && hasLetter(msg)) out.push({ msgid: msg, line: lineAt(m.index) });
      continue;
    }
    if (!tagName) continue;
    const tag = tagName.toLowerCase();
    if (closing) {
      const at = stack.map((s) => s.tag).lastIndexOf(tag);
      if (at >= 0) stack.length = at;
      continue;
    }
    const attr = {};
    for (const a of attrs.matchAll(/([a-zA-Z-:]+)(?:\s*=\s*("([^"]*)"|'([^']*)'|[^\s>]+))?/g)) {
      attr[a[1].toLowerCase()] = decode(a[3] ?? a[4] ?? a[2] ?? '');
    }
    const entry = { tag, no: attr.translate === 'no' };
    if (inBody() && !blocked() && !entry.no) {
      for (const name of TEXT_ATTRIBUTES) {
        if (attr[name] && hasLetter(attr[name])) out.push({ msgid: collapse(attr[name]), line: lineAt(m.index) });
      }
    }
    if (!VOID.has(tag) && !attrs.trim().endsWith('/')) stack.push(entry);
  }
  return out;
}

function sourceFiles(dir, exts) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sourceFiles(p, exts));
    else if (exts.some((e) => entry.name.endsWith(e))) out.push(p);
  }
  return out.sort();
}

const COMMON_ARGS = ['--from-code=UTF-8', '--add-comments=TRANSLATORS:', '--sort-output', '--add-location=file',
  '--package-name=Velkor VPN', '--no-wrap'];

// xgettext's warnings, less the one about a bug address we do not give.
function xgettext(args, cwd) {
  const run = spawnSync('xgettext', args, { cwd, encoding: 'utf8' });
  const notes = run.stderr.replace(/xgettext: warning: The option --msgid-bugs-address[\s\S]*?command line option\.\n/g, '');
  if (notes.trim()) process.stderr.write(notes);
  if (run.status !== 0) throw new Error(`xgettext failed (${run.status})`);
}

// The template's text, from xgettext over the page's scripts and markup and the back end's sources.
export function extractTemplate() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velkor-locales-'));
  try {
    // The markup's texts as calls xgettext's JavaScript parser reads, each on its markup line.
    const html = fs.readFileSync(path.join(frontend, 'index.html'), 'utf8');
    const lines = html.split('\n').map(() => '');
    for (const { msgid, line } of markupMessages(html)) lines[line - 1] += `_(${JSON.stringify(msgid)});`;
    const markupJs = path.join(work, 'frontend', 'index.html');
    fs.mkdirSync(path.dirname(markupJs), { recursive: true });
    fs.writeFileSync(markupJs, lines.join('\n'));
    const out = path.join(work, 'velkor.pot');
    const rel = (files) => files.map((f) => path.relative(repo, f));
    xgettext([...COMMON_ARGS, '--language=JavaScript', '--keyword=_', '--keyword=N_', '--keyword=ngettext:1,2',
      '-o', out, ...rel(sourceFiles(path.join(frontend, 'src'), ['.js']))], repo);
    xgettext([...COMMON_ARGS, '--language=JavaScript', '--keyword=_', '-j', '-o', out, 'frontend/index.html'], work);
    // Members tr("..."), translate(messages, "...") and the mark N_("...").
    xgettext([...COMMON_ARGS, '--language=C++', '--keyword=tr', '--keyword=translate:2', '--keyword=N_', '-j', '-o', out,
      ...rel(sourceFiles(path.join(repo, 'src'), ['.cpp', '.h']))], repo);
    // The installer's own texts, each on its line, as the markup's.
    const nsis = fs.readFileSync(path.join(repo, NSIS_MESSAGES), 'utf8').split('\n')
      .map((line) => { const m = NSIS_LINE.exec(line); return m ? `_(${JSON.stringify(nsisText(m[2]))});` : ''; });
    const nsisJs = path.join(work, NSIS_MESSAGES);
    fs.mkdirSync(path.dirname(nsisJs), { recursive: true });
    fs.writeFileSync(nsisJs, nsis.join('\n'));
    xgettext([...COMMON_ARGS, '--language=JavaScript', '--keyword=_', '-j', '-o', out, NSIS_MESSAGES], work);
    // The desktop entry (Name, GenericName, Comment, Keywords) and the metainfo (by gettext's rules
    // for it), translated at package time by msgfmt --desktop and --xml.
    xgettext([...COMMON_ARGS, '-j', '-o', out, 'packaging/velkor-vpn.desktop', 'packaging/example.velkor.vpn.metainfo.xml'], repo);
    // The creation date would change the file on every run.
    return fs.readFileSync(out, 'utf8')
      .replace(/^"POT-Creation-Date: .*\\n"\n/m, '')
      .replace('"Content-Type: text/plain; charset=CHARSET\\n"', '"Content-Type: text/plain; charset=UTF-8\\n"');
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// The installer's English texts: `LangString NAME ${LANG_ENGLISH} "text"`, one a line.
const NSIS_MESSAGES = 'packaging/windows/messages.nsh';
const NSIS_LINE = /^LangString (\w+) \$\{LANG_ENGLISH\} "((?:[^"$]|\$\{?\w+\}?)*)"\s*$/;
const nsisText = (quoted) => quoted;
// Each catalog's NSIS language.
const NSIS_LANGUAGES = { ar: 'ARABIC', de: 'GERMAN', es: 'SPANISH', fa: 'FARSI', fr: 'FRENCH', 'pt-BR': 'PORTUGUESEBR', ru: 'RUSSIAN',
  tr: 'TURKISH', uk: 'UKRAINIAN', 'zh-CN': 'SIMPCHINESE' };

// The installer's texts in every catalog's language, as NSIS LangStrings; a catalog NSIS has no
// language for, or a text it lacks, fails (the installer would show English unannounced).
export function nsisTranslations() {
  const lines = ['; Made by frontend/tools/locales.mjs nsis from locales/*.po: not to be edited.'];
  const english = fs.readFileSync(path.join(repo, NSIS_MESSAGES), 'utf8').split('\n').map((l) => NSIS_LINE.exec(l)).filter(Boolean);
  for (const file of catalogFiles()) {
    const tag = tagOf(file);
    const lang = NSIS_LANGUAGES[tag];
    if (!lang) throw new Error(`${tag}: no NSIS language`);
    const messages = messagesOf(readPo(file));
    for (const [, name, text] of english) {
      const m = messages.get(text);
      if (!m || m.fuzzy || !m.text[0]) throw new Error(`${tag}: the installer's "${text}" is not translated`);
      if (/["\r\n]|\$\\/.test(m.text[0])) throw new Error(`${tag}: "${m.text[0]}" holds a character NSIS would need escaped`);
      lines.push(`LangString ${name} \${LANG_${lang}} "${m.text[0]}"`);
    }
  }
  return lines.join('\n') + '\n';
}

// The messages of a parsed catalog or template: msgid -> { plural, text: [forms], flags, comments }.
export function messagesOf(parsed) {
  const out = new Map();
  for (const [ctx, entries] of Object.entries(parsed.translations)) {
    for (const [id, entry] of Object.entries(entries)) {
      if (id === '' || ctx !== '') continue;
      const flags = (entry.comments && entry.comments.flag) || '';
      out.set(id, { plural: entry.msgid_plural || null, text: entry.msgstr, fuzzy: /\bfuzzy\b/.test(flags) });
    }
  }
  return out;
}

export const readPo = (file) => gettextParser.po.parse(fs.readFileSync(file));

export function catalogFiles() {
  return fs.readdirSync(localesDir).filter((f) => f.endsWith('.po')).sort().map((f) => path.join(localesDir, f));
}

// "pt_BR.po" -> "pt-BR"
export const tagOf = (file) => path.basename(file, '.po').replace('_', '-');

// Accented, about 40 % longer and in brackets, with {placeholders} and markup kept as they are: what
// a text left untranslated, cut short or overflowing looks like at a glance.
const ACCENTS = { a: 'á', b: 'ƀ', c: 'ç', d: 'ď', e: 'é', f: 'ƒ', g: 'ĝ', h: 'ĥ', i: 'í', j: 'ĵ', k: 'ķ', l: 'ĺ', n: 'ñ', o: 'ö', r: 'ŕ', s: 'š', t: 'ţ', u: 'ü', w: 'ŵ', y: 'ý', z: 'ž',
  A: 'Á', C: 'Ç', D: 'Ď', E: 'É', G: 'Ĝ', I: 'Í', L: 'Ĺ', N: 'Ñ', O: 'Ö', R: 'Ŕ', S: 'Š', T: 'Ţ', U: 'Ü', Y: 'Ý', Z: 'Ž' };
const FILLER = 'ŀöŕéɱ íƥšüɱ ďöĺöŕ šíţ áɱéţ çöñšéçţéţüŕ ';
export function pseudo(text) {
  const parts = text.split(/(\{\w+\}|<[^>]*>)/);
  const body = parts.map((p, i) => (i % 2 ? p : p.replace(/[A-Za-z]/g, (c) => ACCENTS[c] || c))).join('');
  const letters = text.replace(/\{\w+\}|<[^>]*>/g, '').length;
  const extra = Math.ceil(letters * 0.4);
  let pad = '';
  while (pad.length < extra) pad += FILLER;
  return `[${body} ${pad.slice(0, extra).trim()}]`;
}

// Every catalog's translated, non-fuzzy messages; plural messages as their list of forms.
export function compileCatalogs({ withPseudo = true } = {}) {
  const catalogs = {};
  for (const file of catalogFiles()) {
    const parsed = readPo(file);
    const tag = tagOf(file);
    const headers = parsed.headers;
    const plural = /plural\s*=\s*([^;]+)/.exec(headers['Plural-Forms'] || '');
    const messages = {};
    for (const [id, m] of messagesOf(parsed)) {
      if (m.fuzzy || !m.text.some((t) => t)) continue;
      messages[id] = m.plural ? m.text : m.text[0];
    }
    catalogs[tag] = {
      name: headers['X-Language-Name'] || tag,
      dir: RTL.has(tag.split('-')[0]) ? 'rtl' : 'ltr',
      plural: plural ? plural[1].trim() : 'n != 1',
      messages,
    };
  }
  if (withPseudo) {
    const messages = {};
    for (const [id, m] of messagesOf(gettextParser.po.parse(fs.readFileSync(templatePath)))) {
      messages[id] = m.plural ? [pseudo(id), pseudo(m.plural)] : pseudo(id);
    }
    catalogs[PSEUDO_TAG] = { name: 'Pseudo', dir: 'ltr', plural: 'n != 1', messages };
  }
  return catalogs;
}

function main(command) {
  if (command === 'extract' || command === 'update') {
    fs.mkdirSync(localesDir, { recursive: true });
    fs.writeFileSync(templatePath, extractTemplate());
    console.log(`${path.relative(repo, templatePath)}: ${messagesOf(readPo(templatePath)).size} messages`);
  }
  if (command === 'update') {
    for (const file of catalogFiles()) {
      execFileSync('msgmerge', ['--quiet', '--update', '--backup=none', '--no-fuzzy-matching', '--no-wrap', '--sort-output', file, templatePath]);
    }
  }
  if (command === 'nsis') process.stdout.write(nsisTranslations());
  if (!['extract', 'update', 'nsis'].includes(command)) {
    console.error('usage: node tools/locales.mjs extract|update|nsis');
    process.exit(2);
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main(process.argv[2]);
