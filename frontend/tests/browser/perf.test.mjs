// Long tasks on the page's main thread from load to the end of startApp, from a Chromium trace.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, missingParts, Stack } from './harness.mjs';

const skip = missingParts();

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
  return { count: tasks.length, longestMs: Math.max(0, ...tasks.map((e) => (e.dur || 0) / 1000)) };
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
    assert.ok(figure.longestMs < 50, `longest task ${figure.longestMs} ms`);
  } finally {
    await stack.close();
  }
});
