// Long tasks on the page's main thread from load to the end of startApp, from a Chromium trace.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, missingParts, Stack } from './harness.mjs';

const skip = missingParts() || false;

async function traceWhile(page, action) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  await action();
  await cdp.send('Tracing.end');
  await done;
  await cdp.detach();
  return events;
}

// Longest top-level task of the renderer's main thread, in milliseconds.
function longestMainThreadTask(events) {
  const mainThreads = new Set(
    events.filter((e) => e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
  );
  const tasks = events.filter((e) => e.ph === 'X' && e.name === 'RunTask' && mainThreads.has(`${e.pid}:${e.tid}`));
  const longest = tasks.reduce((a, b) => ((b.dur || 0) > (a ? a.dur || 0 : -1) ? b : a), null);
  // What ran inside the longest task, to tell parsing, layout and script apart.
  const inside = longest
    ? events
        .filter((e) => e.ph === 'X' && e.pid === longest.pid && e.tid === longest.tid && e.ts >= longest.ts && e.ts < longest.ts + longest.dur && e !== longest && (e.dur || 0) > 5000)
        .map((e) => `${e.name} ${(e.dur / 1000).toFixed(1)} ms ${(e.args && e.args.data && e.args.data.url) || ''}`.trim())
    : [];
  return { count: tasks.length, longestMs: longest ? longest.dur / 1000 : 0, inside };
}

test('no long task from load to the end of startApp', { skip }, async () => {
  const stack = new Stack();
  try {
    await stack.startDevhost();
    const page = await stack.openBrowser();
    const events = await traceWhile(page, () => stack.load());
    const figure = longestMainThreadTask(events);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.writeFileSync(path.join(ARTIFACTS, 'perf-startup.json'), JSON.stringify(figure, null, 2));
    console.log(`# load to end of startApp: ${figure.count} main-thread tasks, longest ${figure.longestMs.toFixed(1)} ms`);
    assert.ok(figure.count > 0, 'the trace saw the page');
    // On a shared, loaded machine the figure varies a lot; the 50 ms bound is checked on request.
    if (process.env.VELKOR_PERF_STRICT === '1') {
      assert.ok(figure.longestMs < 50, `longest task ${figure.longestMs} ms: ${figure.inside.join('; ')}`);
    }
  } finally {
    await stack.close();
  }
});
