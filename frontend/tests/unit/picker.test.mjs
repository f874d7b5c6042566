import test from 'node:test';
import assert from 'node:assert/strict';
import { buildRows, cleanNames, foldText, prepareResults, toggledFavourite, withRecent } from '../../src/picker.js';
import { stateFromStoredText } from '../../src/domains.js';

test('foldText: accents, letters without a decomposition, and the language of the page', () => {
  const cases = [
    ['Zürich', 'en', 'zurich'],
    ['São Paulo', 'en', 'sao paulo'],
    ['Łódź', 'en', 'lodz'],
    ['Tromsø', 'en', 'tromso'],
    ['Straße', 'de', 'strasse'],
    ['Hồ Chí Minh City', 'en', 'ho chi minh city'],
    // Turkish lower case: dotted capital I is i, dotless ı folds to i as well.
    ['İstanbul', 'tr', 'istanbul'],
    ['DİYARBAKIR', 'tr', 'diyarbakir'],
  ];
  for (const [text, lang, want] of cases) assert.equal(foldText(text, lang), want, text);
});

const RESULTS = [
  { name: 'Zürich, Switzerland', rttMillis: 20 },
  { name: 'Oslo, Norway', rttMillis: 180 },
  { name: 'Lima, Peru', rttMillis: 30 },
  { name: 'Kraków, Poland', rttMillis: -1 },
  { name: 'Genève, Switzerland', rttMillis: 10 },
];
const prepared = prepareResults(RESULTS, new Intl.Collator('en').compare, 'en');
const shape = ({ rows }) => rows.map((r) => (r.type === 'option' ? `${r.group}:${r.name}` : r.type === 'heading' ? `[${r.group}]` : r.type));

test('buildRows: groups in order, each location once, rank order kept inside Favourites and All', () => {
  const cases = [
    {
      what: 'no favourites, nothing recent: the list as before',
      opts: {},
      want: ['fastest:Fastest server', '[all]', 'all:Genève, Switzerland', 'all:Lima, Peru', 'all:Zürich, Switzerland', 'all:Oslo, Norway', 'all:Kraków, Poland'],
    },
    {
      what: 'recent most recent first, a favourite that is recent listed once, a gone favourite left out',
      opts: { recent: ['Oslo, Norway', 'Lima, Peru'], favourites: ['Zürich, Switzerland', 'Lima, Peru', 'Gone, Nowhere', 'Kraków, Poland'] },
      want: [
        'fastest:Fastest server',
        '[recent]', 'recent:Oslo, Norway', 'recent:Lima, Peru',
        '[favourites]', 'favourites:Zürich, Switzerland', 'favourites:Kraków, Poland',
        '[all]', 'all:Genève, Switzerland',
      ],
    },
    {
      what: 'a search keeps Fastest first and the groups, matching case and accents away',
      opts: { query: ' SWITZ ', favourites: ['Zürich, Switzerland'] },
      want: ['fastest:Fastest server', '[favourites]', 'favourites:Zürich, Switzerland', '[all]', 'all:Genève, Switzerland'],
    },
    { what: 'nothing found', opts: { query: 'krakow!' }, want: ['fastest:Fastest server', 'empty'] },
    { what: 'every location a favourite: no All heading', opts: { query: 'geneve', favourites: ['Genève, Switzerland'] }, want: ['fastest:Fastest server', '[favourites]', 'favourites:Genève, Switzerland'] },
  ];
  for (const { what, opts, want } of cases) assert.deepEqual(shape(buildRows(prepared, { lang: 'en', ...opts })), want, what);
});

test('the stored lists: texts only, each once; recent keeps three, newest first; a star toggles', () => {
  assert.deepEqual(cleanNames(['A', 'A', 3, null, '', 'Fastest server', 'B']), ['A', 'B']);
  assert.deepEqual(cleanNames('A'), []);
  assert.deepEqual(withRecent(['A', 'B', 'C'], 'D'), ['D', 'A', 'B']);
  assert.deepEqual(withRecent(['A', 'B', 'C'], 'C'), ['C', 'A', 'B']);
  assert.deepEqual(toggledFavourite(['A', 'B'], 'A'), ['B']);
  assert.deepEqual(toggledFavourite(['B'], 'A'), ['B', 'A']);
  // A record from an older client has neither list; a damaged one is read as empty lists.
  assert.deepEqual(
    [stateFromStoredText('{}'), stateFromStoredText('{"favouriteLocations":"A","recentLocations":[1,"B"]}')].map((s) => [s.favouriteLocations, s.recentLocations]),
    [[[], []], [[], ['B']]],
  );
});
