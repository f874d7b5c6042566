// What the tests of the real window share: an X server, a free port, pictures of the screen and
// a small WebKitWebDriver client.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { ARTIFACTS, until } from '../browser/harness.mjs';

export const DRIVER = '/usr/bin/WebKitWebDriver';
export const PORTS = { account: 43790, core: 43789, ip: 43791 }; // the demo build's endpoints
export const step = (what) => process.env.VELKOR_WINDOW_VERBOSE && console.log(`# ${new Date().toISOString()} ${what}`);

export function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts Xvfb on a display it picks itself.
export function startXvfb(children) {
  return new Promise((resolve, reject) => {
    const x = spawn('/usr/bin/Xvfb', ['-displayfd', '1', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'ignore'] });
    children.push(x);
    x.stdout.once('data', (b) => resolve(`:${b.toString().trim()}`));
    x.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

// Starts openbox on `env.DISPLAY` and resolves once it manages the screen: its check window is
// named on the root window and _NET_SUPPORTED lists _NET_ACTIVE_WINDOW. Until then xdotool's
// windowactivate fails ("claims not to support _NET_ACTIVE_WINDOW"), and on a busy machine openbox
// can take seconds to get there. Rejects with openbox's own words if it ends first.
export async function startWindowManager(env, children, timeoutMs = 30000) {
  const wm = spawn('/usr/bin/openbox', ['--sm-disable'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(wm);
  let said = '';
  let ended = null;
  wm.stderr.on('data', (b) => { said += b.toString(); });
  wm.once('exit', (code, signal) => { ended = signal || `status ${code}`; });
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (ended) throw new Error(`openbox ended (${ended}) before it managed the screen: ${said.trim()}`);
    let props = '';
    try {
      props = execFileSync('/usr/bin/xprop', ['-display', env.DISPLAY, '-root', '-notype', '_NET_SUPPORTING_WM_CHECK', '_NET_SUPPORTED'],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      // the server answers; a property that is not there yet is no failure of xprop
    }
    if (/_NET_SUPPORTING_WM_CHECK: window id/.test(props) && /\b_NET_ACTIVE_WINDOW\b/.test(props)) return wm;
    if (Date.now() > deadline) throw new Error(`openbox did not manage the screen in ${timeoutMs} ms: ${said.trim()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// WebKitWebDriver's own screenshot does not answer under Xvfb here; the X server's picture of
// the screen does the same job.
export function screenshot(display, name) {
  if (!fs.existsSync('/usr/bin/import')) return;
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  execFileSync('/usr/bin/import', ['-display', display, '-window', 'root', path.join(ARTIFACTS, `${name}.png`)]);
}

export class Driver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }
  async send(method, p, body, timeout = 60000) {
    const res = await fetch(this.base + p, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body && JSON.stringify(body),
      signal: AbortSignal.timeout(timeout),
    });
    return res.json();
  }
  async start(binary) {
    const caps = { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary } } } };
    const r = await until('a WebDriver session', async () => {
      try {
        const answer = await this.send('POST', '/session', caps);
        return answer.value && answer.value.sessionId ? answer : null;
      } catch {
        return null;
      }
    }, 30000);
    this.session = `/session/${r.value.sessionId}`;
  }
  open(url) {
    return this.send('POST', `${this.session}/url`, { url });
  }
  // Runs a function body in the page; its return value comes back. Clicks are deferred with
  // setTimeout so that no script waits on the page's own handlers and bridge calls.
  async run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1]; done((() => { ${body} })());`;
    const r = await this.send('POST', `${this.session}/execute/async`, { script, args }, 5000);
    if (r.value && r.value.error) throw new Error(`${r.value.error}: ${r.value.message}`);
    return r.value;
  }
  async waitFor(what, body, timeout = 20000) {
    return until(what, () => this.run(body).catch((err) => step(`${what}: ${err.message}`) && false), timeout);
  }
  end() {
    return this.send('DELETE', this.session).catch(() => {});
  }
}
