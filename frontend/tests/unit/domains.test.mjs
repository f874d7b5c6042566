import test from 'node:test';
import assert from 'node:assert/strict';
import {
  buildSplitTunnelDomains,
  defaultState,
  DISCORD_DOMAINS,
  invalidEntries,
  isValidDomain,
  mergeFileEntries,
  stateFromStoredText,
  STEAM_DOMAINS,
} from '../../src/domains.js';

test('isValidDomain', async (t) => {
  const cases = [
    ['example.com', true],
    ['sub.example.co.uk', true],
    ['пример.рф', true],
    ['-lead.example', true],
    ['under_score.example', true],
    ['a..b', true],
    ['1.2.3.4.5', true, 'five digit groups are not an address'],
    ['123.456', true],
    ['1.2.3.4', false, 'dotted IPv4'],
    ['999.999.999.999', false, 'any values in four groups'],
    ['01.002.3.4', false],
    ['1234.1.1.1', true, 'a group of four digits is not an address form'],
    ['', false],
    ['localhost', false, 'no dot'],
    ['.example.com', false],
    ['example.com.', false],
    [' example.com', false],
    ['example.com\t', false],
  ];
  for (const [entry, want, why] of cases) {
    assert.equal(isValidDomain(entry), want, `${JSON.stringify(entry)} ${why || ''}`);
  }
  await t.test('each of the twelve characters is refused', () => {
    for (const ch of [' ', ',', '/', '\\', ':', '?', '*', '!', '"', '<', '>', '|']) {
      assert.equal(isValidDomain(`ex${ch}ample.com`), false, JSON.stringify(ch));
    }
  });
  await t.test('non-text input is refused', () => {
    for (const v of [undefined, null, 42, ['a.b']]) assert.equal(isValidDomain(v), false);
  });
});

test('invalidEntries reports refused pieces in order, with repetitions, ignoring blanks', () => {
  assert.deepEqual(invalidEntries(' , a.com,  ,bad,1.2.3.4 , bad ,,'), ['bad', '1.2.3.4', 'bad']);
  assert.deepEqual(invalidEntries(''), []);
  assert.deepEqual(invalidEntries(undefined), []);
});

test('presets: nine distinct domains each, in their roles', () => {
  for (const list of [DISCORD_DOMAINS, STEAM_DOMAINS]) {
    assert.equal(list.length, 9);
    assert.equal(new Set(list).size, 9);
    assert.ok(list.every(isValidDomain));
  }
  assert.ok(DISCORD_DOMAINS[3].endsWith('.' + DISCORD_DOMAINS[1]), 'fourth entry is a host under the second');
  assert.ok(STEAM_DOMAINS[1].endsWith('.' + STEAM_DOMAINS[0]), 'store host under the main domain');
});

test('buildSplitTunnelDomains', async (t) => {
  const base = { ...defaultState(), splitTunnelEnabled: true };
  await t.test('off gives nothing whatever else is set', () => {
    const s = { ...base, splitTunnelEnabled: false, splitTunnelDiscord: true, splitTunnelCustom: 'a.com' };
    assert.equal(buildSplitTunnelDomains(s), '');
  });
  await t.test('Discord, then Steam, then valid custom entries', () => {
    const s = { ...base, splitTunnelDiscord: true, splitTunnelSteam: true, splitTunnelCustom: 'bad entry, my.site' };
    assert.equal(buildSplitTunnelDomains(s), [...DISCORD_DOMAINS, ...STEAM_DOMAINS, 'my.site'].join(','));
  });
  await t.test('a custom entry equal to a preset stays at the preset place; letter case counts', () => {
    const s = { ...base, splitTunnelSteam: true, splitTunnelCustom: `x.org, ${STEAM_DOMAINS[4]}, X.org, x.org` };
    assert.equal(buildSplitTunnelDomains(s), [...STEAM_DOMAINS, 'x.org', 'X.org'].join(','));
  });
  await t.test('presets off: only the custom entries', () => {
    assert.equal(buildSplitTunnelDomains({ ...base, splitTunnelCustom: ' a.com ,, b.com ' }), 'a.com,b.com');
  });
});

test('mergeFileEntries keeps first places, trims CR, joins with comma and space', () => {
  const file = 'b.com\r\n\r\nc.com,a.com\r\n  d.com  \n';
  const once = mergeFileEntries('a.com, b.com', file);
  assert.equal(once, 'a.com, b.com, c.com, d.com');
  assert.equal(mergeFileEntries(once, file), once, 'loading the same file twice adds nothing');
  assert.equal(mergeFileEntries('', 'x.com'), 'x.com');
});

test('stateFromStoredText', async (t) => {
  await t.test('no stored record gives the defaults', () => {
    assert.deepEqual(stateFromStoredText('{}'), defaultState());
  });
  await t.test('stored values win and unknown keys stay', () => {
    const s = stateFromStoredText('{"protocol":"trojan","locations":[{"name":"x"}],"splitTunnelMode":"tunnel"}');
    assert.equal(s.protocol, 'trojan');
    assert.deepEqual(s.locations, [{ name: 'x' }]);
    assert.equal(s.splitTunnelMode, 'tunnel');
    assert.equal(s.selectedLocationName, 'Fastest server');
  });
  await t.test('not JSON, or not an object, throws so the caller falls back', () => {
    for (const text of ['not json', '[]', 'null', '"x"']) assert.throws(() => stateFromStoredText(text));
  });
});
