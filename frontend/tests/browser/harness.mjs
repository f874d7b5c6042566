// Starts the real stack for a browser test: the provider simulator (when a test needs it), the
// devhost with its own data folders and machine secrets, and Debian's Chromium.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const repo = path.resolve(frontend, '..');
const build = process.env.VELKOR_BUILD_DIR || path.join(repo, 'build/default');

export const DEVHOST_BIN = process.env.VELKOR_DEVHOST_BIN || path.join(build, 'tools/devhost/velkor-devhost');
export const SIM_BIN = process.env.VELKOR_PROVIDER_SIM_BIN || path.join(build, 'tools/provider-sim/velkor-provider-sim');
export const CHROMIUM = '/usr/bin/chromium';
export const ARTIFACTS = path.join(repo, 'test-artifacts');

const executable = (p) => {
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
};

// Why the browser tests cannot run here, or '' when they can.
export function missingParts({ simulator = false } = {}) {
  const missing = [];
  if (!executable(DEVHOST_BIN)) missing.push(`devhost binary ${DEVHOST_BIN}`);
  if (simulator && !executable(SIM_BIN)) missing.push(`provider simulator binary ${SIM_BIN}`);
  if (!executable(CHROMIUM)) missing.push(`browser ${CHROMIUM}`);
  if (!fs.existsSync(path.join(frontend, 'dist/index.html'))) missing.push('frontend/dist (run npm run build)');
  return missing.length ? `skipped: missing ${missing.join(', ')} (build the C++ targets first)` : '';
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
    child.once('exit', (code) => {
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
    child.kill('SIGTERM');
  });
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
  }

  // env: endpoint variables for the devhost (loopback only).
  async startDevhost(env = {}) {
    const secrets = path.join(this.dir, 'secrets');
    fs.mkdirSync(secrets, { recursive: true, mode: 0o700 });
    if (!fs.existsSync(path.join(secrets, 'AppSecret.bin'))) {
      fs.writeFileSync(path.join(secrets, 'AppSecret.bin'), crypto.randomBytes(32), { mode: 0o600 });
      fs.writeFileSync(path.join(secrets, 'ServiceToken.sz'), crypto.randomBytes(16).toString('hex'), { mode: 0o600 });
    }
    for (const d of ['ProgramData', 'AppData', 'run']) fs.mkdirSync(path.join(this.dir, d), { recursive: true, mode: 0o700 });
    const dead = `http://127.0.0.1:${await closedPort()}`;
    const child = spawn(DEVHOST_BIN, [], {
      env: {
        PATH: process.env.PATH,
        HOME: this.dir,
        VELKOR_ACCOUNT_URL: `${dead}/api`,
        VELKOR_SITE_URL: 'https://velkor.example',
        VELKOR_IP_URLS: [1, 2, 3].map((n) => `${dead}/ip${n}`).join(','),
        VELKOR_CORE_URL: dead,
        VELKOR_SECRETS_DIR: secrets,
        ProgramData: path.join(this.dir, 'ProgramData'),
        AppData: path.join(this.dir, 'AppData'),
        XDG_RUNTIME_DIR: path.join(this.dir, 'run'),
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.devhostLog = [];
    child.stderr.on('data', (b) => this.devhostLog.push(b.toString()));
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
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    this.page = this.context.pages()[0] || (await this.context.newPage());
    this.page.on('console', (msg) => this.consoleLines.push(msg.text()));
    this.page.on('pageerror', (err) => this.pageErrors.push(err.message));
    this.page.on('dialog', (d) => {
      this.pageErrors.push(`dialog: ${d.message()}`);
      d.dismiss().catch(() => {});
    });
    return this.page;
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

  async close() {
    if (this.context) await this.context.close().catch(() => {});
    for (const child of this.children.reverse()) await stopChild(child);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
