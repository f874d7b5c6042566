// The real WebKitGTK window as a screen reader and a keyboard meet it: the accessibility tree read
// through AT-SPI (the desktop's accessibility bus, started on the session bus), and keys typed
// into the window through the X server to sign in, open the location list and connect. Same
// automation build and simulator ports as main-road.test.mjs; run inside dbus-run-session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Stack, SIM_BIN, until } from '../browser/harness.mjs';
import { DRIVER, Driver, PORTS, freePort, screenshot, startWindowManager, startXvfb } from './window.mjs';

const CLIENT = process.env.VELKOR_WINDOW_CLIENT || '';
const A11Y_LAUNCHER = '/usr/libexec/at-spi-bus-launcher';
const READER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'atspi-read.py');
const TOOLS = [CLIENT, DRIVER, SIM_BIN, A11Y_LAUNCHER, '/usr/bin/gdbus', '/usr/bin/Xvfb', '/usr/bin/openbox', '/usr/bin/xdotool', '/usr/bin/xprop', '/usr/bin/python3'];
const hasAtspi = () => {
  try {
    return fs.readdirSync('/usr/lib/x86_64-linux-gnu/girepository-1.0').includes('Atspi-2.0.typelib');
  } catch {
    return false;
  }
};

const skip = !CLIENT
  ? 'set VELKOR_WINDOW_CLIENT to an automation build with loopback endpoints'
  : !TOOLS.every((p) => fs.existsSync(p)) || !hasAtspi()
    ? 'missing the client, WebKitWebDriver, the simulator, the AT-SPI bus or typelib, gdbus, Xvfb, openbox, xdotool, xprop or python3'
    : !process.env.DBUS_SESSION_BUS_ADDRESS
      ? 'run inside dbus-run-session'
      : false;

const run = promisify(execFile);

test('the real window through AT-SPI and the keyboard: names and roles, sign in and connect by keys', { skip }, async () => {
  const stack = new Stack();
  const extra = [];
  let driver;
  try {
    await stack.startSimulator({ startDelayMs: 500, ports: PORTS });
    const secrets = stack.prepareSecrets();
    const display = await startXvfb(extra);
    const env = {
      PATH: process.env.PATH,
      HOME: stack.dir,
      DISPLAY: display,
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
    };
    // A window manager gives the window the keyboard focus, as a desktop would.
    await startWindowManager(env, extra);
    // The accessibility bus of this test alone: left to activation, the launcher would share one
    // socket in the home folder with every other session on the machine.
    extra.push(spawn(A11Y_LAUNCHER, ['--launch-immediately'], { env: { ...env, XDG_RUNTIME_DIR: path.join(stack.dir, 'run') }, stdio: 'ignore' }));
    await run('/usr/bin/gdbus', ['wait', '--session', '--timeout', '15', 'org.a11y.Bus'], { env });
    const port = await freePort();
    const driverProcess = spawn(DRIVER, [`--port=${port}`], {
      env: {
        ...env,
        VELKOR_SECRETS_DIR: secrets,
        ProgramData: path.join(stack.dir, 'ProgramData'),
        AppData: path.join(stack.dir, 'AppData'),
        XDG_RUNTIME_DIR: path.join(stack.dir, 'run'),
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    extra.push(driverProcess);
    const clientLog = [];
    driverProcess.stderr.on('data', (b) => clientLog.push(b.toString()));
    driver = new Driver(port);
    await driver.start(path.resolve(CLIENT));
    await driver.open('app://localhost/');
    await driver.waitFor('startApp', "return !!document.querySelector('.app-layout') && !document.querySelector('.app-layout').classList.contains('loading');");

    const appName = path.basename(CLIENT);
    // What the screen reader sees: every named node with its role and states, and the focus.
    const tree = async () => {
      const { stdout } = await run('/usr/bin/python3', [READER, appName], { env, timeout: 30000 });
      return JSON.parse(stdout);
    };
    const find = (t, role, name) => t.nodes.filter((n) => n.role === role && n.name === name);
    // The document and the view around it hold the focus too; the innermost node is the one read out.
    const focusOf = (t) => t.focused.at(-1) || { role: '', name: '', states: [] };
    const focusName = (t) => t.focused.map((n) => `${n.role}:${n.name}`).join(' | ');
    const keys = (...k) => run('/usr/bin/xdotool', ['key', '--delay', '60', ...k], { env });
    const type = (text) => run('/usr/bin/xdotool', ['type', '--delay', '60', text], { env });

    // The window takes the keyboard; past the two window buttons comes the user name. Nothing in
    // the page holds the focus until the first key; on a busy machine that key can come before the
    // view takes the keyboard from the activated window and is lost: it is pressed again then,
    // and only while nothing in the page is focused, so the order of the stops is still checked.
    await run('/usr/bin/xdotool', ['search', '--sync', '--name', '^Velkor VPN$', 'windowactivate', '--sync'], { env });
    let pressed = 0;
    let presses = 0;
    let seen = '';
    await until('the first stop (Minimise) focused', async () => {
      const t = await tree();
      seen = focusName(t);
      if (focusOf(t).role === 'push button' && focusOf(t).name === 'Minimise') return t;
      if (!t.focused.length && Date.now() - pressed > 3000) {
        await keys('Tab');
        pressed = Date.now();
        presses += 1;
      }
      return null;
    }, 20000).catch(async (err) => {
      const active = await run('/usr/bin/xdotool', ['getactivewindow', 'getwindowname'], { env }).then((r) => r.stdout.trim(), (e) => `${e}`);
      throw new Error(`${err.message}: ${presses} Tab(s), focus "${seen}", active window "${active}"`);
    });
    await keys('Tab', 'Tab');
    const signIn = await until('the user name field focused', async () => {
      const t = await tree();
      return focusOf(t).role === 'entry' && focusOf(t).name === '[IDENTIFIER]' ? t : null;
    }, 20000);
    for (const [role, name] of [['push button', 'Minimise'], ['push button', 'Hide window'], ['password text', '[PASSWORD]']]) {
      assert.equal(find(signIn, role, name).length, 1, `${role} "${name}" in ${JSON.stringify(signIn.nodes.map((n) => `${n.role}:${n.name}`))}`);
    }
    await type('demo');
    await keys('Tab');
    await type('demo');
    await keys('Return');
    await driver.waitFor('the main view', "return document.getElementById('main-username').textContent === 'demo';");

    // Signed in: the switch holds the focus, named, with its state; the header's settings button.
    const main = await until('the switch focused', async () => {
      const t = await tree();
      return focusOf(t).name === 'VPN connection' ? t : null;
    }, 20000);
    const toggle = focusOf(main);
    assert.match(toggle.role, /^(switch|toggle button|check box)$/, toggle.role);
    assert.ok(!toggle.states.includes('checked') && !toggle.states.includes('pressed'), JSON.stringify(toggle));
    assert.equal(find(main, 'push button', 'Settings').length, 1, 'settings button');
    // The status heading is read out when it changes, politely.
    assert.deepEqual(main.nodes.filter((n) => n.role === 'heading' && n.live).map((n) => [n.name, n.live]), [['Disconnected', 'polite']]);
    assert.equal(find(main, 'push button', 'Server location: Fastest server').length, 1, 'server row');
    // The map is out of the tree: none of its country shapes shows up.
    assert.ok(!main.nodes.some((n) => n.name === 'DE'), 'map hidden');

    // The location list by keys: the search field has the focus, Down gives it to the chosen
    // option, the next one has its ping.
    await keys('shift+Tab', 'Return');
    let inPicker = '';
    await until('the search field focused', async () => {
      const t = await tree();
      inPicker = focusName(t);
      return focusOf(t).name === 'Search locations';
    }, 20000).catch((e) => {
      throw new Error(`${e.message}; focus: ${inPicker || 'nothing'}`);
    });
    await keys('Down');
    const list = await until('an option focused', async () => {
      const t = await tree();
      return ['list item', 'option'].includes(focusOf(t).role) ? t : null;
    }, 20000);
    assert.equal(focusOf(list).name, 'Fastest server', focusName(list));
    assert.ok(focusOf(list).states.includes('selected'), JSON.stringify(focusOf(list)));
    await keys('Down');
    const next = await until('the next option focused', async () => {
      const t = await tree();
      return / ms$|not reachable$/.test(focusOf(t).name) ? t : null;
    }, 10000);
    const option = focusOf(next);
    assert.equal(option.role, focusOf(list).role);
    assert.match(option.name, /^(Frankfurt|Amsterdam|Helsinki|New York), (\d+ ms|not reachable)$/, focusName(next));
    assert.ok(!option.states.includes('selected'), 'only the chosen location is selected');
    screenshot(display, 'window-access-locations');
    await keys('Escape');
    await until('focus back on the server row', async () => focusOf(await tree()).name === 'Server location: Fastest server', 10000);

    // Connect with the space bar, through the window.
    await keys('Tab', 'space');
    await driver.waitFor('connected', "return document.getElementById('connection-status-text').textContent === 'connected';", 30000);
    assert.equal((await stack.simState()).tunnelUp, true);
    const on = await tree();
    const [checked] = find(on, toggle.role, 'VPN connection');
    assert.ok(checked.states.includes('checked') || checked.states.includes('pressed'), JSON.stringify(checked));
    screenshot(display, 'window-access-connected');
  } catch (err) {
    console.log(`# ${err.stack}\n# simulator log:\n${stack.simLogText().slice(-2000)}`);
    throw err;
  } finally {
    if (driver && driver.session) await driver.end();
    for (const child of extra.reverse()) child.kill('SIGTERM');
    await stack.close();
  }
});
