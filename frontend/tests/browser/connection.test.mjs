// The connect switch, the tray, the map, the settings and the location list with a signed-in
// account, against the provider simulator behind the real devhost.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expectTray, fileBrowser, until, withSimStack } from './harness.mjs';

const file = fileBrowser({ simulator: true });
const { skip } = file;

const SIGNED_IN = ['demo', 'demo'];
const LOCATIONS = ['Frankfurt', 'Amsterdam', 'Helsinki', 'New York'];
const heading = (page) =>
  page.$eval('#connection-status-text', (h) => ({ text: h.textContent, cls: [...h.classList].sort().join(' '), size: h.style.fontSize }));
const outlined = (page) => page.$$eval('#map-svg-container .country-active', (l) => [...new Set(l.map((e) => e.id))]);
const viewBox = (page) => page.$eval('#map-svg-container svg', (s) => s.getAttribute('viewBox'));

test('connect with "Fastest server" and disconnect: heading, tray, IP box and map follow the tunnel', { skip }, async () => {
  await withSimStack(file.browser, { sim: { startDelayMs: 2500 }, signedIn: SIGNED_IN }, async (stack, page) => {
    await page.waitForSelector('#map-svg-container .country-active', { state: 'attached' });
    assert.deepEqual(await outlined(page), ['DE']);
    await expectTray(stack, 'Connect');
    await page.click('#connect-toggle + .slider');
    await page.waitForFunction(() => document.getElementById('connection-status-text').classList.contains('connecting'));
    const connecting = await heading(page);
    assert.match(connecting.text, /^connecting\.\.\.?$/);
    // The fastest location is chosen, shown and saved before the core is asked to start.
    await until('the start request', async () => /provider-sim: start with /.test(stack.simLogText()));
    const chosen = await page.textContent('#selected-server-name');
    assert.ok(LOCATIONS.includes(chosen), chosen);
    assert.match(stack.simLogText(), new RegExp(`start with protocol=vless-xtls location="${chosen}"`));
    await stack.screenshot('main-connecting-1000x600');
    // The wish is on: the tray offers to cancel it.
    await expectTray(stack, 'Disconnect', { message: 'still connecting' });

    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
    assert.deepEqual(await heading(page), { text: 'connected', cls: 'connected', size: '' });
    await expectTray(stack, 'Disconnect', { wait: true });
    await page.waitForFunction(() => document.getElementById('ip-info-address').textContent === '203.0.113.45');
    assert.equal(await page.textContent('#ip-info-location'), 'Amsterdam, NL');
    assert.deepEqual(await outlined(page), ['NL']);
    await page.waitForTimeout(2200); // the country zoom
    await stack.shots('main-connected');
    const connectedView = await viewBox(page);
    assert.notEqual(connectedView, '350 50 1000 500');

    await page.click('#connect-toggle + .slider');
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'disconnected');
    assert.deepEqual(await heading(page), { text: 'disconnected', cls: '', size: '' });
    await expectTray(stack, 'Connect', { wait: true });
    assert.equal((await stack.simState()).tunnelUp, false);
    await page.waitForFunction(() => document.getElementById('ip-info-address').textContent === '198.51.100.23');
    assert.deepEqual(await outlined(page), ['DE']);
    // The selection made at the first connect stays for the next one.
    const stored = JSON.parse((await stack.callBackEnd('LoadAppData')).result);
    assert.equal(stored.selectedLocationName, chosen);
  });
});

test('the tray while connecting offers Disconnect, which switches the tunnel off', { skip }, async () => {
  await withSimStack(file.browser, { sim: { startDelayMs: 600000 }, signedIn: SIGNED_IN }, async (stack, page) => {
    await stack.trayClick('Connect');
    await page.waitForFunction(() => document.getElementById('connect-toggle').checked);
    await until('the start request', async () => /provider-sim: start with /.test(stack.simLogText()));
    assert.match((await heading(page)).text, /^connecting\.\.\.?$/);
    await expectTray(stack, 'Disconnect', { wait: true });
    await stack.trayClick('Disconnect');
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'disconnected');
    assert.equal(await page.$eval('#connect-toggle', (t) => t.checked), false);
    await until('the stop request', async () => /provider-sim: tunnel stopped/.test(stack.simLogText()));
    // No late poll brings "connected" back.
    await page.waitForTimeout(2500);
    assert.deepEqual(await heading(page), { text: 'disconnected', cls: '', size: '' });
    await expectTray(stack, 'Connect');
  });
});

test('a failed start shows the service text in the heading and turns the switch off', { skip }, async () => {
  await withSimStack(file.browser, { signedIn: SIGNED_IN }, async (stack, page) => {
    await stack.inject('/start', { status: 500, body: { error: 'tunnel config rejected' } });
    await page.click('#connect-toggle + .slider');
    await page.waitForFunction(() => document.getElementById('connection-status-text').classList.contains('danger'));
    const h = await heading(page);
    assert.match(h.text, /tunnel config rejected/);
    assert.equal(h.size, '1.2rem');
    assert.equal(await page.$eval('#connect-toggle', (t) => t.checked), false);
    await expectTray(stack, 'Connect');
    // A failed start may still have reached the core: it is stopped, and the failure text stays.
    await until('the stop after the failed start', async () => stack.answersOf('StopCore') === 1);
    assert.match((await heading(page)).text, /tunnel config rejected/);
    await stack.screenshot('main-start-failed-1000x600');
  });
});

test('the map outlines the IP country and nothing for an empty code', { skip }, async () => {
  const cases = [
    { name: 'two-letter code from the first service', ip: null, address: '198.51.100.23', outlined: ['DE'], moves: true },
    { name: 'address only', ip: { ip: '198.51.100.7' }, address: '198.51.100.7', outlined: [], moves: false },
    { name: 'unknown code falls back to US', ip: { ip: '198.51.100.8', country: 'ZZ' }, address: '198.51.100.8', outlined: ['US'], moves: true },
  ];
  for (const c of cases) {
    await withSimStack(
      file.browser,
      {
        signedIn: SIGNED_IN,
        beforeLoad: async (stack) => {
          if (c.ip) await stack.inject('/json', { status: 200, body: c.ip });
        },
      },
      async (stack, page) => {
        await page.waitForSelector('#map-svg-container svg', { state: 'attached' });
        assert.equal(await page.textContent('#ip-info-address'), c.address, c.name);
        assert.deepEqual(await outlined(page), c.outlined, c.name);
        await page.waitForTimeout(2200);
        assert.equal((await viewBox(page)) !== '700 100 500 200', c.moves, c.name);
      },
    );
  }
});

test('settings survive a reload; nine clicks on the version open the custom link; mini mode resizes the window', { skip }, async () => {
  await withSimStack(file.browser, { signedIn: SIGNED_IN }, async (stack, page) => {
    await page.click('#settings-btn');
    await stack.waitForView('settings-content');
    await page.waitForTimeout(450);
    await stack.screenshot('settings-1000x600');
    await page.selectOption('#protocol-select', 'trojan');
    await page.click('#tor-exit-toggle + .slider');
    await page.click('#go-to-split-tunnel');
    await stack.waitForView('split-tunnel-content');
    await page.click('#split-tunnel-toggle + .slider');
    await page.selectOption('#st-mode-select', 'tunnel');
    await page.click('label.st-preset-tag:has(#split-tunnel-steam)');
    await page.fill('#split-tunnel-custom', 'a.example, bad, b.example');
    assert.equal(await page.textContent('#domain-validation-error'), 'Invalid: bad');
    await page.waitForTimeout(450);
    await stack.shots('split-tunnel');

    await page.click('#back-to-app-btn');
    await stack.waitForView('main-app-content');
    await page.click('#settings-btn');
    for (let i = 1; i <= 8; i++) await page.click('#version-click-target');
    assert.equal(await page.$eval('#settings-content', (v) => v.classList.contains('active')), true, 'eight clicks');
    await page.click('#version-click-target');
    await stack.waitForView('custom-link-content');
    await page.click('#custom-link-toggle + .slider');
    await page.fill('#custom-link-input', 'vless://example-link');
    await page.waitForTimeout(450);
    await stack.shots('custom-link');
    await page.click('#back-to-app-btn');
    assert.equal(await page.textContent('#selected-server-name'), 'Custom server');
    await page.click('#server-select-row');
    assert.equal(await page.$eval('#main-app-content', (v) => v.classList.contains('active')), true, 'the row is off');

    await page.click('#settings-btn');
    await page.click('#mini-mode-toggle + .slider');
    await until('the mini window', async () => (await stack.state()).window.width === 380);
    const { window } = await stack.state();
    assert.deepEqual([window.width, window.height], [380, 600]);
    await page.setViewportSize({ width: 380, height: 600 });
    await page.waitForTimeout(450);
    await stack.screenshot('settings-380x600');

    const controls = () =>
      page.evaluate(() => ({
        protocol: document.getElementById('protocol-select').value,
        tor: document.getElementById('tor-exit-toggle').checked,
        mini: document.getElementById('mini-mode-toggle').checked,
        split: document.getElementById('split-tunnel-toggle').checked,
        mode: document.getElementById('st-mode-select').value,
        steam: document.getElementById('split-tunnel-steam').closest('label').classList.contains('checked'),
        custom: document.getElementById('split-tunnel-custom').value,
        useLink: document.getElementById('custom-link-toggle').checked,
        link: document.getElementById('custom-link-input').value,
        server: document.getElementById('selected-server-name').textContent,
      }));
    const before = await controls();
    assert.deepEqual(before, {
      protocol: 'trojan',
      tor: true,
      mini: true,
      split: true,
      mode: 'tunnel',
      steam: true,
      custom: 'a.example, bad, b.example',
      useLink: true,
      link: 'vless://example-link',
      server: 'Custom server',
    });
    await stack.load();
    assert.deepEqual(await controls(), before);
    assert.equal(await page.$eval('.container', (c) => c.classList.contains('mini-mode')), true);
    await page.waitForTimeout(450);
    await stack.screenshot('main-380x600');
    const stored = JSON.parse((await stack.callBackEnd('LoadAppData')).result);
    assert.match(stored.splitTunnelDomains, /^steampowered\.com,.*,a\.example,b\.example$/);
    assert.doesNotMatch(stored.splitTunnelDomains, /bad/);

    await page.click('#settings-btn');
    await page.click('#mini-mode-toggle + .slider');
    await until('the full window', async () => (await stack.state()).window.width === 1000);
  });
});

test('the location list comes from the cache within ten minutes and is probed again after', { skip }, async () => {
  await withSimStack(file.browser, { signedIn: SIGNED_IN, clock: true }, async (stack, page) => {
    const names = () => page.$$eval('#locations-list .location-item .location-name', (l) => l.map((e) => e.textContent));
    const open = async () => {
      await page.click('#server-select-row');
      await stack.waitForView('locations-content');
      await page.waitForSelector('#locations-list .location-item:nth-child(3)');
    };
    await open();
    assert.equal(stack.callsOf('GetLocationsWithPing'), 1);
    const first = await names();
    assert.equal(first[0], 'Fastest server');
    assert.deepEqual(first.slice(1).sort(), [...LOCATIONS].sort());
    assert.equal(await page.textContent('#locations-list .location-separator'), '[ALL LOCATIONS]');
    await page.waitForTimeout(450);
    await stack.screenshot('locations-1000x600');
    await page.setViewportSize({ width: 380, height: 600 });
    await stack.screenshot('locations-380x600');
    await page.setViewportSize({ width: 1000, height: 600 });

    await page.click('#locations-list .location-item:has-text("Helsinki")');
    await stack.waitForView('main-app-content');
    assert.equal(await page.textContent('#selected-server-name'), 'Helsinki');

    await page.clock.fastForward(9 * 60000);
    await open();
    assert.equal(stack.callsOf('GetLocationsWithPing'), 1, 'served from the cache');
    assert.deepEqual(await names(), first);
    assert.deepEqual(
      await page.$$eval('#locations-list .location-item.selected .location-name', (l) => l.map((e) => e.textContent)),
      ['Helsinki'],
    );
    await page.click('#back-to-app-btn');
    await page.clock.fastForward(60000);
    await open();
    assert.equal(stack.callsOf('GetLocationsWithPing'), 2, 'ten minutes on, a fresh probe');
  });
});
