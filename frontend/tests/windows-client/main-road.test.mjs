// The Windows client end to end under Wine: its real page in a real browser engine through the
// WebView2 stand-in runtime, against the provider simulator. scripts/test-windows-client.sh builds
// and runs it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from '../browser/harness.mjs';
import { WindowsClient, signIn, skip } from './client.mjs';

const LOCATIONS_AT_LEAST = 3;
const status = (page) => page.textContent('#connection-status-text');

// The stand-in throttles a page hidden this long (the real runtime: five minutes).
const THROTTLE_MS = 2000;

test('the Windows client: sign in, the address on the map, locations with their ping, connect and disconnect, settings, the tray while hidden, Exit', { skip }, async () => {
  const options = { sim: { startDelayMs: 500 }, standIn: { VELKOR_TEST_WEBVIEW2_HIDDEN_THROTTLE_MS: String(THROTTLE_MS) } };
  await WindowsClient.run(options, async (client, page) => {
    assert.equal(await page.$eval('#login-panel', (p) => p.classList.contains('active')), true);
    assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.innerHeight]), [1000, 600]);
    // The page's dark scheme reaches the browser's own parts.
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');
    await client.screenshot('windows-client-sign-in');

    await signIn(page);
    await page.waitForFunction(() => document.getElementById('main-username').textContent === 'demo', null, { timeout: 20000 });
    assert.deepEqual(
      await page.evaluate(() => ['ip-info-address', 'ip-info-location'].map((id) => document.getElementById(id).textContent)),
      ['198.51.100.23', 'Berlin, DE'],
    );
    await page.waitForFunction(() => document.querySelector('#map-svg-container .country-active')?.id === 'DE', null, { timeout: 15000 });
    await page.waitForTimeout(900); // the zoom to the country
    await client.screenshot('windows-client-main');

    // The picker's locations come from the back end's ICMP probes under Wine, each with its mark.
    await page.click('#server-select-row');
    await page.waitForFunction(() => document.getElementById('locations-content').classList.contains('active'));
    await page.waitForSelector(`#locations-list .location-item:nth-child(${LOCATIONS_AT_LEAST + 1})`, { timeout: 20000 });
    const first = await page.$$eval('#locations-list .location-item .location-name', (l) => l.map((e) => e.textContent));
    assert.equal(first[0], 'Fastest server');
    assert.ok(first.includes('Helsinki'), first.join());
    // Each location's mark says how it answered the ICMP echo (here, on loopback: all well).
    const marks = await page.$$eval('#locations-list .location-item .location-signal-icon', (l) => l.slice(1).map((i) => i.getAttribute('src')));
    assert.deepEqual(marks, marks.map(() => 'assets/icons/signal_good.png'));
    assert.equal(marks.length, first.length - 1);
    await page.waitForTimeout(450); // the view's slide
    await client.screenshot('windows-client-locations');
    await page.click('#locations-list .location-item:has-text("Helsinki")');
    await page.waitForFunction(() => document.getElementById('main-app-content').classList.contains('active'));
    assert.equal(await page.textContent('#selected-server-name'), 'Helsinki');

    await page.click('#connect-toggle + .slider');
    await until('connected', async () => (await status(page)) === 'connected', 30000);
    assert.equal((await client.stack.simState()).tunnelUp, true);
    await page.waitForFunction(() => document.getElementById('ip-info-address').textContent === '203.0.113.45', null, { timeout: 15000 });
    await client.screenshot('windows-client-connected');
    await page.click('#connect-toggle + .slider');
    await until('disconnected', async () => (await status(page)) === 'disconnected', 30000);
    assert.equal((await client.stack.simState()).tunnelUp, false);

    // Settings are kept by the back end: split tunnelling with a preset and a domain of the user's.
    await page.click('#settings-btn');
    await page.waitForFunction(() => document.getElementById('settings-content').classList.contains('active'));
    await page.selectOption('#protocol-select', 'trojan');
    await page.click('#go-to-split-tunnel');
    await page.waitForFunction(() => document.getElementById('split-tunnel-content').classList.contains('active'));
    await page.click('#split-tunnel-toggle + .slider');
    await page.click('label.st-preset-tag:has(#split-tunnel-steam)');
    await page.fill('#split-tunnel-custom', 'a.example');
    await page.click('#back-to-app-btn');
    // Read back through the page's own bridge, as the page itself would.
    await until('the settings saved', async () => {
      const stored = JSON.parse(await page.evaluate(() => window.velkor.app.LoadAppData()));
      return stored.selectedLocationName === 'Helsinki' && /^steampowered\.com,.*,a\.example$/.test(stored.splitTunnelDomains || '');
    });

    // Hidden in the tray for longer than the throttling delay, the page still runs: the tray's
    // Connect reaches "connected" within the usual checks.
    client.closeWindow();
    const toldHidden = (r) => (r.call === 'put_MemoryUsageTargetLevel' && r.value === 'low') || (r.call === 'put_IsVisible' && !r.value);
    await until('the view told the window is hidden', async () => client.records().some(toldHidden));
    await page.waitForTimeout(THROTTLE_MS + 1500);
    client.trayClick('Connect');
    await until('the tunnel up from the tray', async () => (await client.stack.simState()).tunnelUp === true, 20000);
    await until('the hidden page connected', async () => (await status(page)) === 'connected', 20000);
    client.trayClick('Disconnect');
    await until('the tunnel down from the tray', async () => (await client.stack.simState()).tunnelUp === false, 20000);
    await until('the hidden page disconnected', async () => (await status(page)) === 'disconnected', 20000);
    // It gave up memory instead of being made invisible, which would have throttled it.
    assert.equal(client.records().some((r) => r.call === 'put_IsVisible' && !r.value), false);
    assert.equal(await page.evaluate(() => document.visibilityState), 'visible');

    // Exit: one StopCore, then the process ends well.
    const stopsBefore = (await client.stack.simState()).requests['/stop'] || 0;
    client.trayClick('Exit');
    assert.equal(await client.exited(), 0);
    assert.equal((await client.stack.simState()).requests['/stop'] || 0, stopsBefore + 1);
    assert.deepEqual(client.pageErrors, []);
  });
});

test('the Windows client: mini mode, the device-limit panel ending another session, log out', { skip }, async () => {
  await WindowsClient.run({ sim: { deviceLimit: 1 } }, async (client, page) => {
    // Another device holds the account's one place.
    assert.equal((await client.stack.sim('POST', '/api/app/login', { username: 'demo', password: 'demo' })).status, 200);
    await signIn(page);
    await page.waitForFunction(() => document.getElementById('sessions-panel').classList.contains('active'), null, { timeout: 20000 });
    await client.screenshot('windows-client-device-limit');
    await page.click('#sessions-list .session-item:first-child .delete-session-btn');
    await page.waitForFunction(() => !document.getElementById('retry-login-btn').disabled);
    await until('the other session ended', async () => (await client.stack.simState()).sessions.demo === 0);
    await page.click('#retry-login-btn');
    await page.waitForFunction(() => document.getElementById('main-username').textContent === 'demo', null, { timeout: 20000 });

    await page.click('#settings-btn');
    await page.waitForFunction(() => document.getElementById('settings-content').classList.contains('active'));
    await page.waitForTimeout(450); // the view's slide
    await page.click('#mini-mode-toggle + .slider');
    await page.waitForFunction(() => window.innerWidth === 380, null, { timeout: 10000 });
    await client.screenshot('windows-client-mini');
    await page.click('#mini-mode-toggle + .slider');
    // The window's new size reaches the view.
    const lastWidth = () => client.records().filter((r) => r.call === 'put_Bounds').map((r) => r.right - r.left).pop();
    await until('the full window', async () => lastWidth() === 1000);
    await page.waitForFunction(() => !document.querySelector('.container').classList.contains('mini-mode'));

    await page.click('#logout-btn');
    await page.click('#confirm-yes-btn');
    await page.waitForFunction(() => document.getElementById('login-panel').classList.contains('active'), null, { timeout: 15000 });
    assert.deepEqual(client.pageErrors, []);
  });
});

test('the Windows client in the system\'s language: a Persian start, right to left, connected from the tray', { skip }, async () => {
  await WindowsClient.run({ locale: 'fa_IR.UTF-8' }, async (client, page) => {
    await page.waitForFunction(() => document.documentElement.lang === 'fa' && document.documentElement.dir === 'rtl', null, { timeout: 20000 });
    await client.screenshot('windows-client-persian-sign-in');
    await signIn(page);
    await page.waitForFunction(() => document.getElementById('main-username').textContent === 'demo', null, { timeout: 20000 });
    await page.waitForFunction(() => document.querySelector('#map-svg-container .country-active')?.id === 'DE', null, { timeout: 15000 });
    await page.waitForTimeout(900); // the zoom to the country
    await client.screenshot('windows-client-persian-main');
    // The driver chooses an item by its place (another process cannot read Wine's menus); the
    // menu's Persian titles are the tray test's.
    client.trayClick('Connect');
    await page.waitForFunction(() => document.getElementById('connection-status-text').classList.contains('connected'), null, { timeout: 30000 });
    assert.equal(await page.textContent('#connection-status-text'), 'متصل');
    client.trayClick('Disconnect');
    await until('the tunnel down', async () => !(await client.stack.simState()).tunnelUp, 20000);
  });
});
