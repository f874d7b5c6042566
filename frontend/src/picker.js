// The location picker's rules: search, the groups and their order, favourites and recent
// locations. No DOM here: node's tests import this file.
import { FASTEST_SERVER } from './names.js';
import { N_ } from './i18n.js';
import { sortByRank } from './ranking.js';

export const RECENT_MAX = 3;

export const GROUPS = Object.freeze({
  recent: { heading: N_('[RECENT]'), label: N_('Recent') },
  favourites: { heading: N_('[FAVOURITES]'), label: N_('Favourites') },
  all: { heading: N_('[ALL LOCATIONS]'), label: N_('All locations') },
});

// Letters that Unicode does not decompose into a base letter and an accent.
const OWN_LETTERS = { ß: 'ss', ø: 'o', æ: 'ae', œ: 'oe', ł: 'l', đ: 'd', ð: 'd', þ: 'th', ı: 'i', ħ: 'h' };

// The form of a text that search compares: no accents, lower case in the page's language.
export function foldText(text, lang) {
  return String(text)
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .toLocaleLowerCase(lang || undefined)
    .replace(/[ßøæœłđðþıħ]/g, (c) => OWN_LETTERS[c]);
}

// A stored list of names as the page uses it: texts only, each once, in their order.
export function cleanNames(value) {
  if (!Array.isArray(value)) return [];
  const seen = new Set();
  for (const v of value) if (typeof v === 'string' && v !== '' && v !== FASTEST_SERVER) seen.add(v);
  return [...seen];
}

// The recent list after connecting to `name`: it goes first, the oldest falls off.
export function withRecent(list, name) {
  return [name, ...cleanNames(list).filter((n) => n !== name)].slice(0, RECENT_MAX);
}

export function toggledFavourite(list, name) {
  const names = cleanNames(list);
  return names.includes(name) ? names.filter((n) => n !== name) : [...names, name];
}

// The ranked results with their folded names, worked out once per probe result and reused for
// every keystroke.
export function prepareResults(results, compareNames, lang) {
  const list = Array.isArray(results) ? results.filter((r) => r && typeof r === 'object') : [];
  return sortByRank(list, compareNames).map(({ result, rank }) => {
    const name = String(result.name ?? '');
    return { name, rank, rttMillis: result.rttMillis, folded: foldText(name, lang) };
  });
}

// The rows of the list, top down: "Fastest server", then the recent locations (most recent
// first), the favourites and all the others, each group under its heading and only when it has
// a row; every location once, in the first group it belongs to. With a query, only the locations
// whose name holds it are left ("Fastest server" stays), and a row says when none is.
export function buildRows(prepared, { query = '', favourites = [], recent = [], lang } = {}) {
  const needle = foldText(query.trim(), lang);
  const matches = needle ? prepared.filter((p) => p.folded.includes(needle)) : prepared;
  const byName = new Map();
  for (const p of matches) if (!byName.has(p.name)) byName.set(p.name, p);
  const listed = new Set();
  const recentRows = [];
  for (const name of cleanNames(recent)) {
    const p = byName.get(name);
    if (!p || listed.has(name)) continue;
    listed.add(name);
    recentRows.push(p);
  }
  const favouriteNames = new Set(cleanNames(favourites));
  const favouriteRows = [];
  for (const p of matches) {
    if (!favouriteNames.has(p.name) || listed.has(p.name)) continue;
    listed.add(p.name);
    favouriteRows.push(p);
  }
  const otherRows = matches.filter((p) => !listed.has(p.name));

  const rows = [{ type: 'option', group: 'fastest', name: FASTEST_SERVER }];
  const add = (group, items) => {
    if (items.length === 0) return;
    rows.push({ type: 'heading', group });
    for (const p of items) rows.push({ type: 'option', group, name: p.name, rank: p.rank, rttMillis: p.rttMillis });
  };
  add('recent', recentRows);
  add('favourites', favouriteRows);
  add('all', otherRows);
  if (needle && matches.length === 0) rows.push({ type: 'empty' });
  return { rows, found: matches.length };
}
