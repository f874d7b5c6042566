// A running tunnel is watched: a core service that stops on its own puts the page at rest with a
// reason, and answers that tell nothing about the tunnel change nothing. The simulator's core and
// the real devhost; the page's clock is driven past the 10-second checks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileBrowser, until, withSimStack } from './harness.mjs';

const file = fileBrowser({ simulator: true });
const { skip } = file;

const SIGNED_IN = ['demo', 'demo'];
const OPTIONS = { sim: { startDelayMs: 300 }, signedIn: SIGNED_IN, clock: true };
const headingText = (page) => page.textContent('#connection-status-text');
const note = (page) => page.$eval('#connection-note', (n) => (n.hidden ? null : n.textContent));
const switchOn = (page) => page.$eval('#connect-toggle', (t) => t.checked);
const trayWants = async (stack) => (await stack.trayTitles()).filter((t) => t === 'Connect' || t === 'Disconnect');

// Counts the status answers the page has received, so a check is known to have ended.
function statusAnswers(page) {
  const seen = { n: 0 };
  page.on('requestfinished', (req) => {
    if (req.url().includes('/bridge/call/GetCoreStatus')) seen.n += 1;
  });
  page.on('requestfailed', (req) => {
    if (req.url().includes('/bridge/call/GetCoreStatus')) seen.n += 1;
  });
  return seen;
}

async function connect(stack, page) {
  await page.click('#connect-toggle + .slider');
  await page.clock.fastForward(2000);
  await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
  await until('the tray to offer Disconnect', async () => (await trayWants(stack))[0] === 'Disconnect');
  await page.waitForFunction(() => document.getElementById('ip-info-address').textContent === '203.0.113.45');
}

// Moves the page's clock to the next check and waits for its answer (up to the client's limit).
async function nextCheck(page, seen) {
  const before = seen.n;
  await page.clock.fastForward(10000);
  await until('a status check to end', async () => seen.n > before, 15000);
  await page.waitForTimeout(100); // the answer's handling
}

test('a core that stops on its own: the page rests with the reason, the tray offers Connect, one notification', { skip }, async () => {
  await withSimStack(file.browser, OPTIONS, async (stack, page) => {
    const seen = statusAnswers(page);
    await connect(stack, page);
    await nextCheck(page, seen);
    assert.equal(await headingText(page), 'connected', 'a check of a running core changes nothing');

    await stack.stopCoreOnItsOwn();
    await nextCheck(page, seen);
    assert.equal(await headingText(page), 'connected', 'one answer is not yet a loss');
    // The window shown again checks at once, with no timer due.
    const before = seen.n;
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await until('the check on showing the window', async () => seen.n > before);
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'disconnected');
    assert.equal(await note(page), 'Connection lost');
    assert.equal(await switchOn(page), false);
    assert.deepEqual(await page.$eval('#connection-status-text', (h) => [...h.classList]), []);
    await until('the tray to offer Connect', async () => (await trayWants(stack))[0] === 'Connect');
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
    await withSimStack(file.browser, OPTIONS, async (stack, page) => {
      const seen = statusAnswers(page);
      await connect(stack, page);
      for (const inj of c.inject) {
        await stack.inject('/status', inj);
        await nextCheck(page, seen);
      }
      for (let i = c.inject.length; i < c.checks; i++) await nextCheck(page, seen);
      assert.equal(await headingText(page), 'connected', c.name);
      assert.equal(await switchOn(page), true, c.name);
      assert.equal(await note(page), null, c.name);
      assert.deepEqual(await trayWants(stack), ['Disconnect'], c.name);
      assert.equal((await stack.state()).notifications.length, 0, c.name);
      const logged = stack.consoleLines.filter((l) => l.startsWith('Core status check failed')).length;
      assert.equal(logged, c.logged, c.name);
    });
  }
});
