import test from 'node:test';
import assert from 'node:assert/strict';
import { initialState, isCurrent, next, PHASES, trayStatus } from '../../src/tunnel.js';

// Runs events from the start; returns the end state and the effect types of the last event.
function play(events) {
  let state = initialState();
  let last = [];
  const all = [];
  const waits = [];
  for (const event of events) {
    const r = next(state, event);
    state = r.state;
    last = r.effects.map((e) => e.type);
    all.push(...last);
    waits.push(...r.effects.filter((e) => e.type === 'wait').map((e) => e.ms));
  }
  return { state, last, all, waits };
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
const checked = (seq, status) => ({ type: 'checked', seq, status, error: status === 'error' ? 'timeout' : undefined });
const up = [on, saved, startOk, running(1)];
// Checks with reconnect on; `lost` is the loss that starts the attempts.
const down = (seq) => ({ type: 'checked', seq, status: 'down', reconnect: true });
const lost = [...up, down(1), down(1)];
const retry = (seq) => ({ type: 'retry', seq });
const expired = (seq) => ({ type: 'expired', seq });
// One attempt whose start the core refuses, and one it accepts but never runs.
const refused = [retry(1), saved, startFailed];
const silent = [retry(1), saved, startOk, expired(1)];
const reconnectOff = { type: 'reconnectOff' };
const system = (what) => ({ type: 'system', what });

test('transitions: phase, wish, request out and the effects of the last event', () => {
  const cases = [
    // The plain roads.
    { name: 'switch on sends the start', events: [on], phase: 'connecting', wish: true, busy: 'start', last: ['sendStart'] },
    { name: 'saved: the heading animates and the poll starts', events: [on, saved], phase: 'connecting', busy: 'start', last: ['animate', 'poll'] },
    { name: 'start accepted: the poll decides', events: [on, saved, startOk], phase: 'connecting', busy: null, last: [] },
    { name: 'the poll sees the core', events: [on, saved, startOk, running(1)], phase: 'connected', last: ['halt', 'connected', 'watch', 'lookupIP'] },
    { name: 'the poll may see it before the start answers', events: [on, saved, running(1)], phase: 'connected', busy: 'start', last: ['halt', 'connected', 'watch', 'lookupIP'] },
    { name: 'switch off sends the stop', events: [on, saved, startOk, running(1), off], phase: 'stopping', wish: false, busy: 'stop', last: ['halt', 'sendStop'] },
    { name: 'stop done: disconnected, home address', events: [on, saved, startOk, running(1), off, stopOk], phase: 'idle', busy: null, last: ['disconnected', 'lookupIP', 'settled'] },
    // A failed start may have reached the core (a timeout): it is stopped, the failure text stays.
    { name: 'start failure turns the switch off and stops the core', events: [on, saved, startFailed], phase: 'failure', wish: false, busy: 'stop', last: ['halt', 'failure', 'switchOff', 'sendStop'] },
    { name: 'that stop ends with the failure still shown', events: [on, saved, startFailed, stopOk], phase: 'failure', wish: false, busy: null, last: ['settled'], tray: 'disconnected' },
    { name: 'and a failed one is only logged', events: [on, saved, startFailed, stopFailed], phase: 'failure', busy: null, last: ['logLate', 'settled'] },
    { name: 'save failure before anything shows: nothing to stop', events: [on, { type: 'startDone', ok: false, reached: false, error: 'Failed save settings' }], phase: 'failure', wish: false, busy: null, last: ['halt', 'failure', 'switchOff', 'settled'] },
    { name: 'stop failure stays on screen', events: [on, saved, startOk, off, stopFailed], phase: 'failure', wish: false, busy: null, last: ['stopFailure', 'settled'] },
    { name: 'after a failure the switch starts afresh', events: [on, saved, startFailed, stopOk, on], phase: 'connecting', wish: true, busy: 'start', last: ['sendStart'] },
    { name: 'on while that stop is out: the start follows it', events: [on, saved, startFailed, on, stopOk], phase: 'connecting', wish: true, busy: 'start', last: ['sendStart'] },

    // Late answers: a core seen running is connected, whatever the start's answer says later.
    { name: 'a start failure after the poll saw the core is set aside', events: [on, saved, running(1), startFailed], phase: 'connected', wish: true, busy: null, last: ['logLate'], tray: 'connected' },
    { name: 'and the tunnel is watched as any other', events: [on, saved, running(1), startFailed, checked(1, 'down'), checked(1, 'down')], phase: 'idle', wish: false, last: ['halt', 'switchOff', 'lost', 'notifyLost', 'disconnected', 'lookupIP', 'settled'] },
    { name: 'a reconnect attempt seen running before its start fails: connected', events: [on, saved, startOk, running(1), down(1), down(1), retry(1), saved, running(1), startFailed], phase: 'connected', wish: true, last: ['logLate'], tray: 'connected' },

    // Quick changes while a stop is out: nothing goes to the core until it answers.
    { name: 'on while the stop is out: no start yet, no poll', events: [on, saved, startOk, running(1), off, on], phase: 'connecting', wish: true, busy: 'stop', last: ['animate'] },
    { name: 'the stop answers: the start follows', events: [on, saved, startOk, running(1), off, on, stopOk], phase: 'connecting', busy: 'start', last: ['sendStart'] },
    { name: 'a failed stop under an on wish still starts', events: [on, saved, startOk, off, on, stopFailed], phase: 'connecting', busy: 'start', last: ['sendStart'] },
    { name: 'off, on, off while the stop is out: one stop, then at rest', events: [on, saved, startOk, off, on, off, stopOk], phase: 'idle', wish: false, busy: null, last: ['disconnected', 'lookupIP', 'settled'] },
    { name: 'a poll of the old sequence cannot claim the new one', events: [on, saved, startOk, off, on, running(1)], phase: 'connecting', busy: 'stop', last: [] },
    { name: 'nor a poll of the new one while the stop is out', events: [on, saved, startOk, off, on, running(3)], phase: 'connecting', busy: 'stop', last: [] },

    // Quick changes while a start is out: a cancelled start that succeeds is stopped again.
    { name: 'off while the start is out: wait for it', events: [on, saved, off], phase: 'stopping', wish: false, busy: 'start', last: ['halt'] },
    { name: 'the cancelled start succeeds: stop it', events: [on, saved, off, startOk], phase: 'stopping', busy: 'stop', last: ['sendStop'] },
    { name: 'and that stop ends at rest', events: [on, saved, off, startOk, stopOk], phase: 'idle', busy: null, last: ['disconnected', 'lookupIP', 'settled'] },
    { name: 'the cancelled start fails: it may have reached the core, stop it', events: [on, saved, off, startFailed], phase: 'stopping', wish: false, busy: 'stop', last: ['sendStop'] },
    { name: 'a cancelled start that never reached the core: at rest', events: [on, off, { ...startFailed, reached: false }], phase: 'idle', wish: false, busy: null, last: ['disconnected', 'lookupIP', 'settled'] },
    { name: 'off and on again while the start is out: it carries on', events: [on, saved, off, on], phase: 'connecting', wish: true, busy: 'start', last: ['animate', 'poll'] },
    { name: 'then it succeeds: no stop', events: [on, saved, off, on, startOk], phase: 'connecting', busy: null, last: [] },
    { name: 'saved after a cancel shows nothing', events: [on, off, saved], phase: 'stopping', busy: 'start', last: [] },

    // Sign-outs.
    { name: 'sign-out with the switch off: nothing to do', events: [signOut], phase: 'idle', wish: false, last: ['settled'] },
    { name: 'sign-out while connected: quiet stop', events: [on, saved, startOk, running(1), signOut], phase: 'stopping', busy: 'stop', last: ['switchOff', 'halt', 'sendStop'] },
    { name: 'its stop ends without an address lookup', events: [on, saved, startOk, running(1), signOut, stopOk], phase: 'idle', last: ['disconnected', 'settled'] },
    { name: 'sign-out while the start is out: stopped once it succeeds', events: [on, saved, signOut, startOk], phase: 'stopping', busy: 'stop', last: ['sendStop'] },
    { name: 'sign-out while a stop is out: waits for it', events: [on, saved, startOk, off, signOut], phase: 'stopping', busy: 'stop', last: [] },
    { name: 'the next connect looks the address up again', events: [on, saved, startOk, running(1), signOut, stopOk, on, saved, startOk, running(3)], phase: 'connected', last: ['halt', 'connected', 'watch', 'lookupIP'] },

    // The running tunnel is checked; two "down" answers in a row mean the core is gone.
    { name: 'connected starts the slow check', events: up, phase: 'connected', last: ['halt', 'connected', 'watch', 'lookupIP'] },
    { name: 'one down answer changes nothing yet', events: [...up, checked(1, 'down')], phase: 'connected', wish: true, last: [] },
    { name: 'two in a row: at rest as after a stop, with the reason', events: [...up, checked(1, 'down'), checked(1, 'down')], phase: 'idle', wish: false, busy: null, last: ['halt', 'switchOff', 'lost', 'notifyLost', 'disconnected', 'lookupIP', 'settled'] },
    { name: 'down, up, down: not in a row', events: [...up, checked(1, 'down'), checked(1, 'up'), checked(1, 'down')], phase: 'connected', last: [] },
    { name: 'a failure between two downs neither counts nor resets', events: [...up, checked(1, 'down'), checked(1, 'error'), checked(1, 'down')], phase: 'idle', last: ['halt', 'switchOff', 'lost', 'notifyLost', 'disconnected', 'lookupIP', 'settled'] },
    { name: 'the first failed check is logged', events: [...up, checked(1, 'error')], phase: 'connected', last: ['logWatch'] },
    { name: 'later ones are not', events: [...up, checked(1, 'error'), checked(1, 'up'), checked(1, 'error')], phase: 'connected', last: [] },
    { name: 'a check of an older sequence is set aside', events: [...up, off, stopOk, on, saved, startOk, running(3), checked(1, 'down'), checked(1, 'down')], phase: 'connected', last: [] },
    { name: 'a check answering after a switch-off is set aside', events: [...up, checked(1, 'down'), off, checked(1, 'down')], phase: 'stopping', busy: 'stop', last: [] },
    { name: 'a check while connecting is not the poll', events: [on, saved, startOk, checked(1, 'down'), checked(1, 'down')], phase: 'connecting', wish: true, last: [] },
    { name: 'a connect after a loss is a plain connect', events: [...up, checked(1, 'down'), checked(1, 'down'), on], phase: 'connecting', wish: true, busy: 'start', last: ['sendStart'] },
    { name: 'and its check counts from zero', events: [...up, checked(1, 'down'), checked(1, 'down'), on, saved, startOk, running(3), checked(3, 'down')], phase: 'connected', last: [] },

    // Reconnecting after a loss, with the setting on: the switch stays on and the attempts are counted.
    { name: 'a loss with reconnect on: told at once, the address looked up, attempt 1 waited for', events: lost, phase: 'connecting', wish: true, busy: null, last: ['halt', 'animate', 'reconnecting', 'notifyReconnecting', 'lookupIP', 'wait'], tray: 'connecting' },
    { name: 'the pause ends: the attempt is a plain start', events: [...lost, retry(1)], phase: 'connecting', busy: 'start', last: ['sendStart'] },
    { name: 'an accepted attempt gets a deadline', events: [...lost, retry(1), saved, startOk], phase: 'connecting', busy: null, last: ['deadline'] },
    { name: 'lost, then the retry succeeds: told it is back', events: [...lost, retry(1), saved, startOk, running(1)], phase: 'connected', wish: true, last: ['halt', 'clearNote', 'connected', 'watch', 'lookupIP', 'notifyBack'], tray: 'connected' },
    { name: 'a refused attempt waits for the next', events: [...lost, ...refused], phase: 'connecting', wish: true, busy: null, last: ['unpoll', 'reconnecting', 'wait'] },
    { name: 'so does one that never comes up', events: [...lost, ...silent], phase: 'connecting', wish: true, busy: null, last: ['unpoll', 'reconnecting', 'wait'] },
    { name: 'the second attempt may succeed', events: [...lost, ...refused, retry(1), saved, startOk, running(1)], phase: 'connected', last: ['halt', 'clearNote', 'connected', 'watch', 'lookupIP', 'notifyBack'] },
    { name: 'all three failed: the last start may still bring the core up, so it is stopped', events: [...lost, ...refused, ...refused, ...refused], phase: 'stopping', wish: false, busy: 'stop', last: ['halt', 'switchOff', 'lost', 'notifyLost', 'sendStop'], tray: 'disconnected' },
    { name: 'then the page rests as after a plain loss', events: [...lost, ...refused, ...refused, ...refused, stopOk], phase: 'idle', wish: false, busy: null, last: ['disconnected', 'lookupIP', 'settled'] },
    { name: 'a last start that never reached the core: at rest at once', events: [...lost, ...refused, ...refused, retry(1), { ...startFailed, reached: false }], phase: 'idle', wish: false, busy: null, last: ['halt', 'switchOff', 'lost', 'notifyLost', 'disconnected', 'lookupIP', 'settled'] },
    { name: 'a last attempt the core accepted is stopped first', events: [...lost, ...refused, ...refused, ...silent], phase: 'stopping', wish: false, busy: 'stop', last: ['halt', 'switchOff', 'lost', 'notifyLost', 'sendStop'] },
    { name: 'and the page rests when the stop answers', events: [...lost, ...refused, ...refused, ...silent, stopOk], phase: 'idle', busy: null, last: ['disconnected', 'lookupIP', 'settled'] },
    { name: 'the user switches off during a wait', events: [...lost, off], phase: 'stopping', wish: false, busy: 'stop', last: ['halt', 'clearNote', 'sendStop'] },
    { name: 'the pause of a cancelled reconnect ends without a start', events: [...lost, off, retry(1)], phase: 'stopping', busy: 'stop', last: [] },
    { name: 'sign-out during a wait', events: [...lost, ...refused, signOut], phase: 'stopping', wish: false, busy: 'stop', last: ['switchOff', 'halt', 'clearNote', 'sendStop'] },
    { name: 'its stop ends quietly, and nothing more is tried', events: [...lost, signOut, stopOk, retry(1)], phase: 'idle', wish: false, busy: null, last: [] },
    { name: 'switch off during an attempt: its start is stopped', events: [...lost, retry(1), saved, off, startOk], phase: 'stopping', busy: 'stop', last: ['sendStop'] },
    { name: 'a deadline of a cancelled attempt is set aside', events: [...lost, retry(1), saved, startOk, off, expired(1)], phase: 'stopping', busy: 'stop', last: [] },
    { name: 'reconnect off: the loss rests at once', events: [...up, checked(1, 'down'), { ...down(1), reconnect: false }], phase: 'idle', wish: false, last: ['halt', 'switchOff', 'lost', 'notifyLost', 'disconnected', 'lookupIP', 'settled'] },
    { name: 'after a reconnect, a later loss counts from attempt 1 again', events: [...lost, ...refused, retry(1), saved, startOk, running(1), down(1), down(1)], phase: 'connecting', last: ['halt', 'animate', 'reconnecting', 'notifyReconnecting', 'lookupIP', 'wait'] },

    // The tray: "connecting" (shown as "Disconnect", which cancels) while the wish is on and the tunnel is not up.
    { name: 'the tray while the first connect runs', events: [on, saved], phase: 'connecting', tray: 'connecting' },
    { name: 'the tray once connected', events: up, phase: 'connected', tray: 'connected' },
    { name: 'the tray during a reconnect attempt', events: [...lost, retry(1), saved], phase: 'connecting', tray: 'connecting' },
    { name: "the tray's choice during a reconnect cancels it", events: [...lost, off], phase: 'stopping', wish: false, tray: 'disconnected' },
    { name: 'the tray while a stop is out', events: [...up, off], phase: 'stopping', tray: 'disconnected' },

    // "Reconnect automatically" turned off while attempts wait or run: they end, without a notification.
    { name: 'setting off during a pause: the attempts end and the core is stopped', events: [...lost, reconnectOff], phase: 'stopping', wish: false, busy: 'stop', last: ['halt', 'switchOff', 'lost', 'sendStop'], tray: 'disconnected' },
    { name: 'its pause ends without a start', events: [...lost, reconnectOff, retry(1)], phase: 'stopping', busy: 'stop', last: [] },
    { name: 'setting off while an attempt starts: its answer brings the stop', events: [...lost, retry(1), saved, reconnectOff, startOk], phase: 'stopping', wish: false, busy: 'stop', last: ['sendStop'] },
    { name: 'setting off with no attempts: nothing', events: [...up, reconnectOff], phase: 'connected', wish: true, last: [] },

    // The system's events.
    { name: 'resumed while connected: check and look up the address at once', events: [...up, system('resumed')], phase: 'connected', last: ['checkNow', 'lookupIP'] },
    { name: 'one down after a resume asks for the second answer at once', events: [...up, system('resumed'), down(1)], phase: 'connected', last: ['checkNow'] },
    { name: 'two: the first attempt comes without a pause', events: [...up, system('resumed'), down(1), down(1)], phase: 'connecting', wish: true, last: ['halt', 'animate', 'reconnecting', 'notifyReconnecting', 'lookupIP', 'wait'], waits: [0] },
    { name: 'resumed and up: later losses wait as usual', events: [...up, system('resumed'), checked(1, 'up'), down(1), down(1)], phase: 'connecting', waits: [2000] },
    { name: 'resumed during a pause: the attempt is made now', events: [...lost, system('resumed')], phase: 'connecting', last: ['wait'], waits: [2000, 0] },
    { name: 'resumed at rest: the address is looked up', events: [system('resumed')], phase: 'idle', last: ['lookupIP'] },
    { name: 'suspending changes nothing', events: [...up, system('suspending')], phase: 'connected', last: [] },
    { name: 'a network change while connected: check and look up', events: [...up, system('network-changed')], phase: 'connected', last: ['checkNow', 'lookupIP'] },
    { name: 'offline during a pause holds the attempt', events: [...lost, system('offline')], phase: 'connecting', wish: true, last: ['offline', 'unwait'] },
    { name: 'its timer firing anyway makes no attempt', events: [...lost, system('offline'), retry(1)], phase: 'connecting', busy: null, last: [] },
    { name: 'a loss while offline waits for the network', events: [...up, system('offline'), down(1), down(1)], phase: 'connecting', busy: null, last: ['halt', 'animate', 'reconnecting', 'notifyReconnecting', 'lookupIP', 'offline'], waits: [] },
    { name: 'a failed attempt while offline holds the next', events: [...lost, retry(1), saved, system('offline'), startFailed], phase: 'connecting', last: ['unpoll', 'reconnecting', 'offline'], waits: [2000] },
    { name: 'online again: an attempt at once, counted as before', events: [...lost, system('offline'), system('online')], phase: 'connecting', last: ['reconnecting', 'wait'], waits: [2000, 0] },
    { name: 'online at rest: the offline line goes, the address is looked up', events: [system('offline'), system('online')], phase: 'idle', last: ['online', 'lookupIP'] },
    { name: 'offline twice is one change', events: [system('offline'), system('offline')], phase: 'idle', last: [] },
    { name: 'an unknown system event changes nothing', events: [...up, system('docked')], phase: 'connected', last: [] },

    // Answers with no request out change nothing.
    { name: 'a stray start answer', events: [startOk], phase: 'idle', busy: null, last: [] },
    { name: 'a stray stop answer', events: [on, stopOk], phase: 'connecting', busy: 'start', last: [] },
    { name: 'a repeated on', events: [on, on], phase: 'connecting', busy: 'start', last: [] },
  ];
  for (const c of cases) {
    const { state, last, waits } = play(c.events);
    assert.ok(PHASES.includes(state.phase), c.name);
    assert.equal(state.phase, c.phase, c.name);
    if ('wish' in c) assert.equal(state.wish, c.wish, c.name);
    if ('busy' in c) assert.equal(state.busy, c.busy, c.name);
    if ('last' in c) assert.deepEqual(last, c.last, c.name);
    if ('tray' in c) assert.equal(trayStatus(state), c.tray, c.name);
    if ('waits' in c) assert.deepEqual(waits, c.waits, c.name);
  }
});

test('reconnect attempts are counted 1 to 3, after pauses of 2 s, 5 s and 15 s, with one notification', () => {
  let state = initialState();
  const effects = [];
  for (const event of [...lost, ...refused, ...refused, ...refused]) {
    const r = next(state, event);
    state = r.state;
    effects.push(...r.effects);
  }
  assert.deepEqual(effects.filter((e) => e.type === 'reconnecting').map((e) => e.n), [1, 2, 3]);
  assert.deepEqual(effects.filter((e) => e.type === 'wait').map((e) => e.ms), [2000, 5000, 15000]);
  assert.equal(effects.filter((e) => e.type === 'notifyLost').length, 1);
  assert.equal(effects.filter((e) => e.type === 'sendStart').length, 4, 'the first connect and three attempts');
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
