// The connection through what the system does and what the core says late: sleep and resume,
// network changes, a start whose answer comes after the core came up, and how soon a loss shows.
// The simulator's core and the real devhost, in real time; the system's events go through the
// devhost as its watcher would send them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { devhostOnly, expectTray, fileBrowser, until, withSimStack } from './harness.mjs';

const file = fileBrowser({ simulator: true, windowsClient: devhostOnly('the system events are sent through the devhost') || '' });
const { skip } = file;

const SIGNED_IN = ['demo', 'demo'];
const OPTIONS = { sim: { startDelayMs: 300 }, signedIn: SIGNED_IN };
const withSaved = (record, extra = () => {}) => ({
  ...OPTIONS,
  beforeLoad: async (stack) => {
    await stack.callBackEnd('SaveAppData', JSON.stringify(record));
    await extra(stack);
  },
});
const HOME = '198.51.100.23';
const AWAY = '203.0.113.45';
const OFFLINE_TEXT = 'Offline: waiting for the network';

const headingText = (page) => page.textContent('#connection-status-text');
const note = (page) => page.$eval('#connection-note', (n) => (n.hidden ? null : n.textContent));
const switchOn = (page) => page.$eval('#connect-toggle', (t) => t.checked);
const address = (page) => page.textContent('#ip-info-address');
const titles = async (stack) => (await stack.state()).notifications.map((n) => n.title);

async function system(stack, what) {
  const res = await stack.request('POST', `/devhost/system/${what}`);
  assert.equal(res.status, 204, what);
}

async function connect(stack, page) {
  await page.click('#connect-toggle + .slider');
  await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
  await page.waitForFunction((a) => document.getElementById('ip-info-address').textContent === a, AWAY);
}

// The core started by someone else (another request of ours that the page gave up on, say).
async function startCoreBehindThePage(stack) {
  const token = fs.readFileSync(path.join(stack.dir, 'secrets', 'ServiceToken.sz'), 'utf8');
  const res = await fetch(`${stack.coreBase}/start`, {
    method: 'POST',
    headers: { 'X-Auth-Token': token, 'Content-Type': 'application/json' },
    body: '{}',
  });
  assert.equal(res.status, 200);
}

test('a start whose failed answer comes after the core was seen running leaves the page connected', { skip }, async () => {
  await withSimStack(file.browser, OPTIONS, async (stack, page) => {
    await startCoreBehindThePage(stack);
    // The start's answer: a failure, after the status poll has seen the core running.
    await stack.inject('/start', { status: 504, body: { error: 'gateway timeout' }, delayMs: 4500, times: 1 });
    await page.click('#connect-toggle + .slider');
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
    await until('the late answer of the start', async () => stack.answersOf('StartCore') === 1, 15000);
    await page.waitForTimeout(500);
    assert.equal(await headingText(page), 'connected');
    assert.equal(await switchOn(page), true);
    await expectTray(stack, 'Disconnect');
    assert.equal((await stack.simState()).tunnelUp, true);
    assert.equal(stack.callsOf('StopCore'), 0);
    assert.ok(stack.consoleLines.some((l) => l.startsWith('Late answer set aside')), 'the late answer is logged');
  });
});

test('a core that stops on its own shows within 8 s', { skip }, async () => {
  await withSimStack(file.browser, withSaved({ reconnectAutomatically: false }), async (stack, page) => {
    await connect(stack, page);
    await stack.stopCoreOnItsOwn();
    const from = Date.now();
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'disconnected', null, { timeout: 30000 });
    const ms = Date.now() - from;
    console.log(`# core stopped -> "disconnected": ${ms} ms`);
    assert.ok(ms < 8000, `${ms} ms`);
    assert.equal(await note(page), 'Connection lost');
  });
});

test('turning "Reconnect automatically" off during a pause ends the attempts', { skip }, async () => {
  await withSimStack(file.browser, OPTIONS, async (stack, page) => {
    await connect(stack, page);
    await stack.inject('/start', { status: 500, body: 'core broken', times: 3 });
    await stack.stopCoreOnItsOwn();
    await page.waitForFunction(() => document.getElementById('connection-note').textContent === 'Reconnecting (2 of 3)', null, { timeout: 20000 });
    const starts = stack.callsOf('StartCore');
    await page.click('#settings-btn');
    await page.click('#reconnect-toggle + .slider');
    await page.waitForFunction(() => !document.getElementById('connect-toggle').checked);
    assert.equal(await note(page), 'Connection lost');
    await expectTray(stack, 'Connect', { wait: true });
    // Attempt 2 was due 5 s after the first failed.
    await page.waitForTimeout(7000);
    assert.equal(stack.callsOf('StartCore'), starts, 'no attempt after the setting went off');
    assert.deepEqual(await titles(stack), ['Velkor VPN: connection lost, reconnecting'], 'the user made that change: no second notification');
  });
});

test('resumed with the tunnel dead: checked, looked up and started again at once', { skip }, async () => {
  await withSimStack(file.browser, OPTIONS, async (stack, page) => {
    await connect(stack, page);
    const starts = stack.callsOf('StartCore');
    const lookups = stack.callsOf('GetMyIP');
    await stack.stopCoreOnItsOwn();
    const from = Date.now();
    await system(stack, 'resumed');
    await until('the first new start', async () => stack.callsOf('StartCore') > starts, 10000);
    const ms = Date.now() - from;
    console.log(`# resumed with the tunnel dead -> first new start: ${ms} ms`);
    // Two checks, the session check and the start, with no pause between them.
    assert.ok(ms < 2000, `${ms} ms`);
    assert.ok(stack.callsOf('GetMyIP') > lookups, 'the address is looked up');
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
    assert.equal(await switchOn(page), true);
    assert.deepEqual(await titles(stack), ['Velkor VPN: connection lost, reconnecting', 'Velkor VPN: connected again']);
  });
});

test('resumed with the tunnel up: checked and looked up, nothing else', { skip }, async () => {
  await withSimStack(file.browser, OPTIONS, async (stack, page) => {
    await connect(stack, page);
    await page.waitForTimeout(300);
    const [checks, lookups] = [stack.callsOf('GetCoreStatus'), stack.callsOf('GetMyIP')];
    await system(stack, 'resumed');
    await until('the check and the lookup', async () => stack.callsOf('GetCoreStatus') > checks && stack.callsOf('GetMyIP') > lookups, 2000);
    await page.waitForTimeout(3000);
    assert.equal(await headingText(page), 'connected');
    assert.equal(stack.callsOf('StartCore'), 1);
    assert.deepEqual(await titles(stack), []);
  });
});

test('a network change shows the new address at once', { skip }, async () => {
  await withSimStack(file.browser, withSaved({ reconnectAutomatically: false }), async (stack, page) => {
    await connect(stack, page);
    // The tunnel went with the old network: traffic now leaves from home.
    await stack.stopCoreOnItsOwn();
    const from = Date.now();
    await system(stack, 'network-changed');
    await page.waitForFunction((a) => document.getElementById('ip-info-address').textContent === a, HOME, { timeout: 20000 });
    const ms = Date.now() - from;
    console.log(`# network-changed -> new address in the IP box: ${ms} ms`);
    assert.ok(ms < 1000, `${ms} ms`);
  });
});

test('offline holds the attempts and says so; online makes one at once', { skip }, async () => {
  await withSimStack(file.browser, OPTIONS, async (stack, page) => {
    await connect(stack, page);
    await system(stack, 'offline');
    await page.waitForFunction((t) => document.getElementById('connection-note').textContent === t, OFFLINE_TEXT);
    await stack.stopCoreOnItsOwn();
    await until('the loss', async () => (await titles(stack)).length === 1, 10000);
    assert.equal(await note(page), OFFLINE_TEXT);
    await expectTray(stack, 'Disconnect', { wait: true });
    // Attempt 1 would have come 2 s after the loss.
    await page.waitForTimeout(4000);
    assert.equal(stack.callsOf('StartCore'), 1, 'no attempt while offline');
    const from = Date.now();
    await system(stack, 'online');
    await until('the attempt', async () => stack.callsOf('StartCore') === 2, 5000);
    console.log(`# online -> attempt: ${Date.now() - from} ms`);
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
    assert.equal(await note(page), null);
  });
});

test('"Connect on start" waits for the network', { skip }, async () => {
  const options = withSaved({ connectOnStart: true }, (stack) => system(stack, 'offline'));
  await withSimStack(file.browser, options, async (stack, page) => {
    await page.waitForFunction((t) => document.getElementById('connection-note').textContent === t, OFFLINE_TEXT, { timeout: 15000 });
    await page.waitForTimeout(3000);
    assert.equal(stack.callsOf('StartCore'), 0, 'no start while offline');
    assert.equal(await switchOn(page), false);
    await system(stack, 'online');
    await page.waitForFunction(() => document.getElementById('connection-status-text').textContent === 'connected', null, { timeout: 15000 });
    assert.equal(stack.callsOf('StartCore'), 1);
    assert.equal(await note(page), null);
  });
});
