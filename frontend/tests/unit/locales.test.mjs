// The catalogs against the sources: the template holds every message the sources use, and every
// catalog translates every message with the same placeholders and compiles.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  catalogFiles, compileCatalogs, extractTemplate, markupMessages, messagesOf, nsisTranslations, pseudo, readPo, repo, tagOf, templatePath,
} from '../../tools/locales.mjs';
import gettextParser from 'gettext-parser';
import { compilePlural, normaliseTag, pickLanguage } from '../../src/i18n.js';

// {name} in the page's and the back end's texts; ${DEFINE} and $VARIABLE in the installer's.
const placeholders = (text) => [...text.matchAll(/\$?\{\w+\}|\$\w+/g)].map((m) => m[0]).sort();
const template = messagesOf(readPo(templatePath));
const SHIPPED = ['ar', 'de', 'es', 'fa', 'fr', 'pt-BR', 'ru', 'tr', 'uk', 'zh-CN'];

test('the template holds exactly the messages the sources use', () => {
  const fresh = messagesOf(gettextParser.po.parse(extractTemplate()));
  const missing = [...fresh.keys()].filter((id) => !template.has(id));
  const stale = [...template.keys()].filter((id) => !fresh.has(id));
  assert.deepEqual({ missing, stale }, { missing: [], stale: [] }, 'run `node tools/locales.mjs update` in frontend/');
  assert.ok(template.size > 50, `only ${template.size} messages extracted`);
});

test('every shipped language has a catalog, complete, with the same placeholders, that msgfmt accepts', () => {
  assert.deepEqual(catalogFiles().map(tagOf), SHIPPED);
  for (const file of catalogFiles()) {
    const parsed = readPo(file);
    const nplurals = Number(/nplurals\s*=\s*(\d+)/.exec(parsed.headers['Plural-Forms'] || '')?.[1]);
    assert.ok(nplurals >= 1, `${file}: no Plural-Forms`);
    assert.ok(parsed.headers['X-Language-Name'], `${file}: no X-Language-Name`);
    const messages = messagesOf(parsed);
    const problems = [];
    for (const [id, t] of template) {
      const m = messages.get(id);
      if (!m || m.fuzzy || !m.text.some((x) => x)) {
        problems.push(`untranslated: ${id}`);
        continue;
      }
      const forms = t.plural ? m.text : [m.text[0]];
      if (t.plural && forms.length !== nplurals) problems.push(`${forms.length} forms, not ${nplurals}: ${id}`);
      for (const form of forms) {
        if (!form) problems.push(`empty form: ${id}`);
        else if (placeholders(form).join() !== placeholders(t.plural || id).join()) problems.push(`placeholders differ: ${id} -> ${form}`);
      }
    }
    const extra = [...messages.keys()].filter((id) => !template.has(id));
    assert.deepEqual({ problems, extra }, { problems: [], extra: [] }, file);
    execFileSync('msgfmt', ['--check', '-o', '/dev/null', file]);
  }
});

test('the compiled catalogs carry direction and plural rule, and the pseudo-language every message', () => {
  const catalogs = compileCatalogs();
  assert.equal(catalogs.fa.dir, 'rtl');
  assert.equal(catalogs.ar.dir, 'rtl');
  assert.equal(catalogs.de.dir, 'ltr');
  for (const [tag, c] of Object.entries(catalogs)) {
    assert.doesNotThrow(() => compilePlural(c.plural), tag);
  }
  const pseudoMessages = catalogs['en-XA'].messages;
  assert.equal(Object.keys(pseudoMessages).length, template.size);
  const sample = pseudo('Connect to {name}');
  assert.match(sample, /^\[Çöññéçţ ţö \{name\} .+\]$/);
  assert.ok(sample.length >= Math.round('Connect to {name}'.length * 1.3), sample);
});

test('plural rules pick the form the PO header says', () => {
  const cases = [
    ['n != 1', [[0, 1], [1, 0], [2, 1]]],
    ['n > 1', [[0, 0], [1, 0], [2, 1]]],
    ['0', [[1, 0], [5, 0]]],
    ['(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2)', [[1, 0], [11, 2], [21, 0], [3, 1], [14, 2], [22, 1], [5, 2], [111, 2]]],
    ['(n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5)', [[0, 0], [1, 1], [2, 2], [3, 3], [110, 3], [11, 4], [99, 4], [100, 5], [102, 5]]],
  ];
  for (const [expr, pairs] of cases) {
    const rule = compilePlural(expr);
    for (const [n, want] of pairs) assert.equal(rule(n), want, `${expr} for ${n}`);
  }
  assert.throws(() => compilePlural('n ? 1'));
});

test('the language: the first wish that matches a shipped language, by region then language; else English', () => {
  const available = ['en', 'de', 'fa', 'pt-BR', 'zh-CN'];
  const cases = [
    [['de_DE.UTF-8'], 'de'],
    [['de_AT'], 'de'],
    [['pt_PT.UTF-8'], 'pt-BR'],
    [['pt-BR'], 'pt-BR'],
    [['zh_CN.UTF-8'], 'zh-CN'],
    [['zh_TW.UTF-8', 'fa_IR'], 'fa'],
    [['zh-Hant-HK'], 'en'],
    [['xx_YY', 'fa'], 'fa'],
    [['C.UTF-8'], 'en'],
    [['POSIX'], 'en'],
    [['sw_KE'], 'en'],
    [[], 'en'],
    [['', 'de'], 'de'],
  ];
  for (const [wishes, want] of cases) assert.equal(pickLanguage(wishes, available), want, JSON.stringify(wishes));
  assert.equal(normaliseTag('sr_RS@latin'), 'sr-RS');
  assert.equal(normaliseTag('zh-hans-cn'), 'zh-Hans-CN');
});

test('the markup reader takes texts and text attributes, and leaves translate="no", scripts and the title', () => {
  const html = fs.readFileSync(new URL('../../index.html', import.meta.url), 'utf8');
  const ids = markupMessages(html).map((m) => m.msgid);
  for (const id of ['Login', 'Search locations', 'Language', 'Privacy is not the desire to conceal secrets. It is the right to']) assert.ok(ids.includes(id), id);
  for (const id of ['Velkor VPN', 'Trojan', 'VLESS + XTLS', 'Discord', 'vless://...']) assert.ok(!ids.includes(id), id);
  const fixture = '<html><head><title>T</title></head><body><p translate="no">A <b>b</b></p><p title="Tip &amp; more">One\n  two</p><script>x="No"</script></body></html>';
  assert.deepEqual(markupMessages(fixture).map((m) => [m.msgid, m.line]), [['Tip & more', 1], ['One two', 1]]);
});

const hasMakensis = spawnSync('makensis', ['-VERSION']).status === 0;

test('the installer builds with every language, its own texts included, and calls no plug-in', { skip: !hasMakensis && 'makensis is missing' }, () => {
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'velkor-nsis-'));
  try {
    fs.mkdirSync(path.join(stage, 'licences'));
    for (const f of ['velkor-vpn.exe', 'WebView2Loader.dll', 'licences/Velkor-VPN.txt']) fs.writeFileSync(path.join(stage, f), 'stub');
    fs.copyFileSync(path.join(repo, 'resources/icons/velkor.ico'), path.join(stage, 'velkor.ico'));
    const translations = nsisTranslations();
    assert.equal(translations.split('\n').filter((l) => l.startsWith('LangString ')).length, 8 * catalogFiles().length);
    fs.writeFileSync(path.join(stage, 'translations.nsh'), translations);
    const run = spawnSync('makensis', ['-V4', '-DVERSION=1.0.0', `-DSTAGE=${stage}`, `-DOUTFILE=${path.join(stage, 'VelkorVPN-Setup.exe')}`,
      `-DTRANSLATIONS=${path.join(stage, 'translations.nsh')}`, path.join(repo, 'packaging/windows/velkor-vpn.nsi')], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stdout.slice(-2000));
    assert.doesNotMatch(run.stdout, /plug-ins initializing/);
    // A text missing in a language is a warning ("LangString ... not set"): none.
    assert.deepEqual(run.stdout.split('\n').filter((l) => /^\d+ warnings?:|not set in language table/i.test(l)), []);
  } finally {
    fs.rmSync(stage, { recursive: true, force: true });
  }
});
