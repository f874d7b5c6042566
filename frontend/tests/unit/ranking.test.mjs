import test from 'node:test';
import assert from 'node:assert/strict';
import { cacheItemText, freshCachedResults, locationLabel, signalRank, sortByRank } from '../../src/ranking.js';

test('signalRank boundaries', () => {
  const cases = [[0, 1], [100, 1], [101, 2], [250, 2], [251, 3], [-1, 3], [5000, 3]];
  for (const [rtt, rank] of cases) assert.equal(signalRank(rtt), rank, `rtt ${rtt}`);
});

test('sortByRank: by rank, then by name in locale order, stable for equal pairs', () => {
  const input = [
    { name: 'Zürich', rttMillis: 20 },
    { name: 'Brazil', rttMillis: -1 },
    { name: 'Austria', rttMillis: 140 },
    { name: 'Österreich', rttMillis: 30 },
    { name: 'Germany', rttMillis: 10, tag: 'first' },
    { name: 'Germany', rttMillis: 90, tag: 'second' },
    { name: 'Albania', rttMillis: 300 },
  ];
  const sorted = sortByRank(input, new Intl.Collator('en').compare);
  assert.deepEqual(
    sorted.map(({ result, rank }) => [result.name, rank, result.tag]),
    [
      ['Germany', 1, 'first'],
      ['Germany', 1, 'second'],
      ['Österreich', 1, undefined],
      ['Zürich', 1, undefined],
      ['Austria', 2, undefined],
      ['Albania', 3, undefined],
      ['Brazil', 3, undefined],
    ],
  );
  assert.equal(input[0].name, 'Zürich', 'the input is not reordered');
});

test('ping cache freshness', () => {
  const now = 1_700_000_000_000;
  const results = [{ name: 'x', rttMillis: 5 }];
  const cases = [
    [now - 599999, true, 'one millisecond short of ten minutes'],
    [now - 600000, false, 'exactly ten minutes'],
    [now + 60000, true, 'a stamp in the future'],
    [now, true, 'just stored'],
  ];
  for (const [stamp, fresh, why] of cases) {
    assert.deepEqual(freshCachedResults(cacheItemText(results, stamp), now), fresh ? results : null, why);
  }
  for (const bad of [null, '', 'not json', '42', '{"results":[]}', '{"timestamp":"1","results":[]}', 'null']) {
    assert.equal(freshCachedResults(bad, now), null, `stale: ${bad}`);
  }
});

test('locationLabel: the name with the ping a screen reader says, or that the probe failed', () => {
  const cases = [
    [23, 'Germany, 23 ms'],
    [0, 'Germany, 0 ms'],
    [12.6, 'Germany, 13 ms'],
    [1234, 'Germany, 1234 ms'],
    [-1, 'Germany, not reachable'],
    [undefined, 'Germany, not reachable'],
    ['x', 'Germany, not reachable'],
  ];
  for (const [rtt, label] of cases) assert.equal(locationLabel('Germany', rtt), label, `rtt ${rtt}`);
});
