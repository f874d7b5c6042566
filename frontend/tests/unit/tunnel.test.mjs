import test from 'node:test';
import assert from 'node:assert/strict';
import { initialState, isCurrent, next, PHASES } from '../../src/tunnel.js';

// Runs events from the start; returns the end state and the effect types of the last event.
function play(events) {
  let state = initialState();
  let last = [];
  const all = [];
  for (const event of events) {
    const r = next(state, event);
    state = r.state;
    last = r.effects.map((e) => e.type);
    all.push(...last);
  }
  return { state, last, all };
}

const on = { type: 'on' };
const off = { type: 'off' };
const signOut = { type: 'signOut' };
const saved = { type: 'saved' };
const startOk = { type: 'startDone', ok: true };
const startFailed = { type: 'startDone', ok: false, error: 'service token is not loaded' };
const stopOk = { type: 'stopDone', ok: true };
const stopFailed = { type: 'stopDone', ok: false, error: 'core is busy' };
const running = (seq) => ({ type: 'running', seq });

test('transitions: phase, wish, request out and the effects of the last event', () => {
  const cases = [
    // The plain roads.
    { name: 'switch on sends the start', events: [on], phase: 'connecting', wish: true, busy: 'start', last: ['sendStart'] },
    { name: 'saved: the heading animates and the poll starts', events: [on, saved], phase: 'connecting', busy: 'start', last: ['animate', 'poll'] },
    { name: 'start accepted: the poll decides', events: [on, saved, startOk], phase: 'connecting', busy: null, last: [] },
    { name: 'the poll sees the core', events: [on, saved, startOk, running(1)], phase: 'connected', last: ['halt', 'connected', 'lookupIP'] },
    { name: 'the poll may see it before the start answers', events: [on, saved, running(1)], phase: 'connected', busy: 'start', last: ['halt', 'connected', 'lookupIP'] },
    { name: 'switch off sends the stop', events: [on, saved, startOk, running(1), off], phase: 'stopping', wish: false, busy: 'stop', last: ['halt', 'sendStop'] },
    { name: 'stop done: disconnected, home address', events: [on, saved, startOk, running(1), off, stopOk], phase: 'idle', busy: null, last: ['disconnected', 'lookupIP', 'settled'] },
    { name: 'start failure turns the switch off', events: [on, saved, startFailed], phase: 'failure', wish: false, busy: null, last: ['halt', 'failure', 'switchOff', 'settled'] },
    { name: 'save failure before anything shows', events: [on, { type: 'startDone', ok: false, error: 'Failed save settings' }], phase: 'failure', wish: false, last: ['halt', 'failure', 'switchOff', 'settled'] },
    { name: 'stop failure stays on screen', events: [on, saved, startOk, off, stopFailed], phase: 'failure', wish: false, busy: null, last: ['stopFailure', 'settled'] },
    { name: 'after a failure the switch starts afresh', events: [on, saved, startFailed, on], phase: 'connecting', wish: true, busy: 'start', last: ['sendStart'] },

    // Quick changes while a stop is out: nothing goes to the core until it answers.
    { name: 'on while the stop is out: no start yet, no poll', events: [on, saved, startOk, running(1), off, on], phase: 'connecting', wish: true, busy: 'stop', last: ['animate'] },
    { name: 'the stop answers: the start follows', events: [on, saved, startOk, running(1), off, on, stopOk], phase: 'connecting', busy: 'start', last: ['disconnected', 'sendStart'] },
    { name: 'a failed stop under an on wish still starts', events: [on, saved, startOk, off, on, stopFailed], phase: 'connecting', busy: 'start', last: ['sendStart'] },
    { name: 'off, on, off while the stop is out: one stop, then at rest', events: [on, saved, startOk, off, on, off, stopOk], phase: 'idle', wish: false, busy: null, last: ['disconnected', 'lookupIP', 'settled'] },
    { name: 'a poll of the old sequence cannot claim the new one', events: [on, saved, startOk, off, on, running(1)], phase: 'connecting', busy: 'stop', last: [] },
    { name: 'nor a poll of the new one while the stop is out', events: [on, saved, startOk, off, on, running(3)], phase: 'connecting', busy: 'stop', last: [] },

    // Quick changes while a start is out: a cancelled start that succeeds is stopped again.
    { name: 'off while the start is out: wait for it', events: [on, saved, off], phase: 'stopping', wish: false, busy: 'start', last: ['halt'] },
    { name: 'the cancelled start succeeds: stop it', events: [on, saved, off, startOk], phase: 'stopping', busy: 'stop', last: ['sendStop'] },
    { name: 'and that stop ends at rest', events: [on, saved, off, startOk, stopOk], phase: 'idle', busy: null, last: ['disconnected', 'lookupIP', 'settled'] },
    { name: 'the cancelled start fails: at rest, no stop', events: [on, saved, off, startFailed], phase: 'idle', wish: false, busy: null, last: ['disconnected', 'lookupIP', 'settled'] },
    { name: 'off and on again while the start is out: it carries on', events: [on, saved, off, on], phase: 'connecting', wish: true, busy: 'start', last: ['animate', 'poll'] },
    { name: 'then it succeeds: no stop', events: [on, saved, off, on, startOk], phase: 'connecting', busy: null, last: [] },
    { name: 'saved after a cancel shows nothing', events: [on, off, saved], phase: 'stopping', busy: 'start', last: [] },

    // Sign-outs.
    { name: 'sign-out with the switch off: nothing to do', events: [signOut], phase: 'idle', wish: false, last: ['settled'] },
    { name: 'sign-out while connected: quiet stop', events: [on, saved, startOk, running(1), signOut], phase: 'stopping', busy: 'stop', last: ['switchOff', 'halt', 'sendStop'] },
    { name: 'its stop ends without an address lookup', events: [on, saved, startOk, running(1), signOut, stopOk], phase: 'idle', last: ['disconnected', 'settled'] },
    { name: 'sign-out while the start is out: stopped once it succeeds', events: [on, saved, signOut, startOk], phase: 'stopping', busy: 'stop', last: ['sendStop'] },
    { name: 'sign-out while a stop is out: waits for it', events: [on, saved, startOk, off, signOut], phase: 'stopping', busy: 'stop', last: [] },
    { name: 'the next connect looks the address up again', events: [on, saved, startOk, running(1), signOut, stopOk, on, saved, startOk, running(3)], phase: 'connected', last: ['halt', 'connected', 'lookupIP'] },

    // Answers with no request out change nothing.
    { name: 'a stray start answer', events: [startOk], phase: 'idle', busy: null, last: [] },
    { name: 'a stray stop answer', events: [on, stopOk], phase: 'connecting', busy: 'start', last: [] },
    { name: 'a repeated on', events: [on, on], phase: 'connecting', busy: 'start', last: [] },
  ];
  for (const c of cases) {
    const { state, last } = play(c.events);
    assert.ok(PHASES.includes(state.phase), c.name);
    assert.equal(state.phase, c.phase, c.name);
    if ('wish' in c) assert.equal(state.wish, c.wish, c.name);
    if ('busy' in c) assert.equal(state.busy, c.busy, c.name);
    assert.deepEqual(last, c.last, c.name);
  }
});

test('whatever the order of quick flips and answers, the core sees one request at a time', () => {
  // Every interleaving of up to six user flips with the answers: count requests out at once.
  const answers = { start: startOk, stop: stopOk };
  const seen = new Set();
  const walk = (state, flips, depth) => {
    if (depth === 0) return;
    const choices = [];
    if (flips > 0) choices.push(state.wish ? off : on);
    if (state.busy) choices.push(answers[state.busy]);
    for (const event of choices) {
      const { state: after, effects } = next(state, event);
      const sends = effects.filter((e) => e.type === 'sendStart' || e.type === 'sendStop').length;
      assert.ok(sends <= 1 && (sends === 0 || state.busy === null || event.type.endsWith('Done')), JSON.stringify({ state, event }));
      if (sends) assert.ok(after.busy, 'a request out is recorded');
      // At rest, the core's last request matches the switch.
      if (!after.busy && after.phase !== 'failure') assert.equal(after.wish, after.phase !== 'idle', JSON.stringify(after));
      seen.add(after.phase);
      walk(after, flips - (event === on || event === off ? 1 : 0), depth - 1);
    }
  };
  walk(initialState(), 6, 12);
  assert.deepEqual([...seen].sort(), ['connecting', 'idle', 'stopping']);
});

test('address lookups belong to their sequence', () => {
  const { state } = play([on, saved, startOk, running(1)]);
  assert.equal(isCurrent(state, 1), true);
  const later = next(state, off).state;
  assert.equal(isCurrent(later, 1), false, 'the connect lookup is stale once the switch is off');
  assert.equal(isCurrent(later, later.seq), true);
  assert.equal(isCurrent(next(later, on).state, later.seq), false, 'and the disconnect lookup once it is on again');
});
