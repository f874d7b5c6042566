// Texts in the user's language. English is the source language: a message a catalog lacks shows as
// written in the code. Catalogs come from locales/*.po, compiled in by the build. No DOM needed to
// import this file (node's tests do); the DOM helpers touch the document only when called.

// { tag: { name, dir, plural, messages: { msgid: text | [forms] } } }
const CATALOGS = typeof __VELKOR_CATALOGS__ === 'object' && __VELKOR_CATALOGS__ ? __VELKOR_CATALOGS__ : {};

export const SOURCE_LANGUAGE = 'en';
// Built in for test runs: never offered in the select, reachable through the saved choice or the system's.
export const PSEUDO_LANGUAGE = 'en-XA';

let current = SOURCE_LANGUAGE;
let catalog = null;
let pluralIndex = (n) => (n === 1 ? 0 : 1);
let numbers = null;
const listeners = new Set();

export function language() {
  return current;
}

// The shipped languages in the select's order: each by its own name.
export function languages(catalogs = CATALOGS) {
  return [{ tag: SOURCE_LANGUAGE, name: 'English', dir: 'ltr' }]
    .concat(Object.entries(catalogs).filter(([tag]) => tag !== PSEUDO_LANGUAGE).map(([tag, c]) => ({ tag, name: c.name, dir: c.dir })))
    .sort((a, b) => a.tag.localeCompare(b.tag));
}

export function direction(tag = current, catalogs = CATALOGS) {
  return (catalogs[tag] && catalogs[tag].dir) || 'ltr';
}

// "de_DE.UTF-8@euro" -> "de-DE"; "C" and "POSIX" name no language.
export function normaliseTag(raw) {
  if (typeof raw !== 'string') return '';
  const tag = raw.replace(/[.@].*$/, '').replace(/_/g, '-').trim();
  if (!tag || tag === 'C' || tag === 'POSIX' || !/^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/.test(tag)) return '';
  const [lang, ...rest] = tag.split('-');
  return [lang.toLowerCase(), ...rest.map((p) => (p.length === 2 ? p.toUpperCase() : p.length === 4 ? p[0].toUpperCase() + p.slice(1).toLowerCase() : p))].join('-');
}

// Chinese written in traditional characters is another written language than the simplified one.
const TRADITIONAL = /^zh-(Hant|TW|HK|MO)\b/;

// The best shipped language for the user's ordered wishes: the first wish that names a shipped
// language and region exactly, else by language alone; English when none does.
export function pickLanguage(wishes, available = languages().map((l) => l.tag).concat(Object.hasOwn(CATALOGS, PSEUDO_LANGUAGE) ? [PSEUDO_LANGUAGE] : [])) {
  for (const wish of wishes) {
    const tag = normaliseTag(wish);
    if (!tag) continue;
    const exact = available.find((a) => a.toLowerCase() === tag.toLowerCase());
    if (exact) return exact;
    if (TRADITIONAL.test(tag)) continue;
    const lang = tag.split('-')[0];
    const same = available.find((a) => a.split('-')[0] === lang);
    if (same) return same;
  }
  return SOURCE_LANGUAGE;
}

// A PO header's plural expression ("n%10==1 && n%100!=11 ? 0 : ...") as a function, without eval.
export function compilePlural(expr) {
  const tokens = String(expr).match(/\d+|n|&&|\|\||[=!<>]=|[<>?:()%!+*/-]/g) || [];
  let at = 0;
  const peek = () => tokens[at];
  const take = (t) => {
    if (tokens[at] !== t) throw new Error(`plural expression: expected ${t}`);
    at++;
  };
  const BINARY = [['||'], ['&&'], ['==', '!='], ['<', '>', '<=', '>='], ['+', '-'], ['*', '/', '%']];
  const OPS = {
    '||': (a, b) => +(a || b), '&&': (a, b) => +(a && b), '==': (a, b) => +(a === b), '!=': (a, b) => +(a !== b),
    '<': (a, b) => +(a < b), '>': (a, b) => +(a > b), '<=': (a, b) => +(a <= b), '>=': (a, b) => +(a >= b),
    '+': (a, b) => a + b, '-': (a, b) => a - b, '*': (a, b) => a * b, '/': (a, b) => Math.trunc(a / b), '%': (a, b) => a % b,
  };
  const primary = () => {
    const t = tokens[at++];
    if (t === '(') {
      const e = ternary();
      take(')');
      return e;
    }
    if (t === '!') {
      const e = primary();
      return (n) => +!e(n);
    }
    if (t === 'n') return (n) => n;
    if (/^\d+$/.test(t)) return () => Number(t);
    throw new Error('plural expression: unexpected ' + t);
  };
  const level = (i) => {
    if (i === BINARY.length) return primary();
    let left = level(i + 1);
    while (BINARY[i].includes(peek())) {
      const op = OPS[tokens[at++]];
      const l = left;
      const r = level(i + 1);
      left = (n) => op(l(n), r(n));
    }
    return left;
  };
  const ternary = () => {
    const cond = level(0);
    if (peek() !== '?') return cond;
    at++;
    const yes = ternary();
    take(':');
    const no = ternary();
    return (n) => (cond(n) ? yes(n) : no(n));
  };
  const fn = ternary();
  if (at !== tokens.length) throw new Error('plural expression: trailing ' + tokens[at]);
  return (n) => Number(fn(n));
}

// Right to left, each value (a name, a domain, an address) is isolated (FSI ... PDI), so that its
// own direction holds inside the sentence.
let isolate = false;

function fill(text, params) {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, key) => {
    if (!Object.hasOwn(params, key)) return whole;
    const v = params[key];
    const value = typeof v === 'number' ? formatNumber(v) : String(v);
    return isolate ? `\u2068${value}\u2069` : value;
  });
}

// The text of `msgid` in the current language; {name} placeholders filled from `params`.
export function _(msgid, params) {
  const found = catalog && catalog.messages[msgid];
  const text = typeof found === 'string' && found !== '' ? found : Array.isArray(found) && found[0] ? found[0] : msgid;
  return fill(text, params);
}

// Marks a text for the catalogs where it is stored or compared in English; translated where shown.
export const N_ = (msgid) => msgid;

// The form for the count `n` by the language's plural rule; {n} is the count, formatted.
export function ngettext(singular, plural, n, params = {}) {
  const forms = catalog && catalog.messages[singular];
  let text = n === 1 ? singular : plural;
  if (Array.isArray(forms)) {
    const form = forms[pluralIndex(n)];
    if (form) text = form;
  }
  return fill(text, { n, ...params });
}

export function formatNumber(value, options) {
  if (!options) return numbers.format(value);
  return new Intl.NumberFormat(current, options).format(value);
}

// A ping in milliseconds, with the language's digits and unit ("1234 ms" ungrouped, as it always read).
export function formatMillis(ms) {
  return formatNumber(ms, { style: 'unit', unit: 'millisecond', unitDisplay: 'short', maximumFractionDigits: 0, useGrouping: false });
}

export function onLanguageChange(fn) {
  listeners.add(fn);
}

function select(tag) {
  current = Object.hasOwn(CATALOGS, tag) ? tag : SOURCE_LANGUAGE;
  catalog = CATALOGS[current] || null;
  pluralIndex = catalog && catalog.plural ? compilePlural(catalog.plural) : (n) => (n === 1 ? 0 : 1);
  // The pseudo-language reads its numbers as English does.
  numbers = new Intl.NumberFormat(current === PSEUDO_LANGUAGE ? SOURCE_LANGUAGE : current);
  isolate = direction(current) === 'rtl';
}
select(SOURCE_LANGUAGE);

// ---- The page's texts: each shown text remembers how it was made, so that a new language redraws it.

// Records of live texts: { target, key, render, last }. `key` is 'data' (a text node) or an attribute.
const live = new Set();

function put(rec) {
  const value = rec.render();
  if (rec.key === 'data' || rec.key === 'textContent') rec.target[rec.key] = value;
  else rec.target.setAttribute(rec.key, value);
  rec.last = value;
}

function current_(rec) {
  if (rec.key === 'data' || rec.key === 'textContent') return rec.target[rec.key];
  return rec.target.getAttribute(rec.key);
}

// Shows render()'s text as el's text (or attribute `key`) and redraws it in each new language for as
// long as nobody else has written there.
export function show(el, render, key = 'textContent') {
  // Texts of rows and lines since dropped go now and then, not only at a change of language; one
  // still being built (never in the document yet) stays.
  const prune = live.size > 500;
  for (const rec of live) {
    if (prune && rec.target.isConnected) rec.seen = true;
    if ((rec.target === el && rec.key === key) || (prune && rec.seen && !rec.target.isConnected)) live.delete(rec);
  }
  const rec = { target: el, key, render, last: null };
  live.add(rec);
  put(rec);
}

// Where the page's own markup holds a translatable text (an attribute or a text node outside an
// element marked translate="no"): its English as the message. The extractor reads the same.
const TEXT_ATTRIBUTES = ['aria-label', 'alt', 'placeholder', 'title'];
export const collapse = (text) => text.replace(/\s+/g, ' ').trim();
// A text with a letter is a message, unless it is an address ("vless://...").
const hasLetter = (text) => /\p{L}/u.test(text) && !/^[a-z][a-z0-9+.-]*:\/\//i.test(text.trim());

export function translateMarkup(root) {
  const skip = (el) => el.closest('[translate="no"]') !== null;
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
  for (const node of nodes) {
    const text = node.data;
    if (!hasLetter(text) || skip(node.parentElement) || node.parentElement.closest('script, style')) continue;
    const lead = /^\s*/.exec(text)[0];
    const trail = /\s*$/.exec(text)[0];
    const msgid = collapse(text);
    show(node, () => lead + _(msgid) + trail, 'data');
  }
  for (const el of root.querySelectorAll(TEXT_ATTRIBUTES.map((a) => `[${a}]`).join(','))) {
    if (skip(el)) continue;
    for (const attr of TEXT_ATTRIBUTES) {
      const value = el.getAttribute(attr);
      if (value && hasLetter(value)) show(el, () => _(collapse(value)), attr);
    }
  }
}

// Switches the page to `tag`: the document's language and direction, every live text, then the
// screens' own redraws (lists built from data).
export function applyLanguage(tag) {
  select(tag);
  if (typeof document !== 'undefined') {
    document.documentElement.lang = current;
    document.documentElement.dir = direction(current);
  }
  for (const rec of [...live]) {
    const node = rec.target;
    if (!node.isConnected) {
      live.delete(rec);
      continue;
    }
    // Written since by other code: that text is no longer ours to redraw.
    if (current_(rec) !== rec.last) {
      live.delete(rec);
      continue;
    }
    put(rec);
  }
  for (const fn of listeners) fn(current);
}
