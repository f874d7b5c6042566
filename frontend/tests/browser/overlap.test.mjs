// User actions, timers and slow answers that overlap: each race is driven on purpose (the
// simulator's delays, held requests, the page clock) and must end in one state that the heading,
// the switch, the tray, the IP box and the simulated core all agree on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { devhostOnly, expectTray, fileBrowser, until, withSimStack } from './harness.mjs';

const file = fileBrowser({ simulator: true });
const { skip } = file;

const SIGNED_IN = ['demo', 'demo'];
const HOME = { address: '198.51.100.23', location: 'Berlin, DE', country: 'DE' };
const TUNNEL = { address: '203.0.113.45', location: 'Amsterdam, NL', country: 'NL' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Everything the user can see of the connection, and what the core really does.
async function picture(stack, page) {
  const shown = await page.evaluate(() => {
    const h = document.getElementById('connection-status-text');
    return {
      heading: h.textContent,
      classes: [...h.classList].sort().join(' '),
      switchOn: document.getElementById('connect-toggle').checked,
      address: document.getElementById('ip-info-address').textContent,
      location: document.getElementById('ip-info-location').textContent,
      outlined: [...new Set([...document.querySelectorAll('#map-svg-container .country-active')].map((e) => e.id))],
    };
  });
  const sim = await stack.simState();
  if (!stack.readsTray) return { ...shown, tunnelUp: sim.tunnelUp };
  const tray = (await stack.trayTitles()).filter((t) => t === 'Connect' || t === 'Disconnect');
  return { ...shown, tray, tunnelUp: sim.tunnelUp };
}

const CONNECTED = { heading: 'connected', classes: 'connected', switchOn: true, tray: ['Disconnect'], tunnelUp: true };
const DISCONNECTED = { heading: 'disconnected', classes: '', switchOn: false, tray: ['Connect'], tunnelUp: false };

function assertPicture(seen, want, where) {
  // The tray only where the stack can read it.
  const keys = Object.keys(want).filter((k) => k in seen);
  const pick = (o) => Object.fromEntries(keys.map((k) => [k, o[k]]));
  assert.deepEqual(pick(seen), pick(want), where);
}

const flip = (page) => page.click('#connect-toggle + .slider');
const headingIs = (page, text, timeout = 15000) =>
  page.waitForFunction((t) => document.getElementById('connection-status-text').textContent === t, text, { timeout });
const requests = async (stack, p) => (await stack.simState()).requests[p] || 0;

async function connect(stack, page) {
  await flip(page);
  await headingIs(page, 'connected');
  await expectTray(stack, 'Disconnect', { wait: true });
  await page.waitForFunction((a) => document.getElementById('ip-info-address').textContent === a, TUNNEL.address);
}

test('off and on again while the stop is slow: the start waits for the stop and the tunnel ends up', { skip }, async () => {
  await withSimStack(file.browser, { sim: { startDelayMs: 300 }, signedIn: SIGNED_IN }, async (stack, page) => {
    await connect(stack, page);
    await stack.inject('/stop', { delayMs: 1500 });
    await flip(page);
    await sleep(200);
    await flip(page);
    await headingIs(page, 'connected');
    await page.waitForFunction((a) => document.getElementById('ip-info-address').textContent === a, TUNNEL.address);
    await sleep(2500); // nothing late changes it
    const seen = await picture(stack, page);
    assertPicture(seen, { ...CONNECTED, address: TUNNEL.address, location: TUNNEL.location, outlined: [TUNNEL.country] });
    const sim = await stack.simState();
    assert.deepEqual([sim.requests['/start'], sim.requests['/stop'], sim.coreCallsMostOpen], [2, 1, 1], 'two starts, one stop, never two at once');
  });
});

test('a start cancelled while it is out is stopped again once it succeeds', { skip }, async () => {
  const cases = [
    { name: 'switch off', cancel: (stack, page) => flip(page), panel: 'main-control-panel', logouts: 0 },
    {
      name: 'sign-out',
      cancel: async (stack, page) => {
        await page.click('#settings-btn');
        await page.click('#logout-btn');
        await page.click('#confirm-yes-btn');
      },
      panel: 'login-panel',
      logouts: 1,
    },
  ];
  for (const c of cases) {
    await withSimStack(file.browser, { sim: { startDelayMs: 100 }, signedIn: SIGNED_IN }, async (stack, page) => {
      await stack.inject('/start', { delayMs: 1500 });
      await flip(page);
      await until('the start request', async () => (await requests(stack, '/start')) === 1);
      await c.cancel(stack, page);
      await until('the stop after the start', async () => (await requests(stack, '/stop')) === 1, 8000);
      await stack.waitForPanel(c.panel);
      await headingIs(page, 'disconnected');
      await sleep(2500); // a poll or an answer that came late changes nothing
      assertPicture(await picture(stack, page), DISCONNECTED, c.name);
      const sim = await stack.simState();
      assert.deepEqual(
        [sim.requests['/start'], sim.requests['/stop'], sim.coreCallsMostOpen, sim.requests['/api/app/logout'] || 0],
        [1, 1, 1, c.logouts],
        c.name,
      );
      assert.equal(stack.callsOf('LogoutAndForget'), c.logouts, c.name);
    });
  }
});

test('the address lookup of a connect the user has since switched off is dropped', { skip }, async () => {
  await withSimStack(file.browser, { sim: { startDelayMs: 300 }, signedIn: SIGNED_IN }, async (stack, page) => {
    const before = await requests(stack, '/json');
    // The lookup after "connected" answers late, with the tunnel's address.
    await stack.inject('/json', { status: 200, delayMs: 3000, body: { ip: TUNNEL.address, city: 'Amsterdam', country: 'NL' } });
    await flip(page);
    await headingIs(page, 'connected');
    await until('the slow lookup', async () => (await requests(stack, '/json')) === before + 1);
    await stack.resetInjections();
    await flip(page);
    await headingIs(page, 'disconnected');
    await page.waitForFunction((a) => document.getElementById('ip-info-address').textContent === a, HOME.address);
    await sleep(3500); // the slow answer has come by now
    assertPicture(await picture(stack, page), {
      ...DISCONNECTED,
      address: HOME.address,
      location: HOME.location,
      outlined: [HOME.country],
    });
  });
});

test('a tray toggle before the settings are loaded waits for them and connects with them', { skip: skip || devhostOnly('holds back the bridge\'s HTTP call, which the client does not make') }, async () => {
  const stored = { protocol: 'trojan', selectedLocationName: 'Helsinki', splitTunnelEnabled: true, splitTunnelCustom: 'a.example' };
  await withSimStack(
    file.browser,
    {
      sim: { startDelayMs: 300 },
      signedIn: SIGNED_IN,
      beforeLoad: async (stack) => {
        assert.equal((await stack.callBackEnd('SaveAppData', JSON.stringify(stored))).ok, true);
        // The settings arrive late; the tray is clicked while the page waits for them, once the
        // page's event stream is open (an event before that is lost).
        let streamOpen = false;
        stack.page.on('response', (r) => {
          if (r.url().includes('/bridge/events')) streamOpen = true;
        });
        await stack.page.route('**/bridge/call/LoadAppData', async (route) => {
          await until('the event stream', async () => streamOpen);
          await until('the tray', async () => stack.trayClick('Connect').then(() => true, () => false));
          await sleep(500);
          await route.continue();
        });
      },
    },
    async (stack, page) => {
      await headingIs(page, 'connected');
      const first = stack.bridgeCalls.indexOf('SaveAppData');
      assert.ok(first > stack.bridgeCalls.indexOf('LoadAppData'), `nothing saved before the load: ${stack.bridgeCalls.join(',')}`);
      assert.match(stack.simLogText(), /start with protocol=trojan location="Helsinki" splitTunnel=on/);
      const after = JSON.parse((await stack.callBackEnd('LoadAppData')).result);
      assert.deepEqual(
        [after.protocol, after.selectedLocationName, after.splitTunnelCustom, after.splitTunnelDomains],
        ['trojan', 'Helsinki', 'a.example', 'a.example'],
      );
      await expectTray(stack, 'Disconnect', { wait: true }); // the page tells the tray after it shows the state
      assertPicture(await picture(stack, page), CONNECTED);
    },
  );
});

test('a session check still out when the user signs out and in again does not sign out the new session', { skip }, async () => {
  await withSimStack(file.browser, { clock: true }, async (stack, page) => {
    await stack.signIn('demo', 'demo');
    const checks = await requests(stack, '/api/app/account_info');
    // The check answers "invalid" (the old session has ended by then), and late.
    await stack.inject('/api/app/account_info', { status: 401, delayMs: 2500, body: { error: 'session ended' } });
    await page.clock.fastForward(300000);
    await until('the session check', async () => (await requests(stack, '/api/app/account_info')) === checks + 1);
    await stack.resetInjections();
    await page.click('#settings-btn');
    await page.click('#logout-btn');
    await page.click('#confirm-yes-btn');
    await stack.waitForPanel('login-panel');
    await stack.signIn('demo', 'demo');
    await sleep(3000); // the old check's answer has come
    assert.equal(await page.$eval('#main-control-panel', (p) => p.classList.contains('active')), true);
    assert.equal(stack.callsOf('LogoutAndForget'), 1);
    assert.equal((await stack.callBackEnd('ValidateSession')).result, 'valid');
    assert.deepEqual((await stack.simState()).sessions, { demo: 1 });
  });
});

test('the confirmation is modal: keys do not open a second one, one "Log Out" signs out once', { skip }, async () => {
  await withSimStack(file.browser, { sim: { startDelayMs: 300 }, signedIn: SIGNED_IN }, async (stack, page) => {
    await connect(stack, page);
    await page.click('#settings-btn');
    await stack.waitForView('settings-content');
    await page.click('#logout-btn');
    for (const key of ['Enter', 'Space', 'Enter', 'Escape']) await page.keyboard.press(key);
    assert.deepEqual(
      await page.evaluate(() => ({
        open: document.getElementById('custom-confirm-modal').classList.contains('visible'),
        focusInside: document.getElementById('custom-confirm-modal').contains(document.activeElement),
        pageInert: document.querySelector('.container').inert,
      })),
      { open: true, focusInside: true, pageInert: true },
    );
    assert.equal(stack.callsOf('StopCore'), 0, 'nothing answered the dialog yet');
    await page.click('#confirm-yes-btn');
    await stack.waitForPanel('login-panel');
    await until('the remote logout', async () => (await requests(stack, '/api/app/logout')) >= 1);
    await sleep(1000);
    assertPicture(await picture(stack, page), DISCONNECTED);
    const sim = await stack.simState();
    assert.deepEqual([sim.requests['/stop'], sim.requests['/api/app/logout']], [1, 1]);
    assert.deepEqual([stack.callsOf('StopCore'), stack.callsOf('LogoutAndForget')], [1, 1]);
    assert.equal(await page.$eval('.container', (c) => c.inert), false);
  });
});

test('one load of the map: a slow signed-out load does not erase the signed-in country', { skip: skip || devhostOnly('the client answers the page\'s requests inside the runtime, where a route cannot hold them back') }, async () => {
  let mapRequests = 0;
  await withSimStack(
    file.browser,
    {
      beforeLoad: async (stack) => {
        await stack.page.route('**/assets/world.svg', async (route) => {
          mapRequests += 1;
          if (mapRequests === 1) await sleep(2500);
          await route.continue();
        });
      },
    },
    async (stack, page) => {
      await stack.signIn('demo', 'demo');
      await page.waitForSelector('#map-svg-container .country-active', { state: 'attached', timeout: 10000 });
      await sleep(1000);
      assert.deepEqual(
        await page.evaluate(() => ({
          maps: document.querySelectorAll('#map-svg-container svg').length,
          outlined: [...new Set([...document.querySelectorAll('.country-active')].map((e) => e.id))],
        })),
        { maps: 1, outlined: [HOME.country] },
      );
      assert.equal(mapRequests, 1);
    },
  );
});

// The whole page's memory: every string the renderer still holds.
async function heapHolds(page, text) {
  const cdp = await page.context().newCDPSession(page);
  const chunks = [];
  cdp.on('HeapProfiler.addHeapSnapshotChunk', (e) => chunks.push(e.chunk));
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  await cdp.detach();
  return chunks.join('').includes(text);
}

test('the password is kept only for the device-limit panel', { skip }, async () => {
  const PASS = 'pw-7c1e9a4d5b';
  await withSimStack(file.browser, { sim: { users: [`demo:${PASS}`], deviceLimit: 1 } }, async (stack, page) => {
    assert.equal((await stack.sim('POST', '/api/app/login', { username: 'demo', password: PASS })).status, 200);
    await page.fill('#login-username', 'demo');
    await page.focus('#login-password');
    await page.keyboard.type(PASS);
    await page.keyboard.press('Enter');
    await stack.waitForPanel('sessions-panel');
    assert.equal(await heapHolds(page, PASS), true, 'held while the device-limit panel may need it');
    await page.click('.session-item:first-child .delete-session-btn');
    // "Login" is enabled all along with one session listed: the row going shows the deletion is done.
    await page.waitForFunction(() => document.querySelectorAll('#sessions-list .session-item').length === 0);
    await page.click('#retry-login-btn');
    await stack.waitForPanel('main-control-panel');
    await page.waitForFunction(() => document.getElementById('main-username').textContent === 'demo');
    assert.equal(await page.inputValue('#login-password'), '');
    assert.equal(await page.inputValue('#login-username'), 'demo');
    assert.equal(await heapHolds(page, PASS), false, 'gone once signed in');
  });
});

test('settings changed faster than they are saved: one save at a time, and the last change is the one kept', { skip: skip || devhostOnly('holds back the bridge\'s HTTP call, which the client does not make') }, async () => {
  await withSimStack(file.browser, { signedIn: SIGNED_IN }, async (stack, page) => {
    await stack.waitForPanel('main-control-panel');
    await page.click('#settings-btn');
    await stack.waitForView('settings-content');
    await page.click('#go-to-split-tunnel');
    await stack.waitForView('split-tunnel-content');
    // Every save the page sends from here, and how many were out at once.
    let out = 0;
    let most = 0;
    const isSave = (r) => r.url().endsWith('/bridge/call/SaveAppData');
    page.on('request', (r) => { if (isSave(r)) most = Math.max(most, ++out); });
    for (const done of ['requestfinished', 'requestfailed']) page.on(done, (r) => { if (isSave(r)) out -= 1; });
    // The first save is slow (a busy disk): one sent after it must not land before it.
    let held = false;
    await page.route('**/bridge/call/SaveAppData', async (route) => {
      if (!held) {
        held = true;
        await sleep(800);
      }
      await route.continue();
    });
    await page.click('#split-tunnel-custom');
    await page.keyboard.type('b.example');
    const storedText = async () => JSON.parse((await stack.callBackEnd('LoadAppData')).result).splitTunnelCustom;
    await until('the whole text saved', async () => (await storedText()) === 'b.example');
    // And it stays: no earlier save is still out to overwrite it.
    await until('every save answered', async () => held && out === 0);
    assert.equal(await storedText(), 'b.example');
    assert.equal(most, 1, 'saves overlapped');
  });
});
