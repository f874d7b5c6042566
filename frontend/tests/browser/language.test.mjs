// The client in the user's language: the system's choice and the settings' select, the page and
// the tray switching together, right to left in Persian (axe over every screen), and every screen
// in the pseudo-language and in German at both window sizes with no text cut off or overflowing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { axeViolations, fileBrowser, settle, until, withSimStack } from './harness.mjs';

const file = fileBrowser({ simulator: true, windowsClient: 'sets the system language of the devhost' });
const { skip } = file;
const SIGNED_IN = ['demo', 'demo'];
const PINGS = [
  { name: 'Frankfurt', rttMillis: 23 },
  { name: 'Amsterdam', rttMillis: 180 },
  { name: 'New York', rttMillis: -1 },
];
const seedPingCache = (page) =>
  page.evaluate((results) => localStorage.setItem('velkor-ping-cache', JSON.stringify({ timestamp: Date.now(), results })), PINGS);

const text = (page, sel) => page.$eval(sel, (el) => el.textContent.trim());
const htmlLangDir = (page) => page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);

// Every screen of a signed-in account, `check` run on each once it has settled.
async function everyScreen(stack, page, check) {
  await stack.waitForPanel('main-control-panel');
  await page.waitForSelector('#map-svg-container .country-active', { state: 'attached' });
  await check('main');
  await page.click('#settings-btn');
  await stack.waitForView('settings-content');
  await check('settings');
  await page.click('#go-to-split-tunnel');
  await stack.waitForView('split-tunnel-content');
  await page.click('#split-tunnel-toggle + .slider');
  await page.fill('#split-tunnel-custom', 'example.com, 10.0.0.1');
  await page.waitForSelector('#domain-validation-error.is-visible');
  await check('split-tunnel');
  await page.click('#back-to-app-btn');
  await page.click('#settings-btn');
  for (let i = 0; i < 9; i++) await page.click('#version-click-target');
  await stack.waitForView('custom-link-content');
  await check('custom-link');
  await page.click('#back-to-app-btn');
  await seedPingCache(page);
  await page.click('#server-select-row');
  await page.waitForFunction(() => document.querySelectorAll('#locations-list[role="listbox"] .location-item').length === 4);
  await check('locations');
  await page.click('#back-to-app-btn');
  await page.click('#settings-btn');
  await page.click('#logout-btn');
  await page.waitForSelector('#custom-confirm-modal.visible');
  await check('confirm-dialog');
  await page.click('#confirm-yes-btn');
  await stack.waitForPanel('login-panel');
  await check('sign-in');
}

// Texts cut off by their box (overflow hidden with more inside) or reaching out of the window;
// a location's name is cut short on purpose (its title holds it whole).
function overflowing(page) {
  return page.evaluate(() => {
    const out = [];
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('[inert], .visually-hidden');
    for (const el of document.querySelectorAll('body *')) {
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && /\p{L}/u.test(n.data));
      if (!own || !shown(el) || el.closest('.location-name, option')) continue;
      const style = getComputedStyle(el);
      // What shows of it: its box within every clipping box around it.
      const r = el.getBoundingClientRect();
      let [left, right, top, bottom] = [r.left, r.right, r.top, r.bottom];
      for (let a = el.parentElement; a; a = a.parentElement) {
        if (getComputedStyle(a).overflowX === 'visible') continue;
        const c = a.getBoundingClientRect();
        [left, right, top, bottom] = [Math.max(left, c.left), Math.min(right, c.right), Math.max(top, c.top), Math.min(bottom, c.bottom)];
      }
      if (right - left < 1 || bottom - top < 1) continue;
      const name = `${el.id ? '#' + el.id : el.className || el.tagName}: ${el.textContent.trim().slice(0, 40)}`;
      if (style.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1) out.push(`cut off ${name}`);
      if (style.overflowY !== 'visible' && el.scrollHeight > el.clientHeight + 1 && el.tagName !== 'TEXTAREA') out.push(`cut off below ${name}`);
      // Wholly clipped is hidden (the map beside the mini window); partly, across a side, is cut off.
      if (right - left < r.width - 1) out.push(`cut off at the side ${name}`);
      else if (left < -1 || right > innerWidth + 1) out.push(`out of the window ${name}`);
    }
    return out;
  });
}

// Visible texts with a letter that the pseudo-language did not reach: every text of ours reads
// in brackets, so one without is English left behind. Data (names, addresses, versions) is not ours.
function untranslated(page) {
  return page.evaluate(() => {
    const DATA = '#main-username, #main-device-name, #ip-info-address, #ip-info-location, .location-name, .session-name, ' +
      '[translate="no"], #latest-version-span, #current-version-span, #footer-current-version-span, #custom-link-input';
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!/\p{L}/u.test(n.data) || el.closest(DATA) || el.closest('[inert], script') || el.getClientRects().length === 0) continue;
      if (el.closest('.visually-hidden, option:not(:checked)')) continue;
      if (!/[\[\]]/.test(n.data) && !/[áéíöüçñšţŕĺ]/.test(n.data)) out.push(`${el.id || el.className || el.tagName}: ${n.data.trim()}`);
    }
    for (const el of document.querySelectorAll('[aria-label], [alt], [placeholder]')) {
      if (el.closest(DATA) || el.closest('[inert]')) continue;
      for (const attr of ['aria-label', 'alt', 'placeholder']) {
        const v = el.getAttribute(attr);
        if (v && /\p{L}/u.test(v) && !/^[a-z]+:\/\//.test(v) && !/[\[\]áéíöüçñ]/.test(v) && !/^(Frankfurt|Amsterdam|New York|Device)/.test(v)) {
          out.push(`${el.id || el.className}[${attr}]: ${v}`);
        }
      }
    }
    return out;
  });
}

test('German from the system: the main road from sign-in to sign-out, the tray and the notification in German', { skip }, async () => {
  // No reconnecting: the lost tunnel is reported at once.
  const beforeLoad = (stack) => stack.callBackEnd('SaveAppData', JSON.stringify({ reconnectAutomatically: false }));
  await withSimStack(file.browser, { env: { LANG: 'de_DE.UTF-8' }, beforeLoad }, async (stack, page) => {
    assert.deepEqual(await htmlLangDir(page), ['de', 'ltr']);
    assert.equal(await text(page, 'label[for="login-password"]'), '[PASSWORT]');
    assert.equal(await text(page, '#login-form .form-button'), 'Anmelden');
    await page.fill('#login-username', 'demo');
    await page.fill('#login-password', 'demo');
    await page.click('#login-form .form-button');
    await stack.waitForPanel('main-control-panel');
    assert.equal(await text(page, '#connection-status-text'), 'getrennt');
    assert.equal(await text(page, '#selected-server-name'), 'Schnellster Server');
    await until('the tray in German', async () => (await stack.trayTitles()).includes('Verbinden'));
    await stack.shots('language-de-main');

    await page.click('#connect-toggle + .slider');
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'verbunden', null, { timeout: 20000 });
    await until('the tray to offer Trennen', async () => (await stack.trayTitles()).includes('Trennen'));
    // The stored location stays the English value the record has always held.
    const stored = JSON.parse((await stack.callBackEnd('LoadAppData')).result);
    assert.notEqual(stored.selectedLocationName, 'Schnellster Server');

    // The tunnel ends on its own: the desktop notification in German.
    await stack.stopCoreOnItsOwn();
    await until('the notification', async () => (await stack.state()).notifications.length > 0, 30000);
    assert.equal((await stack.state()).notifications[0].title, 'Velkor VPN: Verbindung verloren');

    await page.click('#settings-btn');
    await page.click('#logout-btn');
    await page.waitForSelector('#custom-confirm-modal.visible');
    assert.equal(await text(page, '#confirm-title'), 'Abmelden');
    assert.equal(await text(page, '#confirm-message'), 'Sind Sie sicher?');
    await page.click('#confirm-yes-btn');
    await stack.waitForPanel('login-panel');
  });
});

test('Persian from the system: right to left, the map not mirrored, addresses left to right, axe clean on every screen', { skip }, async () => {
  await withSimStack(file.browser, { signedIn: SIGNED_IN, env: { LANGUAGE: 'fa', LANG: 'fa_IR.UTF-8' } }, async (stack, page) => {
    assert.deepEqual(await htmlLangDir(page), ['fa', 'rtl']);
    await stack.waitForPanel('main-control-panel');
    await page.waitForSelector('#map-svg-container svg', { state: 'attached' });
    assert.equal(await text(page, '#connection-status-text'), 'قطع');
    // The column sits on the right, the map on the left, drawn the right way round.
    const layout = await page.evaluate(() => {
      const col = document.querySelector('.control-panel').getBoundingClientRect();
      const map = document.querySelector('.map-panel').getBoundingClientRect();
      const svg = document.querySelector('#map-svg-container svg');
      return { columnRight: col.left > map.left, mapScale: svg.getScreenCTM().a, address: getComputedStyle(document.getElementById('ip-info-address')).direction };
    });
    assert.equal(layout.columnRight, true);
    assert.ok(layout.mapScale > 0, `map scale ${layout.mapScale}`);
    assert.equal(layout.address, 'ltr');
    await stack.screenshot('language-fa-main-1000x600');
    await everyScreen(stack, page, async (screen) => {
      await settle(page);
      assert.deepEqual(await axeViolations(page), [], screen);
      if (screen === 'locations') {
        // Ping figures in the language's digits and unit; the names isolated inside the sentence.
        const label = await page.$eval('#locations-list [role="option"]:nth-child(2)', (o) => o.getAttribute('aria-label'));
        assert.match(label, /^\u2068Frankfurt\u2069، \u2068۲۳ .+\u2069$/);
      }
    });
  });
});

test('the language select offers System first and each language by its name, and switches page and tray at once', { skip }, async () => {
  await withSimStack(file.browser, { signedIn: SIGNED_IN }, async (stack, page) => {
    await stack.waitForPanel('main-control-panel');
    const options = await page.$$eval('#language-select option', (o) => o.map((x) => [x.value, x.textContent]));
    assert.deepEqual(options[0], ['', 'System']);
    for (const want of [['de', 'Deutsch'], ['fa', 'فارسی'], ['zh-CN', '中文（简体）'], ['en', 'English']]) {
      assert.ok(options.some(([v, t]) => v === want[0] && t === want[1]), JSON.stringify(want));
    }
    assert.ok(!options.some(([v]) => v === 'en-XA'), 'the pseudo-language is for tests only');
    assert.equal(await page.$eval('#language-select', (s) => s.value), '');
    assert.ok((await stack.trayTitles()).includes('Connect'));

    await page.click('#settings-btn');
    await page.selectOption('#language-select', 'fa');
    await page.waitForFunction(() => document.documentElement.dir === 'rtl');
    assert.equal(await text(page, '#settings-content h1'), '[تنظیمات]');
    assert.equal(await text(page, '#connection-status-text'), 'قطع');
    await until('the tray in Persian', async () => (await stack.trayTitles()).includes('اتصال'));
    const tooltips = (await stack.state()).tray.items.map((i) => i.tooltip);
    assert.ok(tooltips.includes('خروج از برنامه'), JSON.stringify(tooltips));
    await until('the choice saved', async () => JSON.parse((await stack.callBackEnd('LoadAppData')).result).language === 'fa');

    // Back to the system's (English here): everything returns to the source texts.
    await page.selectOption('#language-select', '');
    await page.waitForFunction(() => document.documentElement.dir === 'ltr' && document.documentElement.lang === 'en');
    assert.equal(await text(page, '#settings-content h1'), '[SETTINGS]');
    assert.equal(await page.$eval('#location-search', (el) => el.placeholder), 'Search');
    await until('the tray in English', async () => (await stack.trayTitles()).includes('Connect'));
    await until("the system's choice saved", async () => JSON.parse((await stack.callBackEnd('LoadAppData')).result).language === '');

    // The saved choice wins over the system's at the next start.
    await page.selectOption('#language-select', 'de');
    await until('the choice saved', async () => JSON.parse((await stack.callBackEnd('LoadAppData')).result).language === 'de');
    await page.reload();
    await page.waitForSelector('.app-layout:not(.loading)');
    assert.deepEqual(await htmlLangDir(page), ['de', 'ltr']);
    assert.equal(await page.$eval('#language-select', (s) => s.value), 'de');
  });
});

test('a system language the client does not ship falls back to English', { skip }, async () => {
  for (const env of [{ LANG: 'sw_KE.UTF-8' }, { LANGUAGE: 'xx', LANG: 'yy_ZZ.UTF-8' }, { LC_ALL: 'C' }]) {
    await withSimStack(file.browser, { sim: false, env }, async (stack, page) => {
      assert.deepEqual(await htmlLangDir(page), ['en', 'ltr'], JSON.stringify(env));
      assert.equal(await text(page, '#login-form .form-button'), 'Login');
      assert.deepEqual((await stack.callBackEnd('GetSystemLanguages')).result.length > 0, !env.LC_ALL);
    });
  }
});

for (const [name, env] of [['the pseudo-language', { LANG: 'en_XA.UTF-8' }], ['German', { LANG: 'de_DE.UTF-8' }], ['Persian', { LANG: 'fa_IR.UTF-8' }]]) {
  test(`every screen in ${name} at 1000×600 and 380×600: no text cut off or out of the window${name.startsWith('the pseudo') ? ', none left in English' : ''}`, { skip }, async () => {
    for (const width of [1000, 380]) {
      // The narrow window is the mini one: the client starts in it as saved.
      const beforeLoad = width === 380 ? (stack) => stack.callBackEnd('SaveAppData', JSON.stringify({ isMini: true })) : undefined;
      await withSimStack(file.browser, { signedIn: SIGNED_IN, width, env, beforeLoad }, async (stack, page) => {
        const problems = [];
        await everyScreen(stack, page, async (screen) => {
          await settle(page);
          for (const p of await overflowing(page)) problems.push(`${screen}: ${p}`);
          if (name.startsWith('the pseudo')) for (const p of await untranslated(page)) problems.push(`${screen}: English ${p}`);
          if (screen === 'main' || screen === 'settings') await stack.screenshot(`language-${env.LANG.slice(0, 5)}-${screen}-${width}x600`);
        });
        assert.deepEqual(problems, []);
      });
    }
  });
}
