// The layout's motion and the window's drag regions, read from the page's computed style.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileBrowser, withSimStack } from './harness.mjs';

const file = fileBrowser({ simulator: true });
const { skip } = file;

test('the drag mark of every no-drag element and of drag regions around them', { skip }, async () => {
  const NO_DRAG = [
    '#minimize-btn', '#close-btn', '#login-username', '#login-password', '#custom-link-input', '#settings-btn',
    '#back-to-app-btn', '#server-select-row', '#selected-server-name', '#connect-toggle', '#tor-exit-toggle + .slider',
    '.ip-info-box', '#ip-info-address', '#protocol-select', '#st-mode-select', '.select-wrapper', '.delete-session-btn',
    '.modal-content', '#confirm-title', '#confirm-yes-btn', '#confirm-no-btn', '#split-tunnel-custom', '.st-preset-tag', '#split-tunnel-steam',
  ];
  const DRAG = [
    '.container', '.modal-overlay', '#map-svg-container', '#connection-status-text', '#login-form .form-button',
    '#go-to-register', '#logout-btn', '#retry-login-btn', '#split-tunnel-load-file', '#sessions-list', '#locations-list',
    '.user-details-footer', '#main-username', '#settings-content h1', '#version-click-target',
    '.custom-domains-label', '#domain-validation-error',
  ];
  await withSimStack(file.browser, { sim: false }, async (stack, page) => {
    const marks = await page.evaluate((selectors) => {
      // A device-session row as the device-limit panel draws it.
      const icon = document.createElement('img');
      icon.className = 'delete-session-btn';
      document.getElementById('sessions-list').append(icon);
      return Object.fromEntries(
        selectors.map((s) => {
          const el = document.querySelector(s);
          return [s, el ? getComputedStyle(el).getPropertyValue('--velkor-drag').trim() : 'missing'];
        }),
      );
    }, [...NO_DRAG, ...DRAG]);
    const want = Object.fromEntries([...NO_DRAG.map((s) => [s, 'no-drag']), ...DRAG.map((s) => [s, 'drag'])]);
    assert.deepEqual(marks, want);
  });
});

// The browser's own parts (a select's pop-up, scroll bars, dialogs) follow the page's dark scheme.
test('the page and its form controls ask for the dark colour scheme', { skip }, async () => {
  await withSimStack(file.browser, { sim: false }, async (stack, page) => {
    const schemes = await page.evaluate(() =>
      ['html', '#protocol-select', '#login-username'].map((s) => getComputedStyle(document.querySelector(s)).colorScheme),
    );
    assert.deepEqual(schemes, ['dark', 'dark', 'dark']);
  });
});

test('the control column and the map change width smoothly into and out of mini mode', { skip }, async () => {
  await withSimStack(file.browser, { signedIn: ['demo', 'demo'] }, async (stack, page) => {
    await stack.waitForPanel('main-control-panel');
    await page.waitForTimeout(400);
    // The width change is read at set points of its transition, paused there, so a loaded machine
    // that draws few frames reads the same widths as an idle one. Then it runs on to its end.
    const sample = (mini) =>
      page.evaluate(async (on) => {
        const col = document.querySelector('.control-panel');
        const map = document.querySelector('.map-panel');
        const widths = () => [col.getBoundingClientRect().width, map.getBoundingClientRect().width];
        document.querySelector('.container').classList.toggle('mini-mode', on);
        getComputedStyle(col).flexBasis; // the style change that starts the transition
        const runs = col.getAnimations().filter((a) => a.transitionProperty === 'flex-basis');
        if (runs.length !== 1) return { runs: runs.length };
        const [run] = runs;
        run.pause();
        const duration = run.effect.getComputedTiming().duration;
        const points = [];
        for (let i = 0; i <= 6; i++) {
          run.currentTime = (duration * i) / 6;
          points.push(widths());
        }
        run.currentTime = 0;
        run.play();
        const ended = await Promise.race([run.finished.then(() => true), new Promise((r) => setTimeout(r, 5000, false))]);
        await new Promise((r) => requestAnimationFrame(r));
        return { runs: 1, duration, points, ended, end: widths() };
      }, mini);
    for (const [mini, from, to] of [[true, 380, 1000], [false, 1000, 380]]) {
      const got = await sample(mini);
      assert.equal(got.runs, 1, `mini ${mini}: one width transition on the column`);
      assert.equal(got.duration, 300, `mini ${mini}: duration`);
      const cols = got.points.map(([c]) => Math.round(c));
      assert.ok(Math.abs(cols[0] - from) <= 1 && Math.abs(cols.at(-1) - to) <= 1, `mini ${mini}: from ${from} to ${to}: ${cols}`);
      const moving = cols.every((c, i) => i === 0 || (to > from ? c > cols[i - 1] : c < cols[i - 1]));
      assert.ok(moving, `mini ${mini}: every step moves one way: ${cols}`);
      // The map takes what the column leaves, at every point.
      for (const [c, m] of [...got.points, got.end]) assert.ok(Math.abs(c + m - 1000) <= 1, `mini ${mini}: ${c} + ${m}`);
      assert.ok(got.ended, `mini ${mini}: the transition runs to its end`);
      assert.ok(Math.abs(got.end[0] - to) <= 1, `mini ${mini}: ends at ${got.end[0]}`);
      if (mini) await stack.screenshot('mini-transition-end-1000x600');
    }
  });
});
