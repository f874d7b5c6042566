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

export const PHASES = Object.freeze(['idle', 'connecting', 'connected', 'stopping', 'failure']);

export function initialState() {
  return {
    phase: 'idle',
    wish: false, // the switch's position
    busy: null, // 'start' or 'stop' while that request is out
    seq: 0, // changes with every wish, so older answers can be told apart
    quiet: false, // a sign-out's stop: no address lookup, the map stays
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
        if (s.wish) return out(s, effects); // the poll turns it into "connected"
        s.busy = 'stop';
        s.phase = 'stopping';
        effects.push({ type: 'sendStop', seq: s.seq });
        return out(s, effects);
      }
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
      effects.push({ type: 'halt' }, { type: 'connected' }, { type: 'lookupIP', seq: s.seq, home: false });
      return out(s, effects);
    }

    default:
      return { state, effects };
  }
}
