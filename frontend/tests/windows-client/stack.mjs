// The browser tests' stack with the Windows client in place of the devhost, chosen with
// VELKOR_BROWSER_TARGET=windows-client: the same test files drive the real velkor-vpn.exe under
// Wine, its page in Chromium through the WebView2 stand-in runtime.
//
// What the devhost answers over HTTP comes from the real parts here instead: the bridge's calls and
// answers from the stand-in's record of the page's web messages, the window's size and state from
// the window itself (the tray driver reads it), the tray's clicks through the tray driver, and the
// notifications from the client's log. The tray menu's items cannot be read from outside the
// client under Wine (menus stay inside their process), so `readsTray` is false and the tests leave
// those checks to the Windows tray test.
import { WindowsClient, skip as clientSkip } from './client.mjs';

const parse = (text) => {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
};

export class ClientStack {
  constructor() {
    this.client = new WindowsClient();
    this.sims = this.client.stack;
    this.readsTray = false;
    this.baseline = 0;
    this.excluded = new Set();
  }

  get page() {
    return this.client.page;
  }

  get consoleLines() {
    return this.client.consoleLines;
  }

  get pageErrors() {
    return this.client.pageErrors;
  }

  async start({ sim = {} } = {}) {
    await this.client.start({ sim: sim || {} });
    this.baseline = this.client.records().length;
  }

  // The simulator, as in the devhost's stack.
  sim(...args) {
    return this.sims.sim(...args);
  }

  inject(...args) {
    return this.sims.inject(...args);
  }

  stopCoreOnItsOwn() {
    return this.sims.stopCoreOnItsOwn();
  }

  resetInjections() {
    return this.sims.resetInjections();
  }

  simState() {
    return this.sims.simState();
  }

  simLogText() {
    return this.sims.simLogText();
  }

  // The page's messages to the client and the client's to the page since the page last loaded.
  messages() {
    const out = [];
    this.client.records().forEach((r, line) => {
      if (line < this.baseline) return;
      if (r.call === 'WebMessageReceived') {
        const text = parse(r.json);
        const m = typeof text === 'string' ? parse(text) : null;
        if (m) out.push({ dir: 'in', line, m });
      } else if (r.call === 'PostWebMessageAsJson') {
        const m = parse(r.json);
        if (m) out.push({ dir: 'out', line, m });
      }
    });
    return out;
  }

  // The page's own bound calls in order (not those the harness made through it).
  get bridgeCalls() {
    return this.messages()
      .filter((x) => x.dir === 'in' && x.m.kind === 'call' && !this.excluded.has(x.line))
      .map((x) => x.m.op);
  }

  callsOf(op) {
    return this.bridgeCalls.filter((c) => c === op).length;
  }

  // Answers the page has received to its calls of `op`.
  answersOf(op) {
    const ops = new Map();
    let n = 0;
    for (const x of this.messages()) {
      if (x.dir === 'in' && x.m.kind === 'call' && !this.excluded.has(x.line)) ops.set(x.m.id, x.m.op);
      if (x.dir === 'out' && x.m.kind === 'answer' && ops.get(x.m.id) === op) n += 1;
    }
    return n;
  }

  // A bound call through the page's bridge, answered in the devhost's form.
  async callBackEnd(op, ...args) {
    const from = this.client.records().length;
    // A call the client never answers (a client that died, say) fails the test instead of holding it.
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => {
        const code = this.client.client.exitCode;
        reject(new Error(`no answer to ${op} within 60 s (the client ${code === null ? 'still runs' : `ended with ${code}`})`));
      }, 60000);
    });
    const res = await Promise.race([
      this.page.evaluate(
        async ([name, list]) => {
          try {
            return { ok: true, result: (await window.velkor.app[name](...list)) ?? null };
          } catch (err) {
            return { ok: false, error: String(err && err.message ? err.message : err) };
          }
        },
        [op, args],
      ),
      limit,
    ]).finally(() => clearTimeout(timer));
    const mine = this.client
      .records()
      .map((r, line) => ({ r, line }))
      .find(({ r, line }) => line >= from && r.call === 'WebMessageReceived' && parse(parse(r.json) || '')?.op === op);
    if (mine) this.excluded.add(mine.line);
    return res;
  }

  trayClick(title) {
    this.client.trayClick(title);
  }

  async trayTitles() {
    throw new Error('the tray menu cannot be read from outside the Windows client');
  }

  // The window as the devhost reports it, and the notifications the client handed to the tray.
  async state() {
    const window = JSON.parse(this.client.windowState());
    const log = this.client.logFileText().split('\n');
    const notifications = [];
    // The client's log line before each notification, and the notification's title.
    const shown = [
      ['connection lost: the core service stopped the tunnel', 'Velkor VPN: connection lost'],
      ['connection lost, reconnecting', 'Velkor VPN: connection lost, reconnecting'],
      ['connection back', 'Velkor VPN: connected again'],
    ];
    log.forEach((line, i) => {
      const text = line.replace(/^\S+ \S+ /, '').trimEnd();
      const found = shown.find(([logged]) => text === logged);
      if (!found) return;
      if ((log[i + 1] || '').includes('failed to show the notification')) return;
      notifications.push({ title: found[1] });
    });
    return { window, notifications };
  }

  // Loads the page again, as the devhost's stack does with a fresh navigation; counting starts again.
  async load() {
    this.baseline = this.client.records().length;
    this.excluded.clear();
    await this.page.reload();
    await this.page.waitForSelector('.app-layout:not(.loading)', { timeout: 30000 });
    return this.page;
  }

  async signIn(username, password, { expect = 'main-control-panel' } = {}) {
    await this.page.fill('#login-username', username);
    await this.page.fill('#login-password', password);
    await this.page.click('#login-form .form-button');
    await this.waitForPanel(expect);
  }

  async waitForPanel(id, timeout = 15000) {
    await this.page.waitForFunction((want) => document.getElementById(want).classList.contains('active'), id, { timeout });
  }

  waitForView(id, timeout = 15000) {
    return this.waitForPanel(id, timeout);
  }

  screenshot(name) {
    return this.client.screenshot(`windows-client-${name}`);
  }

  // The window has one size at a time here: the shot of the size it has.
  shots(name) {
    return this.screenshot(name);
  }

  async close() {
    await this.client.close();
  }
}

export const skip = clientSkip;

// One test's Windows client: the simulator, the client, its page; signed in (through the page's
// bridge, then loaded again) when asked, the clock installed before that load.
export async function withClientStack({ sim = {}, signedIn = null, clock = false, beforeLoad } = {}, fn) {
  const stack = new ClientStack();
  try {
    await stack.start({ sim });
    let reload = false;
    if (signedIn) {
      const res = await stack.callBackEnd('Login', ...signedIn);
      if (!res.ok || !res.result.success) throw new Error(`seeding the sign-in failed: ${JSON.stringify(res)}`);
      reload = true;
    }
    if (clock) {
      await stack.page.clock.install();
      reload = true;
    }
    if (beforeLoad) {
      await beforeLoad(stack);
      reload = true;
    }
    if (reload) await stack.load();
    else stack.baseline = 0; // the page's first load is the one the test sees
    await fn(stack, stack.page);
    if (stack.pageErrors.length) throw new Error(`page errors: ${stack.pageErrors.join('; ')}`);
    const refused = stack.consoleLines.filter((l) => /Content Security Policy/i.test(l));
    if (refused.length) throw new Error(`refused by the page's policy: ${refused.join('; ')}`);
  } catch (err) {
    await stack.client.screenshot('windows-client-failure').catch(() => {});
    console.log(`# client log (${stack.client.clientLog().length} characters):\n${stack.client.clientLog().slice(-3000)}`);
    console.log(`# simulator log:\n${stack.simLogText().slice(-3000)}`);
    if (stack.consoleLines.length) console.log(`# page console:\n${stack.consoleLines.slice(-30).join('\n')}`);
    throw err;
  } finally {
    await stack.close();
  }
}
