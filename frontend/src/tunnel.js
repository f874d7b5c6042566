// The connection's state and its order of requests, without a DOM: node's tests import this file.
//
// The switch is the user's wish; the core sees at most one start or stop from the page at a time.
// A wish that changes while a request is out is acted on when that request answers: a stop that
// finishes under an "on" wish is followed by a start, and a start that succeeds under an "off" wish
// is followed by a stop, so the core never runs while the page shows the tunnel down.
//
// next(state, event) returns the new state and the effects for the page to carry out, in order:
//   sendStart, sendStop      the one core request (the start runs the saves and the location choice too)
//   animate, poll            the connecting heading and map zoom; the status poll of this sequence
//   halt                     stop the poll and the connecting animation
//   connected, disconnected  the heading at rest, with the tray told
//   lookupIP                 a public-address lookup tied to this sequence; home: the map goes back too
//   failure, stopFailure     a failure text in the heading (the start's replaces, the stop's is added)
//   switchOff                the switch turned off without running its change handling
//   settled                  no request is out and none is wanted: a sign-out may go on
//   watch                    the slow status check of a running tunnel (halt ends it too)
//   lost, notifyLost         the line that says why the tunnel went down; the desktop notification
//   logWatch                 the first failed check of a kind other than "down" is logged
//   reconnecting, clearNote  the line "Reconnecting (n of 3)" under the heading; that line cleared
//   wait                     the pause before reconnect attempt n; its end comes back as 'retry'
//   deadline                 how long an accepted reconnect start may take to run; then 'expired'
//   unpoll                   stop the poll and the deadline of a failed attempt, not the animation
//
// Once connected the core is checked now and then: it may stop on its own (crash, an administrator,
// a dropped tunnel). Two answers in a row that it is down (isRunning false, or nothing listening,
// which the back end answers the same way) put the page at rest as after a stop. Other failures
// tell nothing about the tunnel.
//
// With reconnect on (the check says so), a loss keeps the switch on and tries again after the
// pauses below: the heading animates as while connecting and the note counts the attempts. Each
// attempt is a plain start; it fails when the start fails or when the core is not running by the
// deadline. After the last failure the page rests as after a plain loss. Any change of the wish
// (the switch, the tray, a sign-out) ends the attempts.

export const RETRY_DELAYS_MS = Object.freeze([2000, 5000, 15000]);
export const ATTEMPT_MS = 10000;

export const PHASES = Object.freeze(['idle', 'connecting', 'connected', 'stopping', 'failure']);

export function initialState() {
  return {
    phase: 'idle',
    wish: false, // the switch's position
    busy: null, // 'start' or 'stop' while that request is out
    seq: 0, // changes with every wish, so older answers can be told apart
    quiet: false, // a sign-out's stop: no address lookup, the map stays
    downs: 0, // checks in a row that found the core down while connected
    watchLogged: false, // a failed check was logged since the tunnel came up
    retry: 0, // the reconnect attempt waited for or running, 1 to 3; 0 when not reconnecting
    waiting: false, // the pause before attempt `retry` runs
    accepted: false, // the core accepted the start of the running attempt
  };
}

// Whether an answer that belongs to sequence `seq` may still change the page.
export function isCurrent(state, seq) {
  return state.seq === seq;
}

function out(state, effects) {
  if (state.busy === null && !state.wish) effects.push({ type: 'settled' });
  return { state, effects };
}

// The page at rest with the tunnel down, after a stop or a start that never reached the core.
function stopped(s, effects) {
  s.phase = 'idle';
  effects.push({ type: 'disconnected' });
  if (!s.quiet) effects.push({ type: 'lookupIP', seq: s.seq, home: true });
  return out(s, effects);
}

export function next(state, event) {
  const s = { ...state };
  const effects = [];
  switch (event.type) {
    case 'on': {
      if (s.wish) return { state, effects };
      s.wish = true;
      s.quiet = false;
      s.seq += 1;
      s.phase = 'connecting';
      if (s.busy === null) {
        s.busy = 'start';
        effects.push({ type: 'sendStart', seq: s.seq });
      } else if (s.busy === 'start') {
        // The start already out carries this wish too.
        effects.push({ type: 'animate' }, { type: 'poll', seq: s.seq });
      } else {
        // A stop is out: its answer brings the start. No poll before then: the core still runs.
        effects.push({ type: 'animate' });
      }
      return out(s, effects);
    }

    case 'off':
    case 'signOut': {
      if (event.type === 'signOut') {
        s.quiet = true;
        if (s.wish) effects.push({ type: 'switchOff' });
      }
      if (!s.wish) return out(s, effects);
      s.wish = false;
      s.seq += 1;
      effects.push({ type: 'halt' });
      if (s.retry > 0) {
        s.retry = 0;
        s.waiting = false;
        effects.push({ type: 'clearNote' });
      }
      s.phase = 'stopping';
      if (s.busy === null) {
        s.busy = 'stop';
        effects.push({ type: 'sendStop', seq: s.seq });
      }
      return out(s, effects);
    }

    // The start's settings are saved; the page may show that it is connecting.
    case 'saved': {
      if (s.busy !== 'start' || !s.wish) return { state, effects };
      effects.push({ type: 'animate' }, { type: 'poll', seq: s.seq });
      return { state: s, effects };
    }

    // ok: the core accepted the start. reached: false when nothing was sent to the core.
    case 'startDone': {
      if (s.busy !== 'start') return { state, effects };
      s.busy = null;
      if (event.ok) {
        if (s.wish) {
          // The poll turns it into "connected"; a reconnect attempt has a deadline for that.
          if (s.retry > 0) {
            s.accepted = true;
            effects.push({ type: 'deadline', seq: s.seq, ms: ATTEMPT_MS });
          }
          return out(s, effects);
        }
        s.busy = 'stop';
        s.phase = 'stopping';
        effects.push({ type: 'sendStop', seq: s.seq });
        return out(s, effects);
      }
      if (s.wish && s.retry > 0) return attemptFailed(s, effects);
      if (s.wish) {
        s.wish = false;
        s.seq += 1;
        s.phase = 'failure';
        effects.push({ type: 'halt' }, { type: 'failure', text: event.error }, { type: 'switchOff' });
        return out(s, effects);
      }
      return stopped(s, effects);
    }

    case 'stopDone': {
      if (s.busy !== 'stop') return { state, effects };
      s.busy = null;
      if (s.wish) {
        // The core is down (or could not be stopped); the user wants it up again.
        if (event.ok) effects.push({ type: 'disconnected', keepHeading: true });
        s.busy = 'start';
        s.phase = 'connecting';
        effects.push({ type: 'sendStart', seq: s.seq });
        return out(s, effects);
      }
      if (!event.ok) {
        s.phase = 'failure';
        effects.push({ type: 'stopFailure', text: event.error });
        return out(s, effects);
      }
      return stopped(s, effects);
    }

    // A poll of sequence `seq` saw the core running.
    case 'running': {
      if (!isCurrent(s, event.seq) || !s.wish || s.phase !== 'connecting' || s.busy === 'stop') return { state, effects };
      s.phase = 'connected';
      s.downs = 0;
      s.watchLogged = false;
      effects.push({ type: 'halt' });
      if (s.retry > 0) {
        s.retry = 0;
        s.waiting = false;
        s.accepted = false;
        effects.push({ type: 'clearNote' });
      }
      effects.push({ type: 'connected' }, { type: 'watch', seq: s.seq }, { type: 'lookupIP', seq: s.seq, home: false });
      return out(s, effects);
    }

    // A check of the running tunnel. status: 'up', 'down', or 'error' (timeout, bad answer).
    case 'checked': {
      if (!isCurrent(s, event.seq) || s.phase !== 'connected' || s.busy !== null) return { state, effects };
      if (event.status === 'up') {
        if (s.downs === 0) return { state, effects };
        s.downs = 0;
        return { state: s, effects };
      }
      if (event.status !== 'down') {
        if (s.watchLogged) return { state, effects };
        s.watchLogged = true;
        effects.push({ type: 'logWatch', error: event.error });
        return { state: s, effects };
      }
      s.downs += 1;
      if (s.downs < 2) return { state: s, effects };
      s.downs = 0;
      if (event.reconnect) {
        // The switch stays on; the tray learns that the tunnel is down.
        s.phase = 'connecting';
        s.retry = 1;
        s.waiting = true;
        effects.push(
          { type: 'halt' },
          { type: 'disconnected', keepHeading: true },
          { type: 'animate' },
          { type: 'reconnecting', n: 1 },
          { type: 'wait', seq: s.seq, ms: RETRY_DELAYS_MS[0] },
        );
        return out(s, effects);
      }
      // The core is gone: nothing to stop, the page rests as after a stop.
      s.wish = false;
      s.seq += 1;
      effects.push({ type: 'halt' }, { type: 'switchOff' }, { type: 'lost' }, { type: 'notifyLost' });
      return stopped(s, effects);
    }

    // The pause before a reconnect attempt is over (and the session was not found invalid).
    case 'retry': {
      if (!isCurrent(s, event.seq) || !s.waiting || !s.wish || s.busy !== null) return { state, effects };
      s.waiting = false;
      s.accepted = false;
      s.busy = 'start';
      effects.push({ type: 'sendStart', seq: s.seq });
      return out(s, effects);
    }

    // An accepted reconnect start did not bring the core up in time.
    case 'expired': {
      if (!isCurrent(s, event.seq) || s.retry === 0 || s.waiting || s.busy !== null || !s.wish || s.phase !== 'connecting') {
        return { state, effects };
      }
      return attemptFailed(s, effects);
    }

    default:
      return { state, effects };
  }
}

// A reconnect attempt failed: pause before the next one, or after the last rest as after a loss.
function attemptFailed(s, effects) {
  if (s.retry < RETRY_DELAYS_MS.length) {
    s.retry += 1;
    s.waiting = true;
    s.accepted = false;
    effects.push({ type: 'unpoll' }, { type: 'reconnecting', n: s.retry }, { type: 'wait', seq: s.seq, ms: RETRY_DELAYS_MS[s.retry - 1] });
    return out(s, effects);
  }
  const accepted = s.accepted;
  s.retry = 0;
  s.waiting = false;
  s.accepted = false;
  s.wish = false;
  s.seq += 1;
  effects.push({ type: 'halt' }, { type: 'switchOff' }, { type: 'lost' }, { type: 'notifyLost' });
  if (accepted) {
    // The core took the last start and may still come up: stop it before resting.
    s.phase = 'stopping';
    s.busy = 'stop';
    effects.push({ type: 'sendStop', seq: s.seq });
    return out(s, effects);
  }
  return stopped(s, effects);
}
