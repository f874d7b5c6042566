// Long tasks on the page's main thread, from a Chromium trace: from load to the end of startApp
// with a signed-in account, during the map's 2 s country zoom, and in the location view with
// 1000 locations (its opening, and each keystroke in its search field).
//
// While tracing, the page is driven through the DevTools protocol only: Playwright's selector
// helpers inject a large script of their own into the page on first use, and its parse would
// show up as the page's longest task.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ARTIFACTS, missingParts, Stack } from './harness.mjs';

const skip = missingParts({ simulator: true, windowsClient: 'measures the devhost\'s page' }) || false;

async function startTrace(page) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  return {
    cdp,
    async until(expression, timeout = 20000) {
      const end = Date.now() + timeout;
      for (;;) {
        const r = await cdp.send('Runtime.evaluate', { expression, returnByValue: true });
        if (r.result.value === true) return;
        if (Date.now() > end) throw new Error(`timed out waiting for ${expression}`);
        await new Promise((res) => setTimeout(res, 50));
      }
    },
    async stop() {
      await cdp.send('Tracing.end');
      await done;
      await cdp.detach();
      return events;
    },
  };
}

// Top-level tasks of our page's renderer main thread. The trace also holds the browser's own
// renderers (its built-in pages run long scripts of their own), so only the process that shows
// our page's address counts.
function pageTasks(events, origin) {
  const mainThreads = new Set(
    events.filter((e) => e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
  );
  const pids = new Set();
  for (const e of events.filter((x) => x.name === 'TracingStartedInBrowser')) {
    for (const f of (e.args && e.args.data && e.args.data.frames) || []) {
      if (typeof f.url === 'string' && f.url.startsWith(origin)) pids.add(f.processId);
    }
  }
  // A trace that starts before the page loads sees the address in the loading records instead.
  for (const e of events) {
    if (mainThreads.has(`${e.pid}:${e.tid}`) && e.args && JSON.stringify(e.args).includes(origin)) pids.add(e.pid);
  }
  const ours = new Set([...mainThreads].filter((t) => pids.has(Number(t.split(':')[0]))));
  assert.equal(ours.size, 1, `one renderer main thread shows ${origin}`);
  return events.filter((e) => e.ph === 'X' && e.name === 'RunTask' && ours.has(`${e.pid}:${e.tid}`));
}

// What ran inside a task, to tell parsing, style, layout and script apart.
function inside(events, task) {
  return events
    .filter((e) => e.ph === 'X' && e.tid === task.tid && e.pid === task.pid && e.ts >= task.ts && e.ts < task.ts + task.dur && e !== task && (e.tdur || 0) > 3000)
    .map((e) => `${e.name} ${(e.dur / 1000).toFixed(1)}/${(e.tdur / 1000).toFixed(1)} ms`);
}

// Wall time counts the time the renderer waited for a core on a shared machine; thread time
// counts the work itself. Both are reported.
function figures(events, origin) {
  const tasks = pageTasks(events, origin);
  const byWall = tasks.reduce((a, b) => (b.dur > a.dur ? b : a), tasks[0]);
  const byCpu = tasks.reduce((a, b) => ((b.tdur || 0) > (a.tdur || 0) ? b : a), tasks[0]);
  return {
    count: tasks.length,
    longestWallMs: byWall.dur / 1000,
    longestWallCpuMs: (byWall.tdur || 0) / 1000,
    longestCpuMs: (byCpu.tdur || 0) / 1000,
    longestCpuWallMs: byCpu.dur / 1000,
    insideLongestCpu: inside(events, byCpu),
    loadAverage: os.loadavg(),
  };
}

function report(name, f) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, `perf-${name}.json`), JSON.stringify(f, null, 2));
  console.log(
    `# ${name}: ${f.count} tasks; longest wall ${f.longestWallMs.toFixed(1)} ms (thread ${f.longestWallCpuMs.toFixed(1)} ms); ` +
      `longest thread time ${f.longestCpuMs.toFixed(1)} ms; load average ${f.loadAverage.map((l) => l.toFixed(2)).join(' ')}`,
  );
  console.log(`#   inside the longest by thread time (wall/thread): ${f.insideLongestCpu.join('; ')}`);
  assert.ok(f.count > 0, 'the trace saw the page');
  // A shared, loaded machine stretches wall time at random; the 50 ms bound is checked on request.
  if (process.env.VELKOR_PERF_STRICT === '1') {
    assert.ok(f.longestWallMs < 50, `longest task ${f.longestWallMs} ms`);
  }
}

// A key typed as the keyboard sends it (Backspace included), through the DevTools protocol.
async function typeKey(cdp, key) {
  const named = { Backspace: { code: 'Backspace', windowsVirtualKeyCode: 8 } };
  const base = named[key] ? { key, ...named[key] } : { key, text: key, unmodifiedText: key };
  await cdp.send('Input.dispatchKeyEvent', { type: named[key] ? 'rawKeyDown' : 'keyDown', ...base });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...base });
}

async function signedInStack(sim) {
  const stack = new Stack();
  await stack.startSimulator(sim);
  await stack.startDevhost();
  assert.equal((await stack.callBackEnd('Login', 'demo', 'demo')).result.success, true);
  return stack;
}

test('long tasks from load to the end of startApp, signed in', { skip }, async () => {
  const stack = await signedInStack();
  try {
    const page = await stack.openBrowser();
    const trace = await startTrace(page);
    await trace.cdp.send('Page.navigate', { url: stack.url });
    await trace.until("!!document.querySelector('.app-layout') && !document.querySelector('.app-layout').classList.contains('loading')");
    // startApp ends before the map arrives; the map's first paint belongs to the start.
    await trace.until("!!document.querySelector('#map-svg-container .country-active')");
    await new Promise((r) => setTimeout(r, 300));
    const events = await trace.stop();
    assert.equal(await page.textContent('#main-username'), 'demo');
    report('startup', figures(events, stack.base));
  } finally {
    await stack.close();
  }
});

test('long tasks while connecting and during the 2 s country zoom', { skip }, async () => {
  const stack = await signedInStack({ startDelayMs: 100 });
  try {
    const page = await stack.openBrowser();
    await stack.load();
    await page.waitForSelector('#map-svg-container .country-active', { state: 'attached' });
    await page.waitForTimeout(2500);
    // From the click: the zoom out while connecting, then the zoom to the new country.
    const trace = await startTrace(page);
    await page.click('#connect-toggle + .slider');
    await trace.until("document.querySelector('#map-svg-container .country-active')?.id === 'NL'");
    await new Promise((r) => setTimeout(r, 2300));
    const events = await trace.stop();
    report('zoom', figures(events, stack.base));
  } finally {
    await stack.close();
  }
});

test('long tasks opening the location view with 1000 locations, and per keystroke in its search', { skip }, async () => {
  const stack = await signedInStack({ locations: 1000 });
  try {
    const page = await stack.openBrowser();
    await stack.load();
    await page.waitForSelector('#main-control-panel.active');
    await page.waitForTimeout(2500); // the start-up's map and its country zoom are over
    // The first opening probes the 1000 addresses and draws the list from the answer.
    let trace = await startTrace(page);
    await trace.cdp.send('Runtime.evaluate', { expression: "document.getElementById('server-select-row').click()" });
    await trace.until("document.getElementById('locations-list').getAttribute('role') === 'listbox'");
    await new Promise((r) => setTimeout(r, 500));
    report('locations-open', figures(await trace.stop(), stack.base));
    assert.equal(await page.$eval('#locations-list [role="option"]', (o) => o.getAttribute('aria-setsize')), '1001');

    // Each key narrows or widens the list: "zur", then back to the whole list (the largest draw).
    trace = await startTrace(page);
    await trace.cdp.send('Runtime.evaluate', { expression: "document.getElementById('location-search').focus()" });
    const optionsDrawn = "document.querySelectorAll('#locations-list [role=\"option\"]').length";
    for (const key of ['z', 'u', 'r', 'Backspace', 'Backspace', 'Backspace', 'a', 'Backspace']) {
      await typeKey(trace.cdp, key);
      await new Promise((r) => setTimeout(r, 150));
      if (key === 'r') await trace.until(`${optionsDrawn} === 5`); // "Fastest server" and four Zürich
    }
    report('locations-keystrokes', figures(await trace.stop(), stack.base));
    assert.equal(await page.inputValue('#location-search'), '');
  } finally {
    await stack.close();
  }
});
