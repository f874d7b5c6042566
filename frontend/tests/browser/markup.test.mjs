// Every text the provider sends reaches the page as text: markup in a user name, a session
// name, a location name, an error, the IP fields or the latest version is shown literally and
// never runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { devhostOnly, fileBrowser, withSimStack } from './harness.mjs';

const file = fileBrowser({ simulator: true });
const { skip } = file;

const IMG = '<img src=x onerror=window.__pwned=1>';
const SCRIPT = '<script>window.__pwned=1</script>';
const SVG = '"><svg onload=window.__pwned=1>&amp;';

const location = (name, n) => ({
  name,
  domain: `node${n}.sim.invalid`,
  ip_address: `127.0.0.${n + 1}`,
  vless_port: 443,
  vmess_port: 8443,
  trojan_port: 2443,
  vless_xtls_port: 4443,
  vless_xtls_tor_port: 5443,
});

// Nothing ran, and no element came out of a provider text.
async function assertInert(page, where) {
  const seen = await page.evaluate(() => ({
    pwned: window.__pwned,
    img: document.querySelectorAll('img[src="x"]').length,
    scripts: [...document.querySelectorAll('script')].filter((s) => s.textContent.includes('__pwned')).length,
    svgs: document.querySelectorAll('svg[onload]').length,
  }));
  assert.deepEqual(seen, { pwned: undefined, img: 0, scripts: 0, svgs: 0 }, where);
}

test('markup in every provider text is shown as text and runs nothing', { skip }, async () => {
  await withSimStack(file.browser, { sim: { users: [`${IMG}:pw`] } }, async (stack, page) => {
    const text = (sel) => page.textContent(sel);

    // Device limit: session names from the service.
    await stack.inject('/api/app/login', {
      status: 409,
      body: { error: SCRIPT, sessions: [{ id: 1, name: IMG }, { id: 2, name: SCRIPT }, { id: 3, name: SVG }] },
    });
    await stack.signIn(IMG, 'pw', { expect: 'sessions-panel' });
    assert.deepEqual(await page.$$eval('.session-name', (l) => l.map((e) => e.textContent)), [IMG, SCRIPT, SVG]);
    await assertInert(page, 'session list');

    // The remaining sessions after a deletion, then a refusal text.
    await stack.inject('/api/app/delete-session', { status: 200, body: { sessions: [{ id: 2, name: SCRIPT }, { id: 3, name: SVG }] } });
    await stack.inject('/api/app/login', { status: 401, body: { error: IMG + SCRIPT } });
    await page.click('.session-item:first-child .delete-session-btn');
    await page.waitForFunction(() => !document.getElementById('retry-login-btn').disabled);
    assert.deepEqual(await page.$$eval('.session-name', (l) => l.map((e) => e.textContent)), [SCRIPT, SVG]);
    await page.click('#retry-login-btn');
    await stack.waitForPanel('login-panel');
    assert.equal(await text('#login-error-box'), IMG + SCRIPT);
    await assertInert(page, 'refusal text');

    // Signed in: account texts, the latest version, the IP fields and the location names.
    await stack.resetInjections();
    await stack.inject('/api/app/settings', { status: 200, body: { latest_app_version: SVG } });
    await stack.inject('/api/app/sessions/current', { status: 200, body: { session_name: SCRIPT } });
    await stack.inject('/api/app/locations', {
      status: 200,
      body: { user_uuid: 'u', locations: [location(IMG, 1), location(SCRIPT, 2), location(SVG, 3)] },
    });
    await stack.inject('/json', { status: 200, body: { ip: IMG, city: SCRIPT, country: SVG } });
    await stack.signIn(IMG, 'pw');
    await page.waitForFunction(() => document.getElementById('main-username').textContent !== '-');
    assert.deepEqual(
      await page.evaluate(() =>
        ['main-username', 'main-device-name', 'latest-version-span', 'ip-info-address', 'ip-info-location'].map(
          (id) => document.getElementById(id).textContent,
        ),
      ),
      [IMG, SCRIPT, SVG.trim(), IMG, `${SCRIPT}, ${SVG}`],
    );
    await assertInert(page, 'account texts');
    await page.waitForTimeout(450);
    await stack.screenshot('markup-main-1000x600');

    await page.click('#server-select-row');
    await page.waitForFunction(() => document.querySelectorAll('#locations-list .location-item').length === 4);
    const names = await page.$$eval('#locations-list .location-name', (l) => l.map((e) => e.textContent));
    assert.deepEqual(names.slice(1).sort(), [IMG, SCRIPT, SVG].sort());
    await assertInert(page, 'location names');
    await page.click('#back-to-app-btn');

    // A failed start: the service's error text in the heading; the chosen name in the server row.
    await stack.inject('/start', { status: 500, body: IMG });
    await page.click('#connect-toggle + .slider');
    await page.waitForFunction(() => document.getElementById('connection-status-text').classList.contains('danger'), null, { timeout: 15000 });
    assert.ok((await text('#connection-status-text')).includes(IMG), await text('#connection-status-text'));
    assert.ok([IMG, SCRIPT, SVG].includes(await text('#selected-server-name')));
    await assertInert(page, 'start failure');
  });
});

test('the page and its assets come with a content security policy that refuses inline script', { skip: skip || devhostOnly('reads the answers of the devhost\'s HTTP server') }, async () => {
  await withSimStack(file.browser, { sim: false }, async (stack, page) => {
    const answers = new Map();
    page.on('response', (r) => answers.set(new URL(r.url()).pathname, r.headers()));
    await stack.load();
    for (const p of ['/', '/bridge/page.js', '/assets/app.js', '/assets/app.css']) {
      const h = answers.get(p);
      assert.ok(h, `${p} was loaded`);
      assert.match(h['content-security-policy'] || '', /^default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-src 'none'/, p);
      assert.equal(h['x-content-type-options'], 'nosniff', p);
    }
    const ran = await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.head.append(s);
      return window.__inline;
    });
    assert.equal(ran, undefined, 'inline script refused');
    // That refusal is the one expected policy message of this test.
    stack.consoleLines = stack.consoleLines.filter((l) => !/Content Security Policy/i.test(l));
  });
});
