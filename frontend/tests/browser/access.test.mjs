// The page for a keyboard and a screen reader: axe-core over every screen at WCAG 2.1 A and AA,
// one road from sign-in to sign-out with the keyboard alone, focus coming back where it left
// from, and the system's wish for less motion. Against the provider simulator behind the devhost.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { axeViolations, fileBrowser, settle, until, withSimStack } from './harness.mjs';

const file = fileBrowser({ simulator: true });
const { skip } = file;

const SIGNED_IN = ['demo', 'demo'];

async function assertNoViolations(stack, page, screen) {
  await settle(page);
  assert.deepEqual(await axeViolations(page), [], screen);
  await stack.screenshot(`access-${screen}`);
}

// WCAG contrast ratio of two 'rgb(r, g, b)' colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+/g).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || document.activeElement?.tagName);
const activeView = (page) => page.$eval('.content-wrapper', (w) => w.querySelector('.content-view.active')?.id);
const press = async (page, ...keys) => {
  for (const key of keys) await page.keyboard.press(key);
};

// Pings for the cached list: every signal mark, and one location the probe did not reach.
const PINGS = [
  { name: 'Frankfurt', rttMillis: 23 },
  { name: 'Amsterdam', rttMillis: 180 },
  { name: 'Helsinki', rttMillis: 400 },
  { name: 'New York', rttMillis: -1 },
];
const seedPingCache = (page) =>
  page.evaluate((results) => localStorage.setItem('velkor-ping-cache', JSON.stringify({ timestamp: Date.now(), results })), PINGS);

test('axe finds nothing at WCAG 2.1 A and AA on the sign-in and device-limit panels', { skip }, async () => {
  await withSimStack(file.browser, { sim: { deviceLimit: 1 } }, async (stack, page) => {
    await assertNoViolations(stack, page, 'sign-in');
    await page.fill('#login-username', 'demo');
    await page.fill('#login-password', 'wrong');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#login-error-box.is-visible');
    await assertNoViolations(stack, page, 'sign-in-error');

    await stack.sim('POST', '/api/app/login', { username: 'demo', password: 'demo' });
    await page.fill('#login-password', 'demo');
    await page.keyboard.press('Enter');
    await stack.waitForPanel('sessions-panel');
    await assertNoViolations(stack, page, 'device-limit');
    // Each session and its button are named for a screen reader.
    assert.deepEqual(
      await page.$$eval('#sessions-list [role="listitem"]', (rows) =>
        rows.map((r) => [r.textContent, r.querySelector('[role="button"]').getAttribute('aria-label')])),
      [['Device 1', 'Delete session Device 1']],
    );
    // Ending the one session by keyboard: the button goes with its row, and focus moves on to "Login".
    await page.focus('#sessions-list .delete-session-btn');
    await press(page, 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#sessions-list .session-item').length === 0);
    assert.equal(await focused(page), 'retry-login-btn');
    assert.equal(await page.isDisabled('#retry-login-btn'), false);
  });
});

test('axe finds nothing at WCAG 2.1 A and AA on every screen of a signed-in account', { skip }, async () => {
  await withSimStack(file.browser, { signedIn: SIGNED_IN }, async (stack, page) => {
    await stack.waitForPanel('main-control-panel');
    await page.waitForSelector('#map-svg-container .country-active', { state: 'attached' });
    await assertNoViolations(stack, page, 'main');

    await page.click('#settings-btn');
    await stack.waitForView('settings-content');
    await assertNoViolations(stack, page, 'settings');

    await page.click('#go-to-split-tunnel');
    await stack.waitForView('split-tunnel-content');
    await page.click('#split-tunnel-toggle + .slider');
    await page.click('label.st-preset-tag:has(#split-tunnel-discord)');
    await page.fill('#split-tunnel-custom', 'example.com, 10.0.0.1');
    await page.waitForSelector('#domain-validation-error.is-visible');
    await assertNoViolations(stack, page, 'split-tunnel');

    await page.click('#back-to-app-btn');
    await page.click('#settings-btn');
    for (let i = 0; i < 9; i++) await page.click('#version-click-target');
    await stack.waitForView('custom-link-content');
    await page.click('#custom-link-toggle + .slider');
    await page.waitForSelector('#custom-link-input', { state: 'visible' });
    await assertNoViolations(stack, page, 'custom-link');
    // axe leaves placeholders out; the link's is text too.
    const [hint, ground] = await page.evaluate(() => [
      getComputedStyle(document.getElementById('custom-link-input'), '::placeholder').color,
      getComputedStyle(document.body).backgroundColor,
    ]);
    assert.ok(contrast(hint, ground) >= 4.5, `placeholder ${hint} on ${ground}: ${contrast(hint, ground).toFixed(2)}`);
    // The main view while the custom server is in use: the server row is plain text then.
    await page.click('#back-to-app-btn');
    await page.waitForSelector('#server-select-row.disabled:not([role])');
    await assertNoViolations(stack, page, 'main-custom-server');
    await page.click('#settings-btn');
    for (let i = 0; i < 9; i++) await page.click('#version-click-target');
    await stack.waitForView('custom-link-content');
    await page.click('#custom-link-toggle + .slider');

    await seedPingCache(page);
    await page.click('#back-to-app-btn');
    await page.click('#server-select-row');
    await page.waitForFunction(() => document.querySelectorAll('#locations-list[role="listbox"] .location-item').length === 5);
    await assertNoViolations(stack, page, 'locations');
    assert.deepEqual(
      await page.$$eval('#locations-list [role="option"]', (l) => l.map((o) => [o.getAttribute('aria-label'), o.getAttribute('aria-selected')])),
      [
        ['Fastest server', 'true'],
        ['Frankfurt, 23 ms', 'false'],
        ['Amsterdam, 180 ms', 'false'],
        ['Helsinki, 400 ms', 'false'],
        ['New York, not reachable', 'false'],
      ],
    );

    await page.click('#back-to-app-btn');
    await page.click('#settings-btn');
    await page.click('#logout-btn');
    await page.waitForSelector('#custom-confirm-modal.visible');
    await assertNoViolations(stack, page, 'confirm-dialog');
    await page.click('#confirm-no-btn');

    await page.click('#mini-mode-toggle + .slider');
    await page.setViewportSize({ width: 380, height: 600 });
    await page.click('#back-to-app-btn');
    await assertNoViolations(stack, page, 'mini-main');
  });
});

test('keyboard only: sign in, pick a location, connect, split tunnelling with a preset, log out', { skip }, async () => {
  const beforeLoad = (stack) =>
    // Every pointer event the page sees, from the first moment: the road must have none.
    stack.page.addInitScript(() => {
      window.__pointerEvents = [];
      for (const type of ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'mousemove', 'wheel']) {
        addEventListener(type, () => window.__pointerEvents.push(type), true);
      }
    });
  await withSimStack(file.browser, { sim: { startDelayMs: 500 }, beforeLoad }, async (stack, page) => {
    await stack.waitForPanel('login-panel');
    // Nothing is focused for the user at start: the page looks as it always did. The window
    // buttons come first, then the form.
    assert.equal(await focused(page), 'BODY');
    const first = [];
    for (let i = 0; i < 3; i++) {
      await press(page, 'Tab');
      first.push(await focused(page));
    }
    assert.deepEqual(first, ['minimize-btn', 'close-btn', 'login-username']);
    await page.keyboard.type('demo');
    await press(page, 'Tab');
    await page.keyboard.type('demo');
    await press(page, 'Enter');
    await stack.waitForPanel('main-control-panel');
    await page.waitForFunction(() => document.activeElement.id === 'connect-toggle');
    assert.deepEqual(
      await page.$eval('#connect-toggle', (t) => [t.getAttribute('role'), t.getAttribute('aria-label'), t.checked]),
      ['switch', 'VPN connection', false],
    );

    // The location list: the chosen entry takes focus, the arrows move, Enter picks.
    await page.evaluate((results) => localStorage.setItem('velkor-ping-cache', JSON.stringify({ timestamp: Date.now(), results })), PINGS);
    await press(page, 'Shift+Tab');
    assert.equal(await focused(page), 'server-select-row');
    await press(page, 'Enter');
    await stack.waitForView('locations-content');
    // Opened by a key: the search field has the focus; Down Arrow enters the list on the chosen option.
    assert.equal(await focused(page), 'location-search');
    await press(page, 'ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Fastest server');
    await press(page, 'ArrowDown', 'ArrowDown', 'ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Frankfurt, 23 ms');
    await press(page, 'End');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'New York, not reachable');
    await press(page, 'Home', 'ArrowDown', 'ArrowDown', 'Enter');
    await stack.waitForView('main-app-content');
    assert.equal(await page.textContent('#selected-server-name'), 'Amsterdam');
    assert.equal(await focused(page), 'server-select-row');

    await press(page, 'Tab');
    assert.equal(await focused(page), 'connect-toggle');
    await stack.screenshot('access-keyboard-switch-focus');
    await press(page, 'Space');
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
    assert.equal((await stack.simState()).tunnelUp, true);
    assert.match(stack.simLogText(), /start with protocol=vless-xtls location="Amsterdam"/);

    // Settings, then split tunnelling: the tab order through each view, then the switch and a preset.
    await press(page, 'Shift+Tab', 'Shift+Tab');
    assert.equal(await focused(page), 'settings-btn');
    await press(page, 'Enter');
    await stack.waitForView('settings-content');
    const order = [];
    const expected = ['language-select', 'protocol-select', 'go-to-split-tunnel', 'tor-exit-toggle', 'mini-mode-toggle',
      'start-with-system-toggle', 'connect-on-start-toggle', 'reconnect-toggle', 'logout-btn', 'version-click-target'];
    for (let i = 0; i < expected.length; i++) {
      await press(page, 'Tab');
      order.push(await focused(page));
    }
    assert.deepEqual(order, expected);
    await press(page, ...Array(expected.length - 3).fill('Shift+Tab'));
    assert.equal(await focused(page), 'go-to-split-tunnel');
    await press(page, 'Enter');
    await stack.waitForView('split-tunnel-content');
    await press(page, 'Tab');
    assert.equal(await focused(page), 'split-tunnel-toggle');
    await press(page, 'Space', 'Tab', 'Tab');
    assert.equal(await focused(page), 'split-tunnel-discord');
    await press(page, 'Space');
    await stack.screenshot('access-keyboard-preset-focus');
    await until('the saved settings', async () => {
      const stored = JSON.parse((await stack.callBackEnd('LoadAppData')).result);
      return stored.splitTunnelEnabled === true && stored.splitTunnelDiscord === true;
    });
    assert.equal(await page.$eval('label.st-preset-tag:has(#split-tunnel-discord)', (l) => l.classList.contains('checked')), true);

    // Escape steps back to the settings, onto the row that opened the split tunnel; then to "Log out".
    await press(page, 'Escape');
    await stack.waitForView('settings-content');
    assert.equal(await focused(page), 'go-to-split-tunnel');
    await press(page, ...Array(6).fill('Tab'));
    assert.equal(await focused(page), 'logout-btn');
    await press(page, 'Enter');
    await page.waitForSelector('#custom-confirm-modal.visible');
    await press(page, 'Tab');
    assert.equal(await focused(page), 'confirm-no-btn');
    await press(page, 'Tab');
    assert.equal(await focused(page), 'confirm-yes-btn');
    await stack.screenshot('access-keyboard-dialog-focus');
    await press(page, 'Enter');
    await stack.waitForPanel('login-panel');
    await page.waitForFunction(() => document.activeElement.id === 'login-username');
    await until('the remote logout', async () => (await stack.simState()).requests['/api/app/logout'] === 1);
    assert.equal((await stack.simState()).tunnelUp, false);
    assert.deepEqual(await page.evaluate(() => window.__pointerEvents), []);
  });
});

test('closing a view by Escape or the back button gives focus back to the control that opened it', { skip }, async () => {
  await withSimStack(file.browser, { signedIn: SIGNED_IN }, async (stack, page) => {
    await stack.waitForPanel('main-control-panel');
    await seedPingCache(page);
    const focus = (id) => page.focus(`#${id}`);
    // [what opens, the keys that open it, the view, the keys that close it, focus after, view after]
    const cases = [
      ['settings-btn', ['Enter'], 'settings-content', ['Escape'], 'settings-btn', 'main-app-content'],
      ['settings-btn', ['Space'], 'settings-content', ['Shift+Tab', 'Enter'], 'settings-btn', 'main-app-content'],
      ['server-select-row', ['Enter'], 'locations-content', ['Escape'], 'server-select-row', 'main-app-content'],
      ['server-select-row', ['Space'], 'locations-content', ['Shift+Tab', 'Space'], 'server-select-row', 'main-app-content'],
      ['go-to-split-tunnel', ['Enter'], 'split-tunnel-content', ['Escape'], 'go-to-split-tunnel', 'settings-content'],
      ['go-to-split-tunnel', ['Enter'], 'split-tunnel-content', ['Shift+Tab', 'Enter'], 'settings-btn', 'main-app-content'],
      ['version-click-target', Array(9).fill('Enter'), 'custom-link-content', ['Escape'], 'version-click-target', 'settings-content'],
    ];
    for (const [opener, open, view, close, after, viewAfter] of cases) {
      const name = `${opener} ${open[0]} / ${close.join('+')}`;
      if (opener === 'go-to-split-tunnel' || opener === 'version-click-target') {
        await focus('settings-btn');
        await press(page, 'Enter');
        await stack.waitForView('settings-content');
      }
      await focus(opener);
      await press(page, ...open);
      await stack.waitForView(view);
      assert.ok(await page.$eval(`#${view}`, (v) => v.contains(document.activeElement)), `${name}: focus inside the view`);
      await press(page, ...close);
      await stack.waitForView(viewAfter);
      assert.equal(await focused(page), after, name);
      if (viewAfter !== 'main-app-content') {
        await press(page, 'Escape');
        await stack.waitForView('main-app-content');
        assert.equal(await focused(page), 'settings-btn', `${name}, then Escape again`);
      }
    }

    // Eight activations leave the custom-link view closed; with the mouse's ninth it opens.
    await focus('settings-btn');
    await press(page, 'Enter');
    await focus('version-click-target');
    await press(page, ...Array(8).fill('Enter'));
    assert.equal(await activeView(page), 'settings-content');
    await page.click('#version-click-target');
    await stack.waitForView('custom-link-content');
    await press(page, 'Escape');

    // An invalid entry stops the connect: the entries take focus, Escape goes back to the switch.
    await page.evaluate(() => {
      const area = document.getElementById('split-tunnel-custom');
      area.value = 'bad entry';
      area.dispatchEvent(new Event('input'));
    });
    await press(page, 'Escape');
    await stack.waitForView('main-app-content');
    await focus('connect-toggle');
    await press(page, 'Space');
    await stack.waitForView('split-tunnel-content');
    assert.equal(await focused(page), 'split-tunnel-custom');
    assert.equal(await page.$eval('#split-tunnel-custom', (a) => a.getAttribute('aria-invalid')), 'true');
    await press(page, 'Escape');
    await stack.waitForView('main-app-content');
    assert.equal(await focused(page), 'connect-toggle');
    assert.equal(await page.$eval('#connect-toggle', (t) => t.checked), false);

    // The dialog keeps focus while open and gives it back on "Cancel".
    await focus('settings-btn');
    await press(page, 'Enter', ...Array(9).fill('Tab'));
    assert.equal(await focused(page), 'logout-btn');
    await press(page, 'Enter');
    await page.waitForSelector('#custom-confirm-modal.visible');
    const seen = new Set();
    for (let i = 0; i < 6; i++) {
      await press(page, 'Tab');
      seen.add(await focused(page));
    }
    assert.deepEqual([...seen].sort(), ['confirm-no-btn', 'confirm-yes-btn']);
    await page.focus('#confirm-no-btn');
    await press(page, 'Enter');
    assert.equal(await focused(page), 'logout-btn');
  });
});

test('less motion: no fade, slide, width change, glide or moving dots, and the state still changes', { skip }, async () => {
  // [element, property]: each moves with the normal setting and stands still with less motion.
  const MOVING = [
    ['.control-panel', 'transitionDuration'],
    ['.content-view', 'transitionDuration'],
    ['.slider', 'transitionDuration'],
    ['#connection-status-text', 'transitionDuration'],
    ['#main-control-panel', 'animationDuration'],
  ];
  const durations = (page) =>
    page.evaluate((list) => list.map(([sel, prop]) => getComputedStyle(document.querySelector(sel))[prop]), MOVING);
  const beforeLoad = (stack) => stack.page.emulateMedia({ reducedMotion: 'reduce' });
  await withSimStack(file.browser, { sim: { startDelayMs: 2500 }, signedIn: SIGNED_IN, beforeLoad }, async (stack, page) => {
    await stack.waitForPanel('main-control-panel');
    assert.deepEqual(await durations(page), MOVING.map(() => '0s'));
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    const normal = await durations(page);
    assert.ok(normal.every((d) => d !== '0s'), `normal motion: ${normal}`);
    await page.emulateMedia({ reducedMotion: 'reduce' });

    // Into mini mode: the column is at its new width on the next frame.
    const width = await page.evaluate(async () => {
      document.querySelector('.container').classList.add('mini-mode');
      await new Promise((r) => requestAnimationFrame(r));
      return document.querySelector('.control-panel').getBoundingClientRect().width;
    });
    assert.equal(width, 1000);
    await page.evaluate(() => document.querySelector('.container').classList.remove('mini-mode'));

    // Connect: the map's view box takes only whole steps, and the dots stand still.
    // The country of the start, reached at once.
    await page.waitForFunction(() => {
      const [x, , w] = document.querySelector('#map-svg-container svg')?.getAttribute('viewBox').split(' ').map(Number) || [];
      return document.querySelector('.country-active')?.id === 'DE' && w < 400 && x > 800;
    });
    // A move that outlasts a later one still has the last word, as when both glide: let the
    // country's two seconds pass so that the connect's move is the one that counts.
    await page.waitForTimeout(2000);
    await page.evaluate(() => {
      const svg = document.querySelector('#map-svg-container svg');
      const h = document.getElementById('connection-status-text');
      window.__boxes = [svg.getAttribute('viewBox')];
      window.__texts = [];
      new MutationObserver(() => window.__boxes.push(svg.getAttribute('viewBox'))).observe(svg, { attributes: true, attributeFilter: ['viewBox'] });
      new MutationObserver(() => window.__texts.push([h.textContent, Math.round(performance.now())])).observe(h, { childList: true, characterData: true, subtree: true });
    });
    await page.focus('#connect-toggle');
    await press(page, 'Space');
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('#map-svg-container .country-active')?.id === 'NL');
    await page.waitForTimeout(300);
    const texts = await page.evaluate(() => window.__texts);
    assert.deepEqual(texts.map(([t]) => t), ['connecting..', 'connected']);
    assert.ok(texts[1][1] - texts[0][1] > 1500, `connecting lasted ${texts[1][1] - texts[0][1]} ms, long enough for the dots to have moved`);
    const boxes = await page.evaluate(() => window.__boxes);
    assert.equal(boxes[1], '350 50 1000 500', boxes.join(' | '));
    assert.equal(boxes.length, 3, `one jump out, one to the country: ${boxes.join(' | ')}`);
  });
});
