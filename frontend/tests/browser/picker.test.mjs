// The location picker with a long list: the provider simulator's account lists 600 real place
// names (tools/provider-sim --locations). Search, the keyboard through the field and the groups,
// favourites and recent locations kept across a reload and a sign-out, and the tray's
// "Connect to <location>" items.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { axeViolations, devhostOnly, fileBrowser, settle, until, withSimStack } from './harness.mjs';

const file = fileBrowser({ simulator: true });
const skip = file.skip || devhostOnly('reads the tray from the devhost');
const SIGNED_IN = ['demo', 'demo'];
const LONG = { locations: 600, startDelayMs: 100 };

const focusedLabel = (page) => page.evaluate(() => document.activeElement.getAttribute('aria-label') ?? document.activeElement.id);
const press = async (page, ...keys) => {
  for (const key of keys) await page.keyboard.press(key);
};

async function openPicker(stack, page) {
  await page.click('#server-select-row');
  await stack.waitForView('locations-content');
  // The probe of 600 loopback addresses comes first, unless the list is cached.
  await page.waitForFunction(() => document.querySelectorAll('#locations-list[role="listbox"] [role="option"]').length > 10, null, { timeout: 20000 });
  // The view slides in; Playwright's scrolling to a control in mid-slide would move the panel.
  await settle(page);
}

// The list as drawn: each group's name (the listbox's own options under '') and its options.
const groups = (page) =>
  page.evaluate(() =>
    [...document.getElementById('locations-list').children].map((el) =>
      el.getAttribute('role') === 'group'
        ? [el.getAttribute('aria-label'), [...el.querySelectorAll('[role="option"] .location-name')].map((n) => n.textContent)]
        : ['', [el.querySelector('.location-name').textContent]],
    ),
  );

async function search(page, text) {
  await page.fill('#location-search', text);
  return page.$$eval('#locations-list [role="option"] .location-name', (l) => l.map((e) => e.textContent));
}

test('search ignores case and accents, finds countries, says when nothing matches; "Fastest server" stays first', { skip }, async () => {
  await withSimStack(file.browser, { sim: LONG, signedIn: SIGNED_IN }, async (stack, page) => {
    await openPicker(stack, page);
    // 600 = the 255 places, again with "2", and the first 90 a third time.
    const cases = [
      ['zur', ['Zürich, Switzerland', 'Zürich 2, Switzerland', 'Zürich 3, Switzerland']],
      ['ZÜRICH', ['Zürich, Switzerland', 'Zürich 2, Switzerland', 'Zürich 3, Switzerland']],
      ['sao paulo', ['São Paulo, Brazil', 'São Paulo 2, Brazil']],
      ['lodz', ['Łódź, Poland', 'Łódź 2, Poland', 'Łódź 3, Poland']],
      ['  iceland ', ['Reykjavík, Iceland', 'Reykjavík 2, Iceland', 'Reykjavík 3, Iceland']],
      ['xyzzy', []],
    ];
    for (const [text, want] of cases) {
      const names = await search(page, text);
      assert.equal(names[0], 'Fastest server', text);
      assert.deepEqual(names.slice(1).sort(), [...want].sort(), text);
      assert.equal(await page.textContent('#locations-empty'), want.length ? '' : `No locations match "${text.trim()}"`, text);
    }
    assert.deepEqual(await axeViolations(page), [], 'nothing found');
    await stack.screenshot('picker-nothing-found');
    await search(page, 'zur');
    await settle(page);
    await stack.shots('picker-searched');
    // Cleared, the whole list is back: 601 options, of which only those in sight are drawn.
    const drawn = (await search(page, '')).length;
    assert.ok(drawn > 5 && drawn < 40, `${drawn} options drawn`);
    assert.equal(await page.$eval('#locations-list [role="option"]', (o) => o.getAttribute('aria-setsize')), '601');
  });
});

test('the keyboard: the field, Down into the list, Tab to the star, Escape twice, and across the groups', { skip }, async () => {
  await withSimStack(file.browser, { sim: LONG, signedIn: SIGNED_IN }, async (stack, page) => {
    await stack.waitForPanel('main-control-panel');
    await page.focus('#server-select-row');
    await press(page, 'Enter');
    await stack.waitForView('locations-content');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'location-search');
    await page.waitForFunction(() => document.getElementById('locations-list').getAttribute('role') === 'listbox', null, { timeout: 20000 });

    await page.keyboard.type('oslo');
    await press(page, 'ArrowDown');
    assert.match(await focusedLabel(page), /^Oslo 2, Norway, \d+ ms$/);
    await press(page, 'Tab');
    assert.deepEqual(
      await page.evaluate(() => [document.activeElement.getAttribute('aria-label'), document.activeElement.getAttribute('aria-pressed')]),
      ['Add Oslo 2, Norway to favourites', 'false'],
    );
    await press(page, 'Space');
    assert.deepEqual(
      await page.evaluate(() => [document.activeElement.getAttribute('aria-label'), document.activeElement.getAttribute('aria-pressed')]),
      ['Remove Oslo 2, Norway from favourites', 'true'],
    );
    await press(page, 'Shift+Tab');
    assert.match(await focusedLabel(page), /^Oslo 2, Norway/);
    // Escape clears the search (from the list too, back to the field); the next one closes the view.
    await press(page, 'Escape');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'location-search');
    assert.equal(await page.inputValue('#location-search'), '');
    await press(page, 'Escape');
    await stack.waitForView('main-app-content');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'server-select-row');

    // Opened again: the favourite has its group; the arrows cross the headings.
    await press(page, 'Enter');
    await stack.waitForView('locations-content');
    await press(page, 'ArrowDown');
    assert.equal(await focusedLabel(page), 'Fastest server');
    await press(page, 'ArrowDown');
    assert.match(await focusedLabel(page), /^Oslo 2, Norway/);
    assert.equal(await page.evaluate(() => document.activeElement.closest('[role="group"]').getAttribute('aria-label')), 'Favourites');
    await press(page, 'ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.closest('[role="group"]').getAttribute('aria-label')), 'All locations');
    await press(page, 'ArrowUp', 'ArrowUp', 'ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'location-search');
    // End reaches the 601st option, far below: drawn, scrolled to and focused; Home goes back up.
    await press(page, 'ArrowDown', 'End');
    assert.deepEqual(
      await page.evaluate(() => [document.activeElement.getAttribute('aria-posinset'), document.activeElement.getAttribute('aria-setsize')]),
      ['601', '601'],
    );
    const seen = await page.evaluate(() => {
      const box = document.getElementById('locations-scroll').getBoundingClientRect();
      const row = document.activeElement.getBoundingClientRect();
      return row.top >= box.top && row.bottom <= box.bottom + 1;
    });
    assert.ok(seen, 'the last option is in sight');
    await press(page, 'PageUp');
    assert.ok(Number(await page.evaluate(() => document.activeElement.getAttribute('aria-posinset'))) < 601);
    await press(page, 'Home');
    assert.equal(await focusedLabel(page), 'Fastest server');
    assert.equal(await page.$eval('#locations-scroll', (b) => b.scrollTop), 0);
    await press(page, 'ArrowDown', 'Enter');
    await stack.waitForView('main-app-content');
    assert.equal(await page.textContent('#selected-server-name'), 'Oslo 2, Norway');
  });
});

// Connects through the page to `name` (found by search) and back, as a user would.
async function connectTo(stack, page, name) {
  await openPicker(stack, page);
  await page.fill('#location-search', name);
  await page.click(`#locations-list [role="option"][aria-label^="${name},"]`);
  await stack.waitForView('main-app-content');
  await settle(page);
  await page.click('#connect-toggle + .slider');
  await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
  // Up or coming up, the tray offers no location.
  assert.deepEqual((await stack.trayTitles()).filter((t) => t.startsWith('Connect to')), []);
  await page.click('#connect-toggle + .slider');
  await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'disconnected', null, { timeout: 15000 });
}

const trayOffers = async (stack) => (await stack.trayTitles()).filter((t) => t.startsWith('Connect'));

test('favourites and recent locations: saved, back after a reload and a sign-out, offered in the tray', { skip }, async () => {
  await withSimStack(file.browser, { sim: LONG, signedIn: SIGNED_IN }, async (stack, page) => {
    await stack.waitForPanel('main-control-panel');
    await openPicker(stack, page);
    await page.fill('#location-search', 'zürich, s');
    await page.click('#location-stars [aria-label="Add Zürich, Switzerland to favourites"]');
    await page.fill('#location-search', 'kyiv');
    await page.click('#location-stars [aria-label="Add Kyiv, Ukraine to favourites"]');
    await page.click('#back-to-app-btn');
    await settle(page);
    for (const name of ['Oslo, Norway', 'Kyiv, Ukraine', 'Lima, Peru', 'São Paulo, Brazil']) await connectTo(stack, page, name);

    const stored = JSON.parse((await stack.callBackEnd('LoadAppData')).result);
    assert.deepEqual(stored.favouriteLocations, ['Zürich, Switzerland', 'Kyiv, Ukraine']);
    assert.deepEqual(stored.recentLocations, ['São Paulo, Brazil', 'Lima, Peru', 'Kyiv, Ukraine']);
    await until('the tray to offer the recent locations', async () =>
      JSON.stringify(await trayOffers(stack)) ===
      JSON.stringify(['Connect to São Paulo, Brazil', 'Connect to Lima, Peru', 'Connect to Kyiv, Ukraine', 'Connect']));

    // A location is listed once, in the first group it belongs to (Kyiv is recent and a favourite).
    const want = [
      ['', ['Fastest server']],
      ['Recent', ['São Paulo, Brazil', 'Lima, Peru', 'Kyiv, Ukraine']],
      ['Favourites', ['Zürich, Switzerland']],
    ];
    const check = async (when) => {
      await openPicker(stack, page);
      const seen = await groups(page);
      assert.deepEqual(seen.slice(0, 3), want, when);
      assert.equal(seen[3][0], 'All locations', when);
      assert.ok(!seen[3][1].includes('Kyiv, Ukraine') && !seen[3][1].includes('Zürich, Switzerland'), when);
    };
    await check('at once');
    await stack.shots('picker-favourites-recent');
    assert.deepEqual(await axeViolations(page), [], 'groups');

    await page.reload();
    await page.waitForSelector('.app-layout:not(.loading)');
    await check('after a reload');

    // Signed out: nothing to connect to in the tray; signed in again, all of it is back.
    await page.click('#back-to-app-btn');
    await page.click('#settings-btn');
    await page.click('#logout-btn');
    await page.click('#confirm-yes-btn');
    await stack.waitForPanel('login-panel');
    await until('the tray to drop the locations', async () => JSON.stringify(await trayOffers(stack)) === JSON.stringify(['Connect']));
    await stack.signIn(...SIGNED_IN);
    await check('after signing out and in');

    // The tray's item: that location chosen and connected, through the page.
    await page.click('#back-to-app-btn');
    await until('the tray to offer Lima', async () => (await trayOffers(stack)).includes('Connect to Lima, Peru'));
    await stack.trayClick('Connect to Lima, Peru');
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
    assert.equal(await page.textContent('#selected-server-name'), 'Lima, Peru');
    assert.match(stack.simLogText(), /start with protocol=vless-xtls location="Lima, Peru"/);
    await until('Lima first among the recent', async () =>
      JSON.parse((await stack.callBackEnd('LoadAppData')).result).recentLocations[0] === 'Lima, Peru');
  });
});
