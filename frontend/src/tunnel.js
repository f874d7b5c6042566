// The connection's state and its order of requests, without a DOM: node's tests import this file.
//
// Late answers, one rule: the core's own state wins over any answer about it. Once a poll has seen
// the core running under the wish of the moment, the page is connected, and only the checks of the
// running tunnel can take that back; a start answer that arrives later (a failure, a timeout) is
// logged and set aside. A start that failed before the core was seen running may still have
// reached it (a timeout is no refusal), so whenever the page gives up such a start it stops the
// core before it rests: the core never runs while the page shows the tunnel down.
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
//   connected, disconnected  the heading at rest (the tray follows trayStatus, not these)
//   lookupIP                 a public-address lookup tied to this sequence; home: the map goes back too
//   failure, stopFailure     a failure text in the heading (the start's replaces, the stop's is added)
//   switchOff                the switch turned off without running its change handling
//   settled                  no request is out and none is wanted: a sign-out may go on
//   watch                    the check of a running tunnel every WATCH_MS (halt ends it too)
//   checkNow                 one check of the running tunnel now, beside the timer
//   lost, notifyLost         the line that says why the tunnel went down; the desktop notification
//   notifyReconnecting       the notification that a loss is being repaired; notifyBack: it was
//   logWatch, logLate        a failed check of a kind other than "down"; a late start answer set aside
//   reconnecting, clearNote  the line "Reconnecting (n of 3)" under the heading; that line cleared
//   offline, online          the line that says the machine has no network; that line cleared
//   wait, unwait             the pause before reconnect attempt n, its end comes back as 'retry'; its timer stopped
//   deadline                 how long an accepted reconnect start may take to run; then 'expired'
//   unpoll                   stop the poll and the deadline of a failed attempt, not the animation
//
// Once connected the core is checked every WATCH_MS: it may stop on its own (crash, an
// administrator, a dropped tunnel). Two answers in a row that it is down (isRunning false, or
// nothing listening, which the back end answers the same way) put the page at rest as after a stop.
// Other failures tell nothing about the tunnel.
//
// With reconnect on (the check says so), a loss keeps the switch on and tries again after the
// pauses below: the heading animates as while connecting, the note counts the attempts, the user
// is told at once and the address is looked up (traffic leaves unprotected meanwhile). Each attempt
// is a plain start; it fails when the start fails or when the core is not running by the deadline.
// After the last failure the page rests as after a plain loss. Any change of the wish (the switch,
// the tray, a sign-out) and turning the setting off end the attempts.
//
// The system's own events ('system', with what: suspending, resumed, network-changed, offline,
// online): after a resume or a network change the tunnel is checked and the address looked up at
// once; a loss seen right after a resume is tried again without a pause. While offline no attempt
// is made (it could not succeed and would use up a try); the first comes as soon as it is online.

export const RETRY_DELAYS_MS = Object.freeze([2000, 5000, 15000]);
export const ATTEMPT_MS = 10000;
// One loopback request to the core: a loss shows within two checks and their answers.
export const WATCH_MS = 2500;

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
    failed: false, // the stop after a failed start is out: its answer leaves the failure text
    offline: false, // the system said it has no network
    hurry: false, // just resumed: a loss is confirmed and tried again at once
  };
}

// What the tray offers: "connecting" while the wish is on and the tunnel is not up yet, which the
// tray shows as "Disconnect", since choosing it cancels.
export function trayStatus(state) {
  if (!state.wish) return 'disconnected';
  return state.phase === 'connected' ? 'connected' : 'connecting';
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
      s.failed = false;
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
      if (s.wish && s.phase === 'connected') {
        // The core was seen running: the late failure is set aside.
        effects.push({ type: 'logLate', error: event.error });
        return out(s, effects);
      }
      if (s.wish && s.retry > 0) return attemptFailed(s, effects, event.reached !== false);
      if (s.wish) {
        s.wish = false;
        s.seq += 1;
        s.phase = 'failure';
        effects.push({ type: 'halt' }, { type: 'failure', text: event.error }, { type: 'switchOff' });
        if (event.reached !== false) {
          s.failed = true;
          s.busy = 'stop';
          effects.push({ type: 'sendStop', seq: s.seq });
        }
        return out(s, effects);
      }
      if (event.reached !== false) {
        // A cancelled start that failed may still bring the core up.
        s.busy = 'stop';
        effects.push({ type: 'sendStop', seq: s.seq });
        return out(s, effects);
      }
      return stopped(s, effects);
    }

    case 'stopDone': {
      if (s.busy !== 'stop') return { state, effects };
      s.busy = null;
      if (s.wish) {
        // The core is down (or could not be stopped); the user wants it up again.
        s.busy = 'start';
        s.phase = 'connecting';
        effects.push({ type: 'sendStart', seq: s.seq });
        return out(s, effects);
      }
      if (s.failed) {
        // The stop after a failed start: the start's failure stays the news.
        s.failed = false;
        s.phase = 'failure';
        if (!event.ok) effects.push({ type: 'logLate', error: event.error });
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
      s.hurry = false;
      effects.push({ type: 'halt' });
      const back = s.retry > 0;
      if (back) {
        s.retry = 0;
        s.waiting = false;
        s.accepted = false;
        effects.push({ type: s.offline ? 'offline' : 'clearNote' });
      }
      effects.push({ type: 'connected' }, { type: 'watch', seq: s.seq }, { type: 'lookupIP', seq: s.seq, home: false });
      if (back) effects.push({ type: 'notifyBack' });
      return out(s, effects);
    }

    // A check of the running tunnel. status: 'up', 'down', or 'error' (timeout, bad answer).
    case 'checked': {
      if (!isCurrent(s, event.seq) || s.phase !== 'connected' || s.busy !== null) return { state, effects };
      if (event.status === 'up') {
        if (s.downs === 0 && !s.hurry) return { state, effects };
        s.downs = 0;
        s.hurry = false;
        return { state: s, effects };
      }
      if (event.status !== 'down') {
        if (s.watchLogged) return { state, effects };
        s.watchLogged = true;
        effects.push({ type: 'logWatch', error: event.error });
        return { state: s, effects };
      }
      s.downs += 1;
      if (s.downs < 2) {
        // Right after a resume the second answer is asked for at once.
        if (s.hurry) effects.push({ type: 'checkNow', seq: s.seq });
        return { state: s, effects };
      }
      s.downs = 0;
      if (event.reconnect) {
        // The switch stays on; the user is told now, and sees the address traffic leaves from.
        const pause = s.hurry ? 0 : RETRY_DELAYS_MS[0];
        s.hurry = false;
        s.phase = 'connecting';
        s.retry = 1;
        s.waiting = true;
        effects.push(
          { type: 'halt' },
          { type: 'animate' },
          { type: 'reconnecting', n: 1 },
          { type: 'notifyReconnecting' },
          { type: 'lookupIP', seq: s.seq, home: false },
        );
        if (s.offline) effects.push({ type: 'offline' });
        else effects.push({ type: 'wait', seq: s.seq, ms: pause });
        return out(s, effects);
      }
      s.hurry = false;
      // The core is gone: nothing to stop, the page rests as after a stop.
      s.wish = false;
      s.seq += 1;
      effects.push({ type: 'halt' }, { type: 'switchOff' }, { type: 'lost' }, { type: 'notifyLost' });
      return stopped(s, effects);
    }

    // The pause before a reconnect attempt is over (and the session was not found invalid).
    case 'retry': {
      if (!isCurrent(s, event.seq) || !s.waiting || !s.wish || s.busy !== null || s.offline) return { state, effects };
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

    // "Reconnect automatically" turned off: attempts that wait or run end as after the last one.
    case 'reconnectOff': {
      if (!s.wish || s.retry === 0) return { state, effects };
      return giveUp(s, effects, true, true);
    }

    case 'system':
      return system(s, state, event.what, effects);

    default:
      return { state, effects };
  }
}

function system(s, state, what, effects) {
  switch (what) {
    case 'resumed':
    case 'network-changed':
      if (s.phase === 'connected' && s.busy === null) {
        if (what === 'resumed') {
          s.hurry = true;
          s.downs = 0;
        }
        effects.push({ type: 'checkNow', seq: s.seq }, { type: 'lookupIP', seq: s.seq, home: false });
        return { state: s, effects };
      }
      if (s.wish && s.waiting && s.busy === null && !s.offline && what === 'resumed') {
        // The tunnel is down and a pause is running: the attempt is made now.
        effects.push({ type: 'wait', seq: s.seq, ms: 0 });
        return { state: s, effects };
      }
      if (!s.wish && s.busy === null) effects.push({ type: 'lookupIP', seq: s.seq, home: false });
      return { state: s, effects };
    case 'offline':
      if (s.offline) return { state, effects };
      s.offline = true;
      effects.push({ type: 'offline' });
      if (s.waiting) effects.push({ type: 'unwait' });
      return { state: s, effects };
    case 'online':
      if (!s.offline) return { state, effects };
      s.offline = false;
      effects.push(s.retry > 0 ? { type: 'reconnecting', n: s.retry } : { type: 'online' });
      if (s.wish && s.waiting && s.busy === null) {
        effects.push({ type: 'wait', seq: s.seq, ms: 0 });
      } else if (s.phase === 'connected' && s.busy === null) {
        effects.push({ type: 'checkNow', seq: s.seq }, { type: 'lookupIP', seq: s.seq, home: false });
      } else if (!s.wish && s.busy === null) {
        effects.push({ type: 'lookupIP', seq: s.seq, home: false });
      }
      return { state: s, effects };
    default:
      // 'suspending' and names this page does not know: nothing to do until the system is back.
      return { state, effects };
  }
}

// A reconnect attempt failed: pause before the next one, or after the last rest as after a loss.
// reached: the failed start may have reached the core.
function attemptFailed(s, effects, reached = true) {
  if (s.retry < RETRY_DELAYS_MS.length) {
    s.retry += 1;
    s.waiting = true;
    s.accepted = false;
    effects.push({ type: 'unpoll' }, { type: 'reconnecting', n: s.retry });
    if (s.offline) effects.push({ type: 'offline' });
    else effects.push({ type: 'wait', seq: s.seq, ms: RETRY_DELAYS_MS[s.retry - 1] });
    return out(s, effects);
  }
  return giveUp(s, effects, reached || s.accepted);
}

// The attempts end with the switch off. mayRun: a start may have reached the core, which is then
// stopped before the page rests. By the user's own setting (no notification) or after the last try.
function giveUp(s, effects, mayRun, byUser = false) {
  s.retry = 0;
  s.waiting = false;
  s.accepted = false;
  s.wish = false;
  s.seq += 1;
  effects.push({ type: 'halt' }, { type: 'switchOff' }, { type: 'lost' });
  if (!byUser) effects.push({ type: 'notifyLost' });
  if (s.busy === 'start') {
    // The attempt's answer brings the stop (the rule for a start under an "off" wish).
    s.phase = 'stopping';
    return out(s, effects);
  }
  if (mayRun) {
    s.phase = 'stopping';
    s.busy = 'stop';
    effects.push({ type: 'sendStop', seq: s.seq });
    return out(s, effects);
  }
  return stopped(s, effects);
}
