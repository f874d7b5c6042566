// A running tunnel is watched: a core service that stops on its own puts the page at rest with a
// reason, and answers that tell nothing about the tunnel change nothing. The simulator's core and
// the real devhost; the page's clock is driven past the checks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expectTray, fileBrowser, until, withSimStack } from './harness.mjs';
import { WATCH_MS } from '../../src/tunnel.js';

const file = fileBrowser({ simulator: true });
const { skip } = file;

const SIGNED_IN = ['demo', 'demo'];
const OPTIONS = { sim: { startDelayMs: 300 }, signedIn: SIGNED_IN, clock: true };
// The user turned reconnecting off: a loss rests at once.
const NO_RECONNECT = {
  ...OPTIONS,
  beforeLoad: (stack) => stack.callBackEnd('SaveAppData', JSON.stringify({ reconnectAutomatically: false })),
};
const headingText = (page) => page.textContent('#connection-status-text');
const note = (page) => page.$eval('#connection-note', (n) => (n.hidden ? null : n.textContent));
const switchOn = (page) => page.$eval('#connect-toggle', (t) => t.checked);

const statusAnswers = (stack) => stack.answersOf('GetCoreStatus');

async function connect(stack, page) {
  await page.click('#connect-toggle + .slider');
  await page.clock.fastForward(2000);
  await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
  await expectTray(stack, 'Disconnect', { wait: true });
  await page.waitForFunction(() => document.getElementById('ip-info-address').textContent === '203.0.113.45');
}

// Moves the page's clock to the next check and waits for its answer (up to the client's limit).
async function nextCheck(stack, page) {
  const before = statusAnswers(stack);
  await page.clock.fastForward(WATCH_MS);
  await until('a status check to end', async () => statusAnswers(stack) > before, 15000);
  await page.waitForTimeout(100); // the answer's handling
}

test('reconnect off, a core that stops on its own: the page rests with the reason, the tray offers Connect, one notification', { skip }, async () => {
  await withSimStack(file.browser, NO_RECONNECT, async (stack, page) => {
    await connect(stack, page);
    await nextCheck(stack, page);
    assert.equal(await headingText(page), 'connected', 'a check of a running core changes nothing');

    await stack.stopCoreOnItsOwn();
    await nextCheck(stack, page);
    assert.equal(await headingText(page), 'connected', 'one answer is not yet a loss');
    // The window shown again checks at once, with no timer due.
    const before = statusAnswers(stack);
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await until('the check on showing the window', async () => statusAnswers(stack) > before);
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'disconnected');
    assert.equal(await note(page), 'Connection lost');
    assert.equal(await switchOn(page), false);
    assert.deepEqual(await page.$eval('#connection-status-text', (h) => [...h.classList]), []);
    await expectTray(stack, 'Connect', { wait: true });
    await page.waitForFunction(() => document.getElementById('ip-info-address').textContent === '198.51.100.23');
    await until('the notification', async () => (await stack.state()).notifications.length > 0);
    const { notifications } = await stack.state();
    assert.equal(notifications.length, 1);
    assert.match(notifications[0].title, /connection lost/i);
    assert.equal(stack.callsOf('StopCore'), 0, 'nothing to stop');
    await stack.screenshot('main-connection-lost-1000x600');

    // The line stays while nothing happens; no more checks run.
    const checks = stack.callsOf('GetCoreStatus');
    await page.clock.fastForward(30000);
    await page.waitForTimeout(200);
    assert.equal(stack.callsOf('GetCoreStatus'), checks);
    assert.equal(await note(page), 'Connection lost');

    // A new connect is a plain connect, and the switch change clears the line.
    await connect(stack, page);
    assert.equal(await note(page), null);
    assert.equal((await stack.state()).notifications.length, 1);
  });
});

test('answers that are not two losses in a row change nothing', { skip }, async () => {
  const cases = [
    { name: 'not running once, then running again', inject: [{ status: 200, body: { isRunning: false }, times: 1 }], checks: 3, logged: 0 },
    // A hung core (the client's 10-second limit) and then a garbled answer: logged once, not per check.
    { name: 'a timeout and a bad answer', inject: [{ hang: true, times: 1 }, { status: 200, body: 'not json', times: 1 }], checks: 3, logged: 1 },
  ];
  for (const c of cases) {
    await withSimStack(file.browser, NO_RECONNECT, async (stack, page) => {
      await connect(stack, page);
      for (const inj of c.inject) {
        await stack.inject('/status', inj);
        await nextCheck(stack, page);
      }
      for (let i = c.inject.length; i < c.checks; i++) await nextCheck(stack, page);
      assert.equal(await headingText(page), 'connected', c.name);
      assert.equal(await switchOn(page), true, c.name);
      assert.equal(await note(page), null, c.name);
      await expectTray(stack, 'Disconnect', { message: c.name });
      assert.equal((await stack.state()).notifications.length, 0, c.name);
      const logged = stack.consoleLines.filter((l) => l.startsWith('Core status check failed')).length;
      assert.equal(logged, c.logged, c.name);
    });
  }
});

const heading = (page) => page.$eval('#connection-status-text', (h) => ({ text: h.textContent, classes: [...h.classList] }));

// Two checks that find the core down: the loss, with reconnect on (the default).
async function loseTunnel(stack, page) {
  // From here the page's time moves only when the test moves it, so the pauses can be measured.
  await pauseClock(page);
  await stack.stopCoreOnItsOwn();
  await nextCheck(stack, page);
  await nextCheck(stack, page);
  await page.waitForFunction(() => document.getElementById('connection-note').textContent === 'Reconnecting (1 of 3)');
}

// Stops the page's clock a moment ahead of its present time (which keeps moving until then).
async function pauseClock(page) {
  for (let margin = 500; ; margin *= 2) {
    try {
      await page.clock.pauseAt(await page.evaluate((ms) => Date.now() + ms, margin));
      return;
    } catch (err) {
      if (margin > 8000 || !/past/.test(err.message)) throw err;
    }
  }
}

// Runs the pause before the next attempt and waits until that attempt's start has been answered.
async function nextAttempt(stack, page, ms) {
  const before = stack.callsOf('StartCore');
  const answered = stack.answersOf('StartCore');
  await page.clock.fastForward(ms);
  await until('the attempt to start the core', async () => stack.callsOf('StartCore') > before, 15000);
  await until('the answer to that start', async () => stack.answersOf('StartCore') > answered, 15000);
  await page.waitForTimeout(100); // the answer's handling
}

test('reconnect on: a core that stops on its own is started again after about 2 s', { skip }, async () => {
  await withSimStack(file.browser, OPTIONS, async (stack, page) => {
    await connect(stack, page);
    await loseTunnel(stack, page);
    const h = await heading(page);
    assert.match(h.text, /^connecting\.\.\.?$/);
    assert.deepEqual(h.classes, ['connecting']);
    assert.equal(await switchOn(page), true, 'the switch stays on');
    await expectTray(stack, 'Disconnect', { wait: true });
    // Told at once, and the address traffic leaves from is shown.
    await until('the notification', async () => (await stack.state()).notifications.length > 0);
    assert.match((await stack.state()).notifications[0].title, /connection lost, reconnecting/);
    await page.waitForFunction(() => document.getElementById('ip-info-address').textContent === '198.51.100.23');
    await stack.screenshot('main-reconnecting-1000x600');

    // Nothing before the pause is over.
    await page.clock.fastForward(1500);
    await page.waitForTimeout(200);
    assert.equal(stack.callsOf('StartCore'), 1, 'no attempt before 2 s');
    await nextAttempt(stack, page, 500);
    assert.equal(stack.callsOf('ValidateSession'), 1, 'the session is asked before the attempt');
    // The clock stands still between the test's moves, so the one poll the next move fires must
    // find the core up. A fixed wait after the call raced a loaded machine (the core comes up a
    // moment after its start is answered): the poll found it down, and no other poll came.
    await until('the tunnel to come up', async () => (await stack.simState()).tunnelUp, 15000);
    await page.clock.fastForward(2000);
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
    assert.equal(await note(page), null);
    await expectTray(stack, 'Disconnect', { wait: true });
    assert.equal((await stack.simState()).tunnelUp, true);
    await until('the second notification', async () => (await stack.state()).notifications.length > 1);
    assert.deepEqual((await stack.state()).notifications.map((n) => n.title), ['Velkor VPN: connection lost, reconnecting', 'Velkor VPN: connected again']);
    await page.waitForFunction(() => document.getElementById('ip-info-address').textContent === '203.0.113.45');
    assert.equal(stack.callsOf('StopCore'), 0);
  });
});

test('reconnect on: three failed attempts at 2, 5 and 15 s, then the page stops the last start and rests, told at the loss and at the end', { skip }, async () => {
  await withSimStack(file.browser, OPTIONS, async (stack, page) => {
    await connect(stack, page);
    await stack.inject('/start', { status: 500, body: 'core broken', times: 3 });
    await loseTunnel(stack, page);
    for (const [n, ms] of [[1, 2000], [2, 5000], [3, 15000]]) {
      assert.equal(await note(page), `Reconnecting (${n} of 3)`);
      // Not a moment before its pause is over.
      await page.clock.fastForward(ms - 500);
      await page.waitForTimeout(200);
      assert.equal(stack.callsOf('StartCore'), n, `attempt ${n} waits for its pause`);
      await nextAttempt(stack, page, 500);
      if (n < 3) assert.match((await heading(page)).text, /^connecting/, 'the failure text of an attempt is not shown');
    }
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'disconnected');
    assert.equal(await note(page), 'Connection lost');
    assert.equal(await switchOn(page), false);
    await until('the notification', async () => (await stack.state()).notifications.length > 1);
    assert.deepEqual((await stack.state()).notifications.map((n) => n.title), ['Velkor VPN: connection lost, reconnecting', 'Velkor VPN: connection lost']);
    await expectTray(stack, 'Connect', { wait: true });
    // The last start may have reached the core: it is stopped before the page rests.
    assert.equal(stack.callsOf('StopCore'), 1);
    // At rest: no more attempts.
    await page.clock.fastForward(60000);
    await page.waitForTimeout(200);
    assert.equal(stack.callsOf('StartCore'), 4);
  });
});

test('reconnect on: the tray, a sign-out or an invalid session during the pause ends the attempts', { skip }, async () => {
  const cases = [
    { name: 'the tray', act: (stack) => stack.trayClick('Disconnect'), panel: 'main-control-panel' },
    {
      name: 'a sign-out',
      act: async (stack, page) => {
        await page.click('#settings-btn');
        await page.click('#logout-btn');
        await page.click('#confirm-yes-btn');
      },
      panel: 'login-panel',
    },
    {
      // The provider ended this device's session: the pause ends in a sign-out, not an attempt.
      name: 'an invalid session',
      act: async (stack, page) => {
        const id = Number(/^Device (\d+)$/.exec(await page.textContent('#main-device-name'))[1]);
        const ended = await stack.sim('POST', '/api/app/delete-session', { username: 'demo', password: 'demo', session_id_to_delete: id });
        assert.equal(ended.status, 200);
        await page.clock.fastForward(2000);
      },
      panel: 'login-panel',
    },
  ];
  for (const c of cases) {
    await withSimStack(file.browser, OPTIONS, async (stack, page) => {
      await connect(stack, page);
      await loseTunnel(stack, page);
      await c.act(stack, page);
      await stack.waitForPanel(c.panel);
      await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'disconnected');
      assert.equal(await note(page), null, c.name);
      assert.equal(await switchOn(page), false, c.name);
      await page.clock.fastForward(30000);
      await page.waitForTimeout(300);
      assert.equal(stack.callsOf('StartCore'), 1, `${c.name}: no attempt after it`);
      assert.equal((await stack.state()).notifications.length, 1, `${c.name}: only the loss's`);
    });
  }
});
