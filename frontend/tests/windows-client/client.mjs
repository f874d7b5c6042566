// The Windows client (velkor-vpn.exe of the demo build) under Wine, its page in Debian's Chromium
// through the WebView2 stand-in runtime, driven with Playwright over the same browser's DevTools
// connection. The client's addresses are the simulator's fixed loopback ports.
//
//   VELKOR_WINDOWS_CLIENT   the demo build's velkor-vpn.exe
//   VELKOR_WEBVIEW2_STANDIN the stand-in WebView2Loader.dll (a test tool, never shipped)
//   VELKOR_TRAY_DRIVER      velkor_tray_driver.exe, which chooses the client's tray items from outside
//   VELKOR_WINE_DESKTOP_WAIT velkor_wine_desktop_wait.exe, which waits until Wine's desktop is ready
//                           (optional: the one beside the tray driver)
//   VELKOR_WINE_ROOT        the Wine prefix's root (a display of its own is started for it)
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { ARTIFACTS, CHROMIUM, Stack, until, windowsClientMissing } from '../browser/harness.mjs';
import { PORTS, startXvfb, step } from '../window/window.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const CLIENT = process.env.VELKOR_WINDOWS_CLIENT || '';
export const STANDIN = process.env.VELKOR_WEBVIEW2_STANDIN || '';
const TRAY_DRIVER = process.env.VELKOR_TRAY_DRIVER || '';
// Optional: by default the one built beside the tray driver, when there is one.
const DESKTOP_WAIT = process.env.VELKOR_WINE_DESKTOP_WAIT
  || (TRAY_DRIVER ? path.join(path.dirname(TRAY_DRIVER), 'velkor_wine_desktop_wait.exe') : '');
const WINE_RUN = path.join(repo, 'scripts/wine-run.sh');
const WINE_ROOT = process.env.VELKOR_WINE_ROOT || (CLIENT ? path.join(path.dirname(CLIENT), 'wine-client') : '');
export const PAGE_ORIGIN = 'https://app.velkor.invalid/';

export const skip = windowsClientMissing();

function lineOf(stream, pattern, what, ms = 30000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error(`${what}: no line within ${ms} ms`)), ms);
    rl.on('line', (line) => {
      const m = pattern.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
  });
}

function wine(env, args, timeout = 120000) {
  const r = spawnSync(WINE_RUN, args, { env, stdio: ['ignore', 'pipe', 'pipe'], timeout });
  if (r.status !== 0) throw new Error(`wine ${args.join(' ')}: ${r.status} ${r.stderr}`);
  return r.stdout.toString().replace(/\r/g, '');
}

export async function signIn(page, user = 'demo', password = 'demo') {
  await page.fill('#login-username', user);
  await page.fill('#login-password', password);
  await page.click('#login-form .form-button');
}

export class WindowsClient {
  constructor() {
    this.stack = new Stack();
    this.dir = this.stack.dir;
    this.children = [];
    this.clientOutput = [];
    this.consoleLines = [];
    this.pageErrors = [];
    this.clientEnv = {};
  }

  // The simulator, a display, the browser, the secrets in the prefix's registry, then the client.
  // standIn: variables for the stand-in runtime (e.g. a shorter throttling delay); locale: the
  // client's (e.g. fa_IR.UTF-8), else C.
  async start({ sim = {}, standIn = {}, locale = '' } = {}) {
    const clientEnv = locale ? this.localeEnv(locale) : {};
    this.clientEnv = clientEnv;
    await this.stack.startSimulator({ ...sim, ports: PORTS });
    this.display = await startXvfb(this.children);
    this.env = {
      PATH: process.env.PATH,
      VELKOR_WINE_ROOT: WINE_ROOT,
      DISPLAY: this.display,
      // The client's shared data folder, the same one the simulated core reads.
      ProgramData: path.join(this.dir, 'ProgramData'),
    };
    step('wine server');
    // Not through pipes: the server and Wine's own services it starts would hold them open.
    spawnSync(WINE_RUN, ['--start-server'], { env: this.env, stdio: 'ignore', timeout: 120000 });
    // Wine gives its desktop process ten seconds to come up for a program's first window, too few
    // on a busy machine (the client then gets no window at all), and ends it soon after the last
    // window: the desktop is brought up first and held until the server stops.
    // Not ready in time: the client starts anyway, with Wine's own ten seconds, and the log says so.
    if (DESKTOP_WAIT && fs.existsSync(DESKTOP_WAIT)) {
      const holder = spawn(WINE_RUN, [DESKTOP_WAIT, '30', '--hold'], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
      this.children.push(holder);
      await lineOf(holder.stdout, /^ready/, 'the Wine desktop', 40000).catch((err) => console.log(`# ${err.message}; the client starts anyway`));
    }
    step('secrets');
    this.seedSecrets();

    step('browser');
    await this.startBrowser(0);

    // The client in a folder of its own with the stand-in loader beside it.
    const folder = path.join(this.dir, 'client');
    fs.mkdirSync(folder);
    fs.copyFileSync(CLIENT, path.join(folder, 'velkor-vpn.exe'));
    fs.copyFileSync(STANDIN, path.join(folder, 'WebView2Loader.dll'));
    this.record = path.join(this.dir, 'webview2-record.jsonl');
    // This run's log only.
    for (const p of this.logFiles()) fs.rmSync(p, { force: true });
    step('client');
    const client = spawn(WINE_RUN, [path.join(folder, 'velkor-vpn.exe')], {
      env: { ...this.env, ...clientEnv, ...standIn, VELKOR_TEST_WEBVIEW2_CDP: this.cdp, VELKOR_TEST_WEBVIEW2_RECORD: this.record },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.clientOutput = [];
    client.stdout.on('data', (b) => this.clientOutput.push(b.toString()));
    client.stderr.on('data', (b) => this.clientOutput.push(b.toString()));
    this.client = client;
    this.children.push(client);

    return this.attach();
  }

  // Chromium with its DevTools endpoint on loopback (port 0: one it picks).
  async startBrowser(port) {
    const browser = spawn(CHROMIUM, [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--remote-debugging-address=127.0.0.1',
      `--remote-debugging-port=${port}`, `--user-data-dir=${path.join(this.dir, 'chromium')}`, 'about:blank',
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    this.children.push(browser);
    this.browserProcess = browser;
    this.cdp = (await lineOf(browser.stderr, /DevTools listening on (ws:\/\/\S+)/, 'Chromium'))[1];
  }

  // Playwright on the same browser, and the client's page in it once loaded.
  async attach() {
    this.browser = await chromium.connectOverCDP(this.cdp);
    step('connected over CDP');
    this.page = await until('the client\'s page in the browser', async () => {
      for (const context of this.browser.contexts()) {
        for (const page of context.pages()) if (page.url().startsWith(PAGE_ORIGIN)) return page;
      }
      if (this.client.exitCode !== null) throw new Error(`the client ended with ${this.client.exitCode}: ${this.clientLog()}`);
      return null;
    }, 60000);
    step('page found');
    this.page.on('console', (msg) => this.consoleLines.push(msg.text()));
    this.page.on('pageerror', (err) => this.pageErrors.push(err.message));
    await this.page.waitForSelector('.app-layout:not(.loading)', { timeout: 30000 });
    return this.page;
  }

  // The browser process ends; a new one comes up on the same address, as a restarted runtime would.
  async restartBrowser() {
    const port = new URL(this.cdp).port;
    await this.browser.close().catch(() => {});
    const gone = new Promise((resolve) => this.browserProcess.once('exit', resolve));
    this.browserProcess.kill('SIGKILL');
    await gone;
    await this.startBrowser(port);
    return this.attach();
  }

  // A new connection to the same browser and the client's page in it (a page object whose
  // renderer crashed stays dead in Playwright, though the runtime reloads it).
  async reattach() {
    await this.browser.close().catch(() => {});
    return this.attach();
  }

  // The page's render process ends (the browser stays).
  async crashPage() {
    const session = await this.page.context().newCDPSession(this.page);
    await session.send('Page.crash').catch(() => {}); // no answer from a process that is gone
  }

  // The service's key where the client reads it.
  seedSecrets() {
    wine(this.env, ['reg', 'import', this.stack.secretsRegFile('HKEY_LOCAL_MACHINE\\SOFTWARE\\Velkor VPN')]);
  }

  // A value in the prefix's registry (REG_SZ); name null: the key's default value.
  regAdd(key, name, value) {
    wine(this.env, ['reg', 'add', key, ...(name === null ? ['/ve'] : ['/v', name]), '/d', value, '/f']);
  }

  // A locale of the C library, made in this run's folder: Wine takes the user's language from the
  // process's locale, and a machine may have none but C generated.
  localeEnv(name) {
    const [input, charmap] = name.split('.');
    const dir = path.join(this.dir, 'locale');
    fs.mkdirSync(dir, { recursive: true });
    const made = spawnSync('localedef', ['-i', input, '-f', charmap, path.join(dir, name)], { encoding: 'utf8' });
    // localedef ends with status 1 for warnings alone; the locale is there all the same.
    if (!fs.existsSync(path.join(dir, name, 'LC_MESSAGES'))) throw new Error(`localedef ${name}: ${made.stderr || made.error}`);
    return { LOCPATH: dir, LANG: name, LC_ALL: name };
  }

  // In the client's locale: Wine reads a program's arguments in it (a Persian title).
  trayClick(title) {
    wine({ ...this.env, ...this.clientEnv }, [TRAY_DRIVER, 'click', title]);
  }

  // The window's close button (Alt+F4): the window hides in the tray.
  closeWindow() {
    wine(this.env, [TRAY_DRIVER, 'close-window']);
  }

  moveWindow() {
    wine(this.env, [TRAY_DRIVER, 'move-window']);
  }

  // The window's size and state as JSON text: width, height, visible, minimised.
  windowState() {
    return wine(this.env, [TRAY_DRIVER, 'window-state']).trim();
  }

  async exited(timeout = 20000) {
    await until('the client to end', async () => this.client.exitCode !== null, timeout);
    return this.client.exitCode;
  }

  // What the stand-in runtime wrote down (one object per line).
  records() {
    if (!fs.existsSync(this.record)) return [];
    return fs.readFileSync(this.record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  // The client's own log (Wine keeps %TEMP% under the prefix's root).
  clientLog() {
    return this.logFileText() + this.clientOutput.join('');
  }

  // The log file alone (the output repeats its lines).
  logFileText() {
    return this.logFiles().filter((p) => fs.existsSync(p)).map((p) => fs.readFileSync(p, 'utf8')).join('');
  }

  logFiles() {
    const users = path.join(WINE_ROOT, 'prefix/drive_c/users');
    const candidates = fs.existsSync(users) ? fs.readdirSync(users).map((u) => path.join(users, u, 'Temp/velkor-vpn.log')) : [];
    return candidates;
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await this.page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
  }

  // Runs `fn` with a started client and always ends it; a failure leaves a screenshot and the logs.
  static async run(options, fn) {
    const client = new WindowsClient();
    try {
      await client.start(options);
      await fn(client, client.page);
    } catch (err) {
      await client.screenshot('windows-client-failure').catch(() => {});
      console.log(`# ${err.stack}\n# client log:\n${client.clientLog().slice(-4000)}\n# simulator log:\n${client.stack.simLogText().slice(-2000)}`);
      throw err;
    } finally {
      await client.close();
    }
  }

  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.client && this.client.exitCode === null) {
      this.client.kill('SIGTERM');
      await until('the client to end', async () => this.client.exitCode !== null || this.client.signalCode !== null, 10000).catch(() => {});
    }
    if (this.env) {
      try {
        wine(this.env, ['--stop-server']);
      } catch {
        // already gone
      }
    }
    for (const child of this.children.reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGKILL');
      await gone;
    }
    await this.stack.close();
  }
}
