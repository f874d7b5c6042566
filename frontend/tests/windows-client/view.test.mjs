// The Windows client's browser view as the runtime sees it: what it asks of the runtime (read
// from the stand-in's record), how the page is kept dark, private and closed to prompts, and what
// the client does when the browser's processes fail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { until } from '../browser/harness.mjs';
import { WindowsClient, signIn, skip } from './client.mjs';

const calls = (client, name) => client.records().filter((r) => r.call === name);
const last = (client, name) => calls(client, name).pop();
const count = (text, part) => text.split(part).length - 1;
const mainView = (p) => p.waitForFunction(() => document.getElementById('main-username').textContent === 'demo', null, { timeout: 20000 });
const mark = (p) => p.evaluate(() => { window.__earlier = true; });
const loadedAgain = (p) => p.waitForFunction(() => !window.__earlier, null, { timeout: 20000 });

test('the view: dark before the first paint, no autofill, the window\'s moves and focus, no permission, no download', { skip }, async () => {
  await WindowsClient.run({}, async (client, page) => {
    const env = last(client, 'environment created');
    assert.ok(['STA', 'MAINSTA'].includes(env.apartment), env.apartment);
    // Dark from the first frame: the runtime reads the colour when it makes the controller.
    assert.equal(last(client, 'controller created').backgroundEnv, 'FF0A0A0A');
    const settings = Object.fromEntries(calls(client, 'setting').map((r) => [r.name, r.value]));
    assert.deepEqual([settings.IsGeneralAutofillEnabled, settings.IsPasswordAutosaveEnabled], [false, false]);
    // No dialog can stop the page the tray drives while nobody sees it.
    assert.equal(settings.AreDefaultScriptDialogsEnabled, false);
    // A runtime with every interface: nothing is reported missing.
    assert.equal(client.clientLog().includes('lacks'), false, client.clientLog());
    assert.equal(last(client, 'put_PreferredColorScheme')?.value, 'dark');
    assert.deepEqual(
      await page.evaluate(() => [matchMedia('(prefers-color-scheme: dark)').matches, getComputedStyle(document.documentElement).colorScheme]),
      [true, 'dark'],
    );

    const moves = calls(client, 'NotifyParentWindowPositionChanged').length;
    client.moveWindow();
    await until('the move told to the view', async () => calls(client, 'NotifyParentWindowPositionChanged').length > moves);

    // Shown again from the tray, the page has the keyboard: typing reaches the sign-in form.
    client.closeWindow();
    await until('hidden', async () => last(client, 'put_MemoryUsageTargetLevel')?.value === 'low');
    const focused = calls(client, 'MoveFocus').length;
    client.trayClick('Show Window');
    await until('the focus moved into the page', async () => calls(client, 'MoveFocus').length > focused);
    assert.equal(last(client, 'MoveFocus').reason, 'programmatic');
    assert.equal(last(client, 'put_MemoryUsageTargetLevel').value, 'normal');

    // Minimised is as hidden: the memory goes down, and comes back with the window.
    await page.evaluate(() => window.velkor.window.minimise());
    await until('minimised: memory lowered', async () => last(client, 'put_MemoryUsageTargetLevel')?.value === 'low');
    client.trayClick('Show Window');
    await until('restored: memory back', async () => last(client, 'put_MemoryUsageTargetLevel')?.value === 'normal');

    // Hidden, an alert does not stop the page.
    client.closeWindow();
    await until('hidden again', async () => last(client, 'put_MemoryUsageTargetLevel')?.value === 'low');
    await page.evaluate(() => { setTimeout(() => alert('while hidden'), 0); });
    await until('the dialog', async () => calls(client, 'dialog').length > 0);
    assert.deepEqual(calls(client, 'dialog').filter((r) => r.open), []);
    client.trayClick('Show Window');

    // A program the client opens (here cmd.exe as the handler of web addresses) does not inherit
    // the variable the runtime read; it does inherit the rest of the client's environment.
    const opened = path.join(client.dir, 'opened-env.txt');
    const winPath = (p) => `Z:${p.replace(/\//g, '\\')}`;
    client.regAdd('HKLM\\Software\\Classes\\http\\shell\\open\\command', null,
      `C:\\windows\\system32\\cmd.exe /c set >${winPath(opened)}.part & move ${winPath(opened)}.part ${winPath(opened)} & rem "%1"`);
    await page.evaluate(() => window.velkor.app.BrowserOpenURL('http://example.invalid/'));
    await until('the opened program', async () => fs.existsSync(opened), 30000);
    const inherited = fs.readFileSync(opened, 'latin1');
    assert.match(inherited, /^VELKOR_TEST_WEBVIEW2_CDP=/im);
    assert.doesNotMatch(inherited, /WEBVIEW2_DEFAULT_BACKGROUND_COLOR/i);

    // Every permission is refused without a prompt; every download is cancelled.
    assert.equal(await page.evaluate(() => Notification.requestPermission()), 'denied');
    assert.equal(last(client, 'permission').state, 'deny');
    await page.evaluate(() => {
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob(['x'], { type: 'text/plain' }));
      a.download = 'x.txt';
      document.body.append(a);
      a.click();
      a.remove();
    });
    await until('the download', async () => calls(client, 'download').length > 0);
    assert.equal(last(client, 'download').cancelled, true);
    assert.equal(last(client, 'download').ui, undefined);
  });
});

test('the view after its browser fails: the page loads again, the view is made again, and repeated failures end the run', { skip }, async () => {
  await WindowsClient.run({ standIn: { VELKOR_TEST_WEBVIEW2_HANG_MS: '1500' } }, async (client, firstPage) => {
    let page = firstPage;
    await signIn(page);
    await mainView(page);

    // The render process ends: the page loads again, still signed in.
    await mark(page);
    await client.crashPage();
    await until('the page loaded again', async () => client.clientLog().includes("the page's process ended; loading the page again"));
    page = await client.reattach();
    await loadedAgain(page);
    await mainView(page);
    assert.deepEqual(calls(client, 'ProcessFailed').map((r) => r.kind), ['RENDER_PROCESS_EXITED']);
    // Each failure is logged with what the runtime tells of it.
    assert.match(client.clientLog(), /WebView2 process failed: kind RENDER_PROCESS_EXITED, reason \w+, exit code -?\d+, process "[^"]*"/);

    // The page stops answering.
    await mark(page);
    await page.evaluate(() => setTimeout(() => { for (;;) { /* hung */ } }, 0));
    await until('the hung page loaded again', async () => client.clientLog().includes('the page stopped answering; loading the page again'), 20000);
    page = await client.reattach();
    await loadedAgain(page);
    await mainView(page);
    assert.match(client.clientLog(), /WebView2 process failed: kind RENDER_PROCESS_UNRESPONSIVE, reason UNRESPONSIVE, exit code 259/);

    // The browser itself ends: the view is made again in the same window, on the new browser.
    const parent = last(client, 'controller created').parent;
    const restarted = await client.restartBrowser();
    assert.ok(client.clientLog().includes('the browser process of the window ended; making the view again'));
    assert.match(client.clientLog(), /WebView2 process failed: kind BROWSER_PROCESS_EXITED, reason UNEXPECTED/);
    assert.equal(last(client, 'controller created').parent, parent);
    await mainView(restarted);

    // Each recovery ran after the failure's handler had returned, not inside it (a heartbeat
    // posted from the handler is no recovery; the stand-in's own test shows the mark works).
    const recovery = new Set(['Navigate', 'Reload', 'Close', 'CreateCoreWebView2Controller', 'environment created']);
    const inside = client.records().filter((r) => r.inHandler === 'ProcessFailed');
    assert.deepEqual(inside.filter((r) => recovery.has(r.call)).map((r) => r.call), []);

    // A fourth failure within minutes: the run ends as a view failure.
    await client.crashPage();
    assert.equal(await client.exited(), 1);
    assert.match(client.clientLog(), /the browser view kept failing/);
  });
});

test('a page that loads again gets no answer to a call of the page before it', { skip }, async () => {
  await WindowsClient.run({}, async (client, page) => {
    await signIn(page);
    await page.waitForFunction(() => document.getElementById('main-username').textContent === 'demo', null, { timeout: 20000 });
    const marker = 'asked by the page before';
    // A page message is recorded as the JSON string it posted; a host message as its JSON.
    const docOf = (r) => {
      try {
        const v = JSON.parse(r.json);
        return (typeof v === 'string' ? JSON.parse(v) : v).doc;
      } catch {
        return undefined;
      }
    };
    const statusCalls = async () => (await client.stack.simState()).requests['/status'] || 0;
    const slowStatus = () => client.stack.inject('/status', { status: 200, delayMs: 2500, times: 1, body: { isRunning: false, error: marker } });
    const before = await statusCalls();
    await slowStatus();
    await page.evaluate(() => { window.velkor.app.GetCoreStatus(); });
    await until('the slow status request', async () => (await statusCalls()) > before);
    // A call the old document makes while it goes, after the navigation started: the next status
    // request is slow too.
    await page.evaluate(() => addEventListener('pagehide', () => { window.velkor.app.GetCoreStatus(); }));
    const oldDoc = docOf(last(client, 'WebMessageReceived'));
    assert.ok(oldDoc, 'the page\'s messages carry its document\'s id');
    await slowStatus();
    const reloadedAt = client.records().length;
    await page.reload();
    await page.waitForSelector('.app-layout:not(.loading)', { timeout: 30000 });
    assert.ok(client.records().slice(reloadedAt).some((r) => r.call === 'NavigationStarting'));
    // The new page's own calls are answered; the old page's answers, once they come, go nowhere.
    assert.equal(await page.evaluate(() => window.velkor.app.GetCoreStatus().then((s) => JSON.parse(s).isRunning)), false);
    await new Promise((r) => setTimeout(r, 3000));
    const after = client.records().slice(reloadedAt);
    const firstNew = after.findIndex((r) => r.call === 'WebMessageReceived' && docOf(r) && docOf(r) !== oldDoc);
    assert.ok(firstNew >= 0, 'the new document spoke');
    const newDoc = docOf(after[firstNew]);
    const answers = after.slice(firstNew).filter((r) => r.call === 'PostWebMessageAsJson' && JSON.parse(r.json).kind === 'answer');
    assert.ok(answers.length > 0);
    assert.deepEqual(answers.filter((r) => docOf(r) !== newDoc).map((r) => r.json), []);
  });
});

test('a slow runtime: the page loads only once the bridge script is in, on every new view', { skip }, async () => {
  // The script's completion comes late; a navigation before it would load a page without the bridge.
  await WindowsClient.run({ standIn: { VELKOR_TEST_WEBVIEW2_SCRIPT_DELAY_MS: '1500', VELKOR_TEST_WEBVIEW2_HANG_MS: '1000' } }, async (client, firstPage) => {
    let page = firstPage;
    assert.equal(await page.evaluate(() => typeof window.velkor?.app?.GetCoreStatus), 'function');
    await signIn(page);
    await mainView(page);

    // Hidden, the runtime cannot tell a hung page: the client's own heartbeat does, and the view
    // made again (with the late script again) serves the tray.
    client.closeWindow();
    await until('hidden', async () => last(client, 'put_MemoryUsageTargetLevel')?.value === 'low');
    await mark(page);
    const controllers = calls(client, 'controller created').length;
    await page.evaluate(() => setTimeout(() => { for (;;) { /* hung */ } }, 0));
    await until('the hidden hung page noticed', async () => client.clientLog().includes('the hidden page did not answer its heartbeat'), 20000);
    await until('a new view', async () => calls(client, 'controller created').length > controllers, 20000);
    page = await client.reattach();
    await loadedAgain(page);
    await mainView(page);
    client.trayClick('Connect');
    await until('the tunnel up from the tray', async () => (await client.stack.simState()).tunnelUp === true, 20000);

    // Shown, a page busy for a moment (one report of the runtime) is left alone.
    client.trayClick('Show Window');
    await until('shown', async () => last(client, 'put_MemoryUsageTargetLevel')?.value === 'normal');
    await mark(page);
    const reloads = count(client.logFileText(), 'the page stopped answering; loading the page again');
    await page.evaluate(() => setTimeout(() => { const end = Date.now() + 1500; while (Date.now() < end) { /* busy */ } }, 0));
    await until('the runtime reported it', async () => client.clientLog().includes('the page is not answering; waiting for it'), 10000);
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(count(client.logFileText(), 'the page stopped answering; loading the page again'), reloads);
    assert.equal(await page.evaluate(() => window.__earlier), true);
  });
});

test('creation failures: the controller once more, then a new environment, then the run ends', { skip }, async () => {
  // Two failed controllers: the second is made on a new environment, and the page comes up.
  await WindowsClient.run({ standIn: { VELKOR_TEST_WEBVIEW2_FAIL: 'controller:1:0x80004005,controller:2:0x80004005' } }, async (client, page) => {
    assert.equal(calls(client, 'environment created').length, 2);
    assert.equal(calls(client, 'controller created').length, 1);
    const log = client.logFileText();
    assert.ok(log.includes('failed to create the WebView2 controller (0x80004005); trying once more'), log);
    assert.ok(log.includes('starting again from a new WebView2 environment'), log);
    assert.equal(await page.evaluate(() => typeof window.velkor.app.GetCoreStatus), 'function');
  });
  // A dead environment (ERROR_INVALID_STATE) goes straight to a new one; two more failures there
  // end the run with the error.
  const client = new WindowsClient();
  try {
    await client.start({ standIn: { VELKOR_TEST_WEBVIEW2_FAIL: 'controller:1:0x8007139F,controller:2:0x80004005,controller:3:0x80004005' } }).catch(() => {});
    assert.equal(await client.exited(60000), 1);
    assert.equal(calls(client, 'environment created').length, 2);
    const log = client.logFileText();
    assert.equal(count(log, 'trying once more'), 1, log);
    assert.match(log, /failed to create the browser view: failed to create the WebView2 controller/);
  } finally {
    await client.close();
  }
});

test('an older runtime: each missing interface is said once by name, and the client runs on', { skip }, async () => {
  await WindowsClient.run({ standIn: { VELKOR_TEST_WEBVIEW2_WITHOUT: 'ICoreWebView2_19,ICoreWebView2_13' } }, async (client, page) => {
    for (let i = 0; i < 2; ++i) {
      client.closeWindow();
      client.trayClick('Show Window');
    }
    await until('shown', async () => (await page.evaluate(() => document.visibilityState)) === 'visible');
    const log = client.logFileText();
    assert.equal(count(log, 'the WebView2 runtime lacks ICoreWebView2_19'), 1, log);
    assert.equal(count(log, 'the WebView2 runtime lacks ICoreWebView2_13'), 1, log);
    assert.equal(calls(client, 'put_MemoryUsageTargetLevel').length, 0);
    await signIn(page);
    await mainView(page);
  });
});

test('a new runtime version: the view moves to it at the next hide, not while shown', { skip }, async () => {
  await WindowsClient.run({ standIn: { VELKOR_TEST_WEBVIEW2_NEW_VERSION_AFTER_MS: '2000' } }, async (client, page) => {
    await until('the new version announced', async () => calls(client, 'NewBrowserVersionAvailable').length > 0, 15000);
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(calls(client, 'environment created').length, 1, 'moved while shown');
    await mark(page);
    client.closeWindow();
    await until('a new environment', async () => calls(client, 'environment created').length === 2, 30000);
    assert.ok(calls(client, 'Close').length >= 1);
    const again = await client.reattach();
    await loadedAgain(again);
    await signIn(again);
    await mainView(again);
    // The new environment runs the newest version: still hidden, the view stays where it is.
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(calls(client, 'environment created').length, 2, 'moved again with nothing newer');
    assert.equal(calls(client, 'NewBrowserVersionAvailable').length, 1);
  });
});
