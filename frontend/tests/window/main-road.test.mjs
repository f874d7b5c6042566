// The main road in the real WebKitGTK window, driven through WebKitWebDriver: sign in, connect,
// switch off and on again while the stop is slow, disconnect. Needs the test-only automation build of the demo configuration, whose build-time
// endpoints are the simulator's fixed loopback ports below (scripts/test.sh does this):
//
//   cmake -S .. -B ../build/demo -G Ninja -DVELKOR_DEMO=ON
//   cmake --build ../build/demo --target velkor-vpn-automation
//   VELKOR_WINDOW_CLIENT=../build/demo/velkor-vpn-automation dbus-run-session -- npm run test:window
//
// Skipped unless VELKOR_WINDOW_CLIENT names that binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Stack, SIM_BIN, until } from '../browser/harness.mjs';
import { DRIVER, Driver, PORTS, freePort, screenshot, startXvfb } from './window.mjs';

const CLIENT = process.env.VELKOR_WINDOW_CLIENT || '';

const skip = !CLIENT
  ? 'set VELKOR_WINDOW_CLIENT to an automation build with loopback endpoints'
  : ![CLIENT, DRIVER, SIM_BIN, '/usr/bin/Xvfb', '/usr/bin/python3'].every((p) => fs.existsSync(p))
    ? 'missing the client, WebKitWebDriver, the simulator, Xvfb or python3'
    : !process.env.DBUS_SESSION_BUS_ADDRESS
      ? 'run inside dbus-run-session'
      : false;

// A notification daemon of the test's own on the session bus; `received` fills as Notify calls come.
function startNotificationListener(children) {
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'notification-listener.py');
  const child = spawn('/usr/bin/python3', [script], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  const received = [];
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      if (line === 'READY') resolve(received);
      else received.push(JSON.parse(line));
    });
    child.once('exit', (code) => reject(new Error(`the notification listener exited with ${code}`)));
  });
}

// The page's web processes started under the driver, each with whether bubblewrap encloses it.
function webProcesses(rootPid) {
  const rows = execFileSync('ps', ['-eo', 'pid=,ppid=,comm=']).toString().trim().split('\n');
  const procs = new Map(rows.map((r) => r.trim().split(/\s+/)).map(([pid, ppid, comm]) => [Number(pid), { ppid: Number(ppid), comm }]));
  const found = [];
  for (const [pid, p] of procs) {
    if (!p.comm.startsWith('WebKitWebProces')) continue;
    let sandboxed = false;
    let ours = false;
    for (let up = p.ppid; up > 1 && procs.has(up); up = procs.get(up).ppid) {
      if (procs.get(up).comm === 'bwrap') sandboxed = true;
      if (up === rootPid) ours = true;
    }
    if (ours) found.push({ pid, sandboxed });
  }
  return found;
}

test('the main road in the real window: sign in, connect, quick off and on, disconnect, a core that stops on its own', { skip }, async () => {
  const stack = new Stack();
  const extra = [];
  let driver;
  const clientLog = [];
  try {
    // The client's addresses are fixed at build time, so the simulator takes fixed ports.
    await stack.startSimulator({ startDelayMs: 1000, ports: PORTS });
    const secrets = stack.prepareSecrets();
    const display = await startXvfb(extra);
    const notifications = await startNotificationListener(extra);
    const port = await freePort();
    const driverProcess = spawn(DRIVER, [`--port=${port}`], {
      env: {
        PATH: process.env.PATH,
        HOME: stack.dir,
        DISPLAY: display,
        DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
        VELKOR_SECRETS_DIR: secrets,
        ProgramData: path.join(stack.dir, 'ProgramData'),
        AppData: path.join(stack.dir, 'AppData'),
        XDG_RUNTIME_DIR: path.join(stack.dir, 'run'),
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    extra.push(driverProcess);
    driverProcess.stderr.on('data', (b) => {
      clientLog.push(b.toString());
      if (process.env.VELKOR_WINDOW_VERBOSE) process.stdout.write(`# client: ${b}`);
    });
    driver = new Driver(port);
    await driver.start(path.resolve(CLIENT));
    await driver.open('app://localhost/');
    await driver.waitFor('startApp', "return !!document.querySelector('.app-layout') && !document.querySelector('.app-layout').classList.contains('loading');");
    assert.equal(await driver.run("return document.getElementById('login-panel').classList.contains('active');"), true);
    // The page's policy refuses inline script here too, and its web process runs in the sandbox.
    assert.equal(
      await driver.run("const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.append(s); return window.__inline === undefined;"),
      true,
    );
    const web = webProcesses(driverProcess.pid);
    assert.ok(web.length > 0 && web.every((p) => p.sandboxed), `web processes: ${JSON.stringify(web)}`);

    await driver.run("document.getElementById('login-username').value = 'demo'; return 1;");
    await driver.run("document.getElementById('login-password').value = 'demo'; return 1;");
    await driver.run("setTimeout(() => document.getElementById('login-form').requestSubmit(), 0); return 1;");
    await driver.waitFor('the main view', "return document.getElementById('main-username').textContent === 'demo';");
    assert.deepEqual(
      await driver.run("return ['main-device-name', 'ip-info-address', 'ip-info-location'].map((id) => document.getElementById(id).textContent);"),
      ['Device 1', '198.51.100.23', 'Berlin, DE'],
    );
    await driver.waitFor('the map', "return document.querySelector('#map-svg-container .country-active')?.id === 'DE';");
    // The map was loaded behind the sign-in panel; after signing in it still zooms to the country.
    await driver.waitFor(
      'the zoom to the country',
      "const [x, y, w] = document.querySelector('#map-svg-container svg').getAttribute('viewBox').split(' ').map(Number); return w < 400 && x > 800 && y > 50;",
      8000,
    );
    screenshot(display, 'window-main');

    await driver.run("setTimeout(() => document.getElementById('connect-toggle').click(), 0); return true;");
    await driver.waitFor('connected', "return document.getElementById('connection-status-text').textContent === 'connected';", 30000);
    assert.equal((await stack.simState()).tunnelUp, true);
    await driver.waitFor('the new address', "return document.getElementById('ip-info-address').textContent === '203.0.113.45';");
    await new Promise((r) => setTimeout(r, 2500));
    screenshot(display, 'window-connected');

    // Off and on again while the core takes 1.5 s to stop: the start waits for the stop's answer.
    await stack.inject('/stop', { delayMs: 1500 });
    await driver.run("setTimeout(() => document.getElementById('connect-toggle').click(), 0); return true;");
    await new Promise((r) => setTimeout(r, 200));
    await driver.run("setTimeout(() => document.getElementById('connect-toggle').click(), 0); return true;");
    await until('the stop', async () => (await stack.simState()).requests['/stop'] === 1);
    await until('the second start', async () => (await stack.simState()).requests['/start'] === 2, 10000);
    await driver.waitFor('connected again', "return document.getElementById('connection-status-text').textContent === 'connected';", 30000);
    await driver.waitFor('the tunnel address again', "return document.getElementById('ip-info-address').textContent === '203.0.113.45';");
    const again = await stack.simState();
    assert.deepEqual([again.tunnelUp, again.coreCallsMostOpen], [true, 1]);
    assert.equal(await driver.run("return document.getElementById('connect-toggle').checked;"), true);
    await stack.resetInjections();

    await driver.run("setTimeout(() => document.getElementById('connect-toggle').click(), 0); return true;");
    await driver.waitFor('disconnected', "return document.getElementById('connection-status-text').textContent === 'disconnected';");
    assert.equal((await stack.simState()).tunnelUp, false);

    // The core stops on its own: within two checks the window is at rest with the reason, and
    // the desktop's notification service is told.
    await driver.run("setTimeout(() => document.getElementById('connect-toggle').click(), 0); return true;");
    await driver.waitFor('connected once more', "return document.getElementById('connection-status-text').textContent === 'connected';", 30000);
    assert.equal(notifications.length, 0);
    // Reconnecting is on by default (the browser tests cover it); off, a loss rests at once.
    await driver.run(
      "const t = document.getElementById('reconnect-toggle'); t.checked = false; t.dispatchEvent(new Event('change', { bubbles: true })); return true;",
    );
    await stack.stopCoreOnItsOwn();
    await driver.waitFor('the loss', "return document.getElementById('connection-status-text').textContent === 'disconnected';", 25000);
    assert.equal(await driver.run("return document.getElementById('connection-note').textContent;"), 'Connection lost');
    assert.equal(await driver.run("return document.getElementById('connect-toggle').checked;"), false);
    await until('the notification', async () => notifications.length > 0, 5000);
    assert.equal(notifications.length, 1);
    assert.equal(notifications[0].app, 'Velkor VPN');
    assert.match(notifications[0].summary, /connection lost/i);
    screenshot(display, 'window-connection-lost');
    if (clientLog.length && process.env.VELKOR_WINDOW_VERBOSE) console.log(clientLog.join(''));
  } catch (err) {
    console.log(`# ${err.stack}\n# simulator log:\n${stack.simLogText().slice(-3000)}`);
    console.log(`# client log:\n${clientLog.join('').slice(-6000)}`);
    throw err;
  } finally {
    if (driver && driver.session) await driver.end();
    for (const child of extra.reverse()) child.kill('SIGTERM');
    await stack.close();
  }
});
