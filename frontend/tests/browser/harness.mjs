// Starts the real stack for a browser test: the provider simulator (when a test needs it), the
// devhost with its own data folders and machine secrets, and Debian's Chromium.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const repo = path.resolve(frontend, '..');
const build = process.env.VELKOR_BUILD_DIR || path.join(repo, 'build/default');

export const DEVHOST_BIN = process.env.VELKOR_DEVHOST_BIN || path.join(build, 'tools/devhost/velkor-devhost');
// Set to scripts/wine-run.sh when DEVHOST_BIN is the Windows devhost: it runs under Wine, reads its
// machine secrets from a registry key of the Wine prefix and ends on Ctrl+C (Wine turns SIGINT into it).
const WINE_RUN = process.env.VELKOR_TEST_WINE_RUN || '';
export const SIM_BIN = process.env.VELKOR_PROVIDER_SIM_BIN || path.join(build, 'tools/provider-sim/velkor-provider-sim');
export const CHROMIUM = '/usr/bin/chromium';
export const ARTIFACTS = path.join(repo, 'test-artifacts');
// 'windows-client': the files that support it run against the Windows client under Wine instead of
// the devhost (frontend/tests/windows-client/stack.mjs).
export const WINDOWS_CLIENT = process.env.VELKOR_BROWSER_TARGET === 'windows-client';

// For a test that needs what only the devhost gives: false, or why it cannot run against the
// Windows client.
export const devhostOnly = (why) => (WINDOWS_CLIENT ? `the Windows client: ${why}` : false);

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One browser for a test file; each test opens its own context.
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

const executable = (p) => {
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
};

// The browser of a test file that needs `parts`: launched before the file's
// tests and closed after them; `skip` says why they cannot run here.
export function fileBrowser(parts) {
  if (WINDOWS_CLIENT) {
    // Each test's client brings its own browser. parts.windowsClient: why the file cannot run there.
    const file = { skip: parts.windowsClient ? `the Windows client: ${parts.windowsClient}` : windowsClientMissing(), browser: null };
    if (file.skip) console.log(`# browser tests against the Windows client skipped: ${file.skip}`);
    return file;
  }
  const file = { skip: missingParts(parts) || false, browser: null };
  if (file.skip) console.log(`# browser tests ${file.skip}`);
  before(async () => {
    if (!file.skip) file.browser = await launchBrowser();
  });
  after(async () => {
    if (file.browser) await file.browser.close();
  });
  return file;
}

// Why the browser tests cannot run here, or '' when they can.
export function missingParts({ simulator = false, windowsClient = '' } = {}) {
  if (WINDOWS_CLIENT) return `the Windows client: ${windowsClient || 'the file drives the devhost itself'}`;
  const missing = [];
  if (!executable(DEVHOST_BIN)) missing.push(`devhost binary ${DEVHOST_BIN}`);
  if (simulator && !executable(SIM_BIN)) missing.push(`provider simulator binary ${SIM_BIN}`);
  if (!executable(CHROMIUM)) missing.push(`browser ${CHROMIUM}`);
  if (!fs.existsSync(path.join(frontend, 'dist/index.html'))) missing.push('frontend/dist (run npm run build)');
  return missing.length ? `skipped: missing ${missing.join(', ')} (build the C++ targets first)` : '';
}

// Why the Windows client's end-to-end tests cannot run here, or false when they can.
export function windowsClientMissing() {
  const { VELKOR_WINDOWS_CLIENT: client, VELKOR_WEBVIEW2_STANDIN: standIn, VELKOR_TRAY_DRIVER: driver } = process.env;
  if (!client || !standIn || !driver) {
    return 'set VELKOR_WINDOWS_CLIENT, VELKOR_WEBVIEW2_STANDIN and VELKOR_TRAY_DRIVER (scripts/test-windows-client.sh does)';
  }
  const parts = [client, standIn, driver, SIM_BIN, CHROMIUM, '/usr/bin/Xvfb', '/usr/bin/wine'];
  return parts.every((p) => fs.existsSync(p)) ? false : 'missing the client, the stand-in runtime, the simulator, Chromium, Xvfb or Wine';
}

// Reads a child's stdout until a line matches, within the time limit.
function waitForLine(child, pattern, what, ms = 15000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${what}: no start line within ${ms} ms`)), ms);
    rl.on('line', (line) => {
      const m = pattern.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    // 'close' comes after the child's output is drained, so its log is complete when this fails.
    child.once('close', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited early with ${code}`));
    });
  });
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill(child.velkorStopSignal || 'SIGTERM');
  });
}

// Runs a Windows program of the Wine prefix (reg.exe); throws when it fails.
function runInWine(args) {
  const r = spawnSync(WINE_RUN, args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000 });
  if (r.status !== 0) throw new Error(`wine ${args.join(' ')}: ${r.status} ${r.stderr}`);
}

// Closed loopback port: a lookup sent there is refused at once and nothing leaves the machine.
async function closedPort() {
  const net = await import('node:net');
  return new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export class Stack {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velkor-browser-'));
    this.children = [];
    this.consoleLines = [];
    this.pageErrors = [];
    // The devhost reports the tray's items (the Windows client's cannot be read from outside).
    this.readsTray = true;
  }

  // The machine secrets both the devhost and the simulator read (service token, storage key).
  prepareSecrets() {
    const secrets = path.join(this.dir, 'secrets');
    fs.mkdirSync(secrets, { recursive: true, mode: 0o700 });
    if (!fs.existsSync(path.join(secrets, 'AppSecret.bin'))) {
      fs.writeFileSync(path.join(secrets, 'AppSecret.bin'), crypto.randomBytes(32), { mode: 0o600 });
      fs.writeFileSync(path.join(secrets, 'ServiceToken.sz'), crypto.randomBytes(16).toString('hex'), { mode: 0o600 });
    }
    for (const d of ['ProgramData', 'AppData', 'run']) fs.mkdirSync(path.join(this.dir, d), { recursive: true, mode: 0o700 });
    return secrets;
  }

  // The devhost's own secrets variable: the folder, or for the Windows devhost a registry key of the
  // Wine prefix holding the same values (the simulator still reads the folder).
  devhostSecrets() {
    const secrets = this.prepareSecrets();
    if (!WINE_RUN) return { VELKOR_SECRETS_DIR: secrets };
    if (!this.registryKey) {
      const key = `Software\\VelkorTest\\${path.basename(this.dir)}`;
      runInWine(['reg', 'import', this.secretsRegFile(`HKEY_CURRENT_USER\\${key}`)]);
      this.registryKey = `HKCU\\${key}`;
    }
    return { VELKOR_SECRETS_KEY: this.registryKey };
  }

  // A registry file that puts the machine secrets under `key` (a Wine prefix's registry).
  secretsRegFile(key) {
    const secrets = this.prepareSecrets();
    const appSecret = fs.readFileSync(path.join(secrets, 'AppSecret.bin'));
    const token = fs.readFileSync(path.join(secrets, 'ServiceToken.sz'), 'utf8');
    const hex = [...appSecret].map((b) => b.toString(16).padStart(2, '0')).join(',');
    const reg = path.join(this.dir, 'secrets.reg');
    fs.writeFileSync(
      reg,
      `Windows Registry Editor Version 5.00\r\n\r\n[${key}]\r\n"ServiceToken"="${token}"\r\n"AppSecret"=hex:${hex}\r\n`,
    );
    return reg;
  }

  // The provider on loopback: account service, core service, IP services. users: ['name:password'].
  // locations: how many the demo account lists (real place names on loopback addresses).
  async startSimulator({ users = ['demo:demo'], deviceLimit, latestVersion, startDelayMs, ports, locations } = {}) {
    const secrets = this.prepareSecrets();
    const args = ['--secrets-dir', secrets];
    for (const u of users) args.push('--user', u);
    if (deviceLimit !== undefined) args.push('--device-limit', String(deviceLimit));
    if (latestVersion !== undefined) args.push('--latest-version', latestVersion);
    if (startDelayMs !== undefined) args.push('--start-delay-ms', String(startDelayMs));
    if (locations !== undefined) args.push('--locations', String(locations));
    // Fixed ports, for a client whose addresses are set at build time.
    if (ports) args.push('--account-port', `${ports.account}`, '--core-port', `${ports.core}`, '--ip-port', `${ports.ip}`);
    const child = spawn(SIM_BIN, args, {
      // The simulated core service reads the sealed settings from the same shared data folder.
      env: { PATH: process.env.PATH, HOME: this.dir, ProgramData: path.join(this.dir, 'ProgramData') },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.simLog = [];
    child.stderr.on('data', (b) => this.simLog.push(b.toString()));
    this.children.push(child);
    const m = await waitForLine(child, /^VELKOR_PROVIDER_SIM (.*)$/, 'provider simulator');
    this.simEnv = {};
    for (const pair of m[1].trim().split(/\s+/)) {
      const eq = pair.indexOf('=');
      this.simEnv[pair.slice(0, eq)] = pair.slice(eq + 1);
    }
    this.simBase = new URL(this.simEnv.VELKOR_ACCOUNT_URL).origin;
    this.coreBase = this.simEnv.VELKOR_CORE_URL;
    return this;
  }

  // The simulator's control endpoint and its services, as another device or the provider would use them.
  async sim(method, p, body, base = this.simBase) {
    const headers = { 'Content-Type': 'application/json' };
    if (p.startsWith('/__sim/')) headers['X-Sim-Token'] = this.simEnv.VELKOR_SIM_TOKEN;
    const res = await fetch(base + p, {
      method,
      headers,
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed = text;
    try {
      parsed = JSON.parse(text);
    } catch {
      // plain text answer
    }
    return { status: res.status, body: parsed };
  }

  // A scripted answer for one request path of any simulated service.
  // times: answer only that many requests (0: until reset).
  async inject(p, { status = 0, body, delayMs = 0, hang = false, times = 0 } = {}) {
    const res = await this.sim('POST', '/__sim/inject', { path: p, status, body, delayMs, hang, times });
    if (res.status !== 200) throw new Error(`inject ${p}: ${JSON.stringify(res.body)}`);
  }

  // The simulated core service stops by itself, with no request from the client.
  async stopCoreOnItsOwn() {
    const res = await this.sim('POST', '/__sim/core/stop', {}, this.coreBase);
    if (res.status !== 200) throw new Error(`core stop: ${JSON.stringify(res.body)}`);
  }

  async resetInjections() {
    await this.sim('POST', '/__sim/reset', {});
  }

  async simState() {
    return (await this.sim('GET', '/__sim/state')).body;
  }

  simLogText() {
    return (this.simLog || []).join('');
  }

  // env: endpoint variables for the devhost (loopback only); the simulator's when it runs.
  async startDevhost(env = {}) {
    const secrets = this.devhostSecrets();
    const dead = `http://127.0.0.1:${await closedPort()}`;
    const [command, args] = WINE_RUN ? [WINE_RUN, [DEVHOST_BIN]] : [DEVHOST_BIN, []];
    const child = spawn(command, args, {
      env: {
        PATH: process.env.PATH,
        HOME: this.dir,
        ...(process.env.VELKOR_WINE_ROOT ? { VELKOR_WINE_ROOT: process.env.VELKOR_WINE_ROOT } : {}),
        VELKOR_ACCOUNT_URL: `${dead}/api`,
        VELKOR_IP_URLS: [1, 2, 3].map((n) => `${dead}/ip${n}`).join(','),
        VELKOR_CORE_URL: dead,
        ...secrets,
        ProgramData: path.join(this.dir, 'ProgramData'),
        AppData: path.join(this.dir, 'AppData'),
        XDG_RUNTIME_DIR: path.join(this.dir, 'run'),
        ...(this.simEnv || {}),
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.devhostLog = [];
    child.stderr.on('data', (b) => this.devhostLog.push(b.toString()));
    if (WINE_RUN) child.velkorStopSignal = 'SIGINT';
    this.children.push(child);
    this.devhost = child;
    const m = await waitForLine(child, /^VELKOR_DEVHOST (http:\/\/127\.0\.0\.1:(\d+))\/\?token=(\S+)$/, 'devhost');
    this.url = `${m[1]}/?token=${m[3]}`;
    this.base = m[1];
    this.token = m[3];
    return this;
  }

  async request(method, p, body) {
    const res = await fetch(this.base + p, {
      method,
      headers: { 'X-Devhost-Token': this.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  }

  async state() {
    return (await this.request('GET', '/devhost/state')).body;
  }

  async trayClick(title) {
    const res = await this.request('POST', `/devhost/tray/${title}`);
    if (res.status !== 200) throw new Error(`tray ${title}: ${res.status}`);
  }

  async trayTitles() {
    return (await this.state()).tray.items.filter((i) => i.visible && i.title).map((i) => i.title);
  }

  // Calls a bound operation as the page would, to seed or read the back end's state.
  async callBackEnd(op, ...args) {
    return (await this.request('POST', `/bridge/call/${op}`, args)).body;
  }

  async openBrowser({ width = 1000, height = 600 } = {}) {
    const profile = path.join(this.dir, 'chromium');
    this.context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width, height },
      args: CHROMIUM_ARGS,
    });
    this.watch(this.context.pages()[0] || (await this.context.newPage()));
    return this.page;
  }

  // A fresh context (own storage) in a browser that the test file shares between its tests.
  async openPage(browser, { width = 1000, height = 600 } = {}) {
    this.context = await browser.newContext({ viewport: { width, height } });
    this.watch(await this.context.newPage());
    return this.page;
  }

  watch(page) {
    this.page = page;
    // Every bound call crosses HTTP in the devhost, so the test sees which operations the page ran.
    this.bridgeCalls = [];
    this.answered = {};
    page.on('request', (req) => {
      const m = /\/bridge\/call\/([^/?]+)/.exec(req.url());
      if (m) this.bridgeCalls.push(m[1]);
    });
    const answer = (req) => {
      const m = /\/bridge\/call\/([^/?]+)/.exec(req.url());
      if (m) this.answered[m[1]] = (this.answered[m[1]] || 0) + 1;
    };
    page.on('requestfinished', answer);
    page.on('requestfailed', answer);
    page.on('console', (msg) => this.consoleLines.push(msg.text()));
    page.on('pageerror', (err) => this.pageErrors.push(err.message));
    page.on('dialog', (d) => {
      this.pageErrors.push(`dialog: ${d.message()}`);
      d.dismiss().catch(() => {});
    });
  }

  callsOf(op) {
    return this.bridgeCalls.filter((c) => c === op).length;
  }

  // Answers the page has received to its calls of `op`.
  answersOf(op) {
    return this.answered[op] || 0;
  }

  // Signs in through the form and waits for the panel the answer leads to.
  async signIn(username, password, { expect = 'main-control-panel' } = {}) {
    const page = this.page;
    await page.fill('#login-username', username);
    await page.fill('#login-password', password);
    await page.click('#login-form .form-button');
    await this.waitForPanel(expect);
  }

  async waitForPanel(id, timeout = 15000) {
    await this.page.waitForFunction((want) => document.getElementById(want).classList.contains('active'), id, { timeout });
  }

  async waitForView(id, timeout = 15000) {
    await this.page.waitForFunction((want) => document.getElementById(want).classList.contains('active'), id, { timeout });
  }

  // Loads the page and waits until startApp has run to its end.
  async load() {
    await this.page.goto(this.url);
    await this.page.waitForSelector('.app-layout:not(.loading)', { timeout: 30000 });
    return this.page;
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await this.page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
  }

  // The same view in the full window and in the 380-pixel mini window.
  async shots(name) {
    const size = this.page.viewportSize();
    await this.screenshot(`${name}-1000x600`);
    await this.page.setViewportSize({ width: 380, height: 600 });
    await this.page.waitForTimeout(350); // the column's width transition
    await this.screenshot(`${name}-380x600`);
    await this.page.setViewportSize(size);
  }

  async close() {
    if (this.context) await this.context.close().catch(() => {});
    for (const child of this.children.reverse()) await stopChild(child);
    if (this.registryKey) {
      try {
        runInWine(['reg', 'delete', this.registryKey, '/f']);
      } catch (err) {
        console.log(`# ${err.message}`);
      }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// One test's stack: simulator (unless sim is false), devhost, a fresh page in the shared browser.
// signedIn: sign in through the bridge before the page loads, so the page starts signed in.
// env: more of the devhost's environment (its system language).
export async function withSimStack(browser, { sim = {}, signedIn = null, width, height, clock = false, beforeLoad, env = {} } = {}, fn) {
  if (WINDOWS_CLIENT) {
    const { withClientStack } = await import('../windows-client/stack.mjs');
    return withClientStack({ sim, signedIn, clock, beforeLoad }, fn);
  }
  const stack = new Stack();
  try {
    if (sim) await stack.startSimulator(sim);
    await stack.startDevhost(env);
    if (signedIn) {
      const res = await stack.callBackEnd('Login', ...signedIn);
      if (!res.ok || !res.result.success) throw new Error(`seeding the sign-in failed: ${JSON.stringify(res)}`);
    }
    const page = await stack.openPage(browser, { width, height });
    if (clock) await page.clock.install();
    if (beforeLoad) await beforeLoad(stack);
    await stack.load();
    await fn(stack, page);
    if (stack.pageErrors.length) throw new Error(`page errors: ${stack.pageErrors.join('; ')}`);
    // The page works within its content security policy: nothing it does is refused.
    const refused = stack.consoleLines.filter((l) => /Content Security Policy/i.test(l));
    if (refused.length) throw new Error(`refused by the page's policy: ${refused.join('; ')}`);
  } catch (err) {
    if (stack.devhostLog) console.log(`# devhost log:\n${stack.devhostLog.join('').slice(-3000)}`);
    if (stack.simLog) console.log(`# simulator log:\n${stack.simLogText().slice(-3000)}`);
    if (stack.consoleLines.length) console.log(`# page console:\n${stack.consoleLines.slice(-30).join('\n')}`);
    throw err;
  } finally {
    await stack.close();
  }
}

// The tray's offer (Connect or Disconnect), checked where the stack can read the tray; `wait`
// polls until it holds.
export async function expectTray(stack, want, { wait = false, message } = {}) {
  if (!stack.readsTray) return;
  const offers = async () => (await stack.trayTitles()).filter((t) => t === 'Connect' || t === 'Disconnect');
  if (wait) await until(`the tray to offer ${want}`, async () => (await offers())[0] === want);
  else (await import('node:assert/strict')).deepEqual(await offers(), [want], message);
}

// Polls a condition of the back end or the simulator until it holds, or fails with what it last saw.
export async function until(what, check, timeout = 10000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const WCAG21_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

// The rules that failed, with the elements each failed on. Evaluated through the DevTools
// protocol: the page's own policy refuses inline script, and this is not the page's script.
export async function axeViolations(page) {
  await page.evaluate(`${AXE_SOURCE}\n;0`);
  return page.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, WCAG21_AA);
}

// Fades and slides over, so that colours are measured as they end.
export const settle = (page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, { timeout: 5000 });
