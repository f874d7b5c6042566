// The connect switch, the status heading and the tray's toggle: the DOM side of tunnel.js.
import { $, reducedMotion } from './dom.js';
import { call, emit, errorText } from './bridge.js';
import { showView } from './screens.js';
import { saveState, showServerName, uiState, validateCustomDomains } from './settings.js';
import { animateViewBox, mapRoot, renderIPInfo } from './map.js';
import { CONNECT_VIEW, START_VIEW } from './geometry.js';
import { FASTEST_SERVER } from './names.js';
import { cleanNames, RECENT_MAX, withRecent } from './picker.js';
import { initialState, isCurrent, next, RETRY_DELAYS_MS, trayStatus, WATCH_MS } from './tunnel.js';
import { _, N_, show } from './i18n.js';

const heading = () => $('connection-status-text');
const toggle = () => $('connect-toggle');

let state = initialState();
let animationTimer = null;
let pollTimer = null;
// The slow check of a running tunnel, and whether one of its requests is out.
let watchTimer = null;
let checking = false;
// The pause before a reconnect attempt, and the time an accepted attempt has to come up.
let retryTimer = null;
let deadlineTimer = null;
// Asked before each reconnect attempt; false when the account's session turned out invalid
// (the asker then signs out, which ends the attempts). Set by the sign-in flow.
let sessionGuard = async () => true;
const LOST_TEXT = N_('Connection lost');
const OFFLINE_TEXT = N_('Offline: waiting for the network');
// "Connect on start" waits this long for the network before it tries anyway.
const NETWORK_WAIT_MS = 60000;
let connectWhenOnline = null;
// The status the tray was last told, and the newest address lookup (older answers are not shown).
let toldTray = null;
let lookups = 0;
// Sign-outs waiting for the core to be left alone.
let settleWaiters = [];
// Tray toggles that came before the settings were loaded, applied once they are.
let ready = false;
let pendingToggles = 0;

function dispatch(event) {
  const result = next(state, event);
  state = result.state;
  for (const effect of result.effects) run(effect);
  tellTray();
  offerToTray();
}

function tellTray({ again = false } = {}) {
  const status = trayStatus(state);
  if (!again && status === toldTray) return;
  toldTray = status;
  emit('app:status', status);
}

function run(effect) {
  switch (effect.type) {
    case 'sendStart':
      sendStart();
      break;
    case 'sendStop':
      sendStop();
      break;
    case 'animate': {
      startConnectingAnimation();
      const root = mapRoot();
      if (root) animateViewBox(root, CONNECT_VIEW, 1500);
      break;
    }
    case 'poll':
      startStatusPolling(effect.seq);
      break;
    case 'halt':
      stopStatusPolling();
      stopConnectingAnimation();
      stopWatch();
      clearRetryTimers();
      break;
    case 'unpoll':
      stopStatusPolling();
      clearRetryTimers();
      break;
    case 'wait':
      clearRetryTimers();
      retryTimer = setTimeout(() => retryDue(effect.seq), effect.ms);
      break;
    case 'unwait':
      clearRetryTimers();
      break;
    case 'offline':
      showNote(() => _(OFFLINE_TEXT), true);
      break;
    case 'online':
      // Only the offline line: a reason for a loss stays.
      if ($('connection-note').textContent === _(OFFLINE_TEXT)) clearNote();
      break;
    case 'checkNow':
      checkOnce(effect.seq);
      break;
    case 'logLate':
      console.error('Late answer set aside:', effect.error);
      break;
    case 'notifyReconnecting':
      call('NotifyReconnecting').catch((err) => console.error('Failed to notify:', errorText(err)));
      break;
    case 'notifyBack':
      call('NotifyReconnected').catch((err) => console.error('Failed to notify:', errorText(err)));
      break;
    case 'deadline':
      clearTimeout(deadlineTimer);
      deadlineTimer = setTimeout(() => dispatch({ type: 'expired', seq: effect.seq }), effect.ms);
      break;
    case 'reconnecting':
      showNote(() => _('Reconnecting ({n} of {count})', { n: effect.n, count: RETRY_DELAYS_MS.length }), true);
      break;
    case 'clearNote':
      clearNote();
      break;
    case 'watch':
      startWatch(effect.seq);
      break;
    case 'logWatch':
      console.error('Core status check failed:', effect.error);
      break;
    case 'lost':
      showNote(() => _(LOST_TEXT), false);
      break;
    case 'notifyLost':
      call('NotifyConnectionLost').catch((err) => console.error('Failed to notify:', errorText(err)));
      break;
    case 'connected': {
      const h = heading();
      show(h, () => _('connected'));
      h.classList.remove('connecting', 'danger');
      h.classList.add('connected');
      rememberRecent();
      break;
    }
    case 'disconnected':
      showDisconnected();
      break;
    case 'lookupIP':
      lookupIP(effect.seq, effect.home);
      break;
    case 'failure':
      showFailure(effect.text);
      break;
    case 'stopFailure': {
      const h = heading();
      const text = effect.text;
      show(h, () => _(text));
      h.classList.add('danger');
      break;
    }
    case 'switchOff':
      toggle().checked = false;
      break;
    case 'settled': {
      const waiters = settleWaiters;
      settleWaiters = [];
      for (const resolve of waiters) resolve();
      break;
    }
    default:
      break;
  }
}

// The start: the saves, the location choice and StartCore, as one request of the sequence.
async function sendStart() {
  const wanted = () => state.wish;
  const saved = await saveState();
  if (!saved.ok) {
    console.error('Failed save settings before connect:', saved.error);
    dispatch({ type: 'startDone', ok: false, reached: false, error: N_('Failed save settings') });
    return;
  }
  if (!wanted()) {
    dispatch({ type: 'startDone', ok: false, reached: false, error: '' });
    return;
  }
  dispatch({ type: 'saved' });
  try {
    if (!uiState.useCustomLink && uiState.selectedLocationName === FASTEST_SERVER) {
      const name = await call('FindFastestLocation');
      uiState.selectedLocationName = name;
      showServerName(name);
      const again = await saveState();
      if (!again.ok) throw again.error;
      if (!wanted()) {
        dispatch({ type: 'startDone', ok: false, reached: false, error: '' });
        return;
      }
    }
  } catch (err) {
    console.error('Failed start core:', errorText(err));
    dispatch({ type: 'startDone', ok: false, reached: false, error: errorText(err) });
    return;
  }
  try {
    await call('StartCore');
  } catch (err) {
    console.error('Failed start core:', errorText(err));
    dispatch({ type: 'startDone', ok: false, error: errorText(err) });
    return;
  }
  dispatch({ type: 'startDone', ok: true });
}

async function sendStop() {
  try {
    await call('StopCore');
  } catch (err) {
    console.error('Failed stop core:', errorText(err));
    dispatch({ type: 'stopDone', ok: false, error: errorText(err) });
    return;
  }
  dispatch({ type: 'stopDone', ok: true });
}

async function lookupIP(seq, home) {
  const mine = ++lookups;
  const ip = await call('GetMyIP').catch((err) => {
    console.error('IP lookup failed:', errorText(err));
    return null;
  });
  // An answer for a connect or disconnect that the user has since reversed tells nothing now, nor
  // one overtaken by a newer lookup.
  if (!isCurrent(state, seq) || mine !== lookups) return;
  await renderIPInfo(ip);
  if (home && isCurrent(state, seq)) {
    const root = mapRoot();
    if (root) animateViewBox(root, START_VIEW, 1500);
  }
}

function startConnectingAnimation() {
  stopConnectingAnimation();
  const h = heading();
  h.style.fontSize = '';
  show(h, () => _('connecting') + '..');
  h.classList.add('connecting');
  h.classList.remove('connected', 'danger');
  // With less motion asked for, the dots stand still; the heading still reads "connecting..".
  if (reducedMotion()) return;
  let three = false;
  animationTimer = setInterval(() => {
    // The heading is a live region: "connecting.." is read once, the dots after it are not news.
    h.setAttribute('aria-busy', 'true');
    three = !three;
    show(h, () => _('connecting') + (three ? '...' : '..'));
  }, 500);
}

function stopConnectingAnimation() {
  if (animationTimer !== null) {
    clearInterval(animationTimer);
    animationTimer = null;
  }
  heading().removeAttribute('aria-busy');
}

function startStatusPolling(seq) {
  stopStatusPolling();
  pollTimer = setInterval(() => pollOnce(seq), 2000);
}

function stopStatusPolling() {
  if (pollTimer !== null) {
    clearInterval(pollTimer);
    pollTimer = null;
  }
}

async function pollOnce(seq) {
  try {
    const status = JSON.parse(await call('GetCoreStatus'));
    if (status && status.isRunning === true) dispatch({ type: 'running', seq });
  } catch (err) {
    console.error('Core status polling failed:', errorText(err));
  }
}

function clearRetryTimers() {
  clearTimeout(retryTimer);
  clearTimeout(deadlineTimer);
  retryTimer = null;
  deadlineTimer = null;
}

async function retryDue(seq) {
  retryTimer = null;
  let valid = true;
  try {
    valid = await sessionGuard();
  } catch (err) {
    console.error('Session check before reconnecting failed:', errorText(err));
  }
  if (valid) dispatch({ type: 'retry', seq });
}

export function setSessionGuard(guard) {
  sessionGuard = guard;
}

function startWatch(seq) {
  stopWatch();
  watchTimer = setInterval(() => checkOnce(seq), WATCH_MS);
}

function stopWatch() {
  if (watchTimer !== null) {
    clearInterval(watchTimer);
    watchTimer = null;
  }
}

// One status request at a time: a slow core does not pile up checks.
async function checkOnce(seq) {
  if (checking) return;
  checking = true;
  let event;
  try {
    const status = JSON.parse(await call('GetCoreStatus'));
    if (status && typeof status.isRunning === 'boolean') {
      const reconnect = uiState.reconnectAutomatically !== false;
      event = { type: 'checked', seq, status: status.isRunning ? 'up' : 'down', reconnect };
    } else {
      event = { type: 'checked', seq, status: 'error', error: 'no isRunning in the answer' };
    }
  } catch (err) {
    event = { type: 'checked', seq, status: 'error', error: errorText(err) };
  } finally {
    checking = false;
  }
  dispatch(event);
}

// The system's own events, from the back end ("app:system").
export function systemEvent(what) {
  if (typeof what !== 'string') return;
  dispatch({ type: 'system', what });
  if (what === 'online' && connectWhenOnline) connectWhenOnline();
}

// The window shown again (from the tray, say): look at the tunnel at once.
function onVisibilityChange() {
  if (document.visibilityState === 'visible' && state.phase === 'connected') checkOnce(state.seq);
}

function showNote(render, pending) {
  const note = $('connection-note');
  show(note, render);
  note.classList.toggle('pending', pending);
  note.hidden = false;
}

function clearNote() {
  const note = $('connection-note');
  note.textContent = '';
  note.hidden = true;
}

// The heading at rest, as after a stop or a sign-out.
function showDisconnected() {
  const h = heading();
  h.style.fontSize = '';
  show(h, () => _('disconnected'));
  h.classList.remove('connected', 'connecting', 'danger');
}

function showFailure(text) {
  const h = heading();
  h.style.fontSize = '1.2rem';
  // The back end's texts come translated; the page's own are English messages.
  show(h, () => _(text));
  h.classList.remove('connecting');
  h.classList.add('danger');
}

function onSwitchChange() {
  clearNote();
  if (!toggle().checked) {
    dispatch({ type: 'off' });
    return;
  }
  if (!validateCustomDomains()) {
    showView('splitTunnel');
    toggle().checked = false;
    return;
  }
  dispatch({ type: 'on' });
}

// Leaves the core stopped for a sign-out: waits for a request that is out, stops a tunnel that
// runs or is starting, and resolves once nothing is pending. Never rejects.
export function stopForSignOut() {
  return new Promise((resolve) => {
    settleWaiters.push(resolve);
    dispatch({ type: 'signOut' });
  });
}

// The tray's one wish: flip the switch, whatever its position. Until the settings are loaded a
// connect would save an empty record over them, so early flips wait.
export function trayToggle() {
  if (!ready) {
    pendingToggles += 1;
    return;
  }
  toggle().click();
}

// The location in use goes first in the recent list (a custom link is no location).
function rememberRecent() {
  const name = uiState.selectedLocationName;
  if (uiState.useCustomLink || typeof name !== 'string' || !name || name === FASTEST_SERVER) return;
  const before = cleanNames(uiState.recentLocations);
  const after = withRecent(before, name);
  if (after.join('\n') === before.join('\n')) return;
  uiState.recentLocations = after;
  saveState();
}

// What the tray offers as "Connect to <location>": the recent locations that the account still
// lists, while signed in, at rest and not on the custom link. The tray is told only of changes,
// and again whenever it starts listening.
let offered = null;
let signedIn = false;

export function setSignedIn(on) {
  signedIn = on;
  offerToTray();
}

// The tray started listening: it is told the status and the locations again.
export function trayReady() {
  tellTray({ again: true });
  offerToTray({ again: true });
}

export function offerToTray({ again = false } = {}) {
  let names = [];
  if (ready && signedIn && !state.wish && !state.busy && !uiState.useCustomLink) {
    const listed = Array.isArray(uiState.locations) ? new Set(uiState.locations.map((l) => l && l.name)) : null;
    names = cleanNames(uiState.recentLocations).filter((n) => !listed || listed.size === 0 || listed.has(n));
    names = names.slice(0, RECENT_MAX);
  }
  const key = JSON.stringify(names);
  if (!again && key === offered) return;
  offered = key;
  emit('app:recent_locations', ...names);
}

// The tray's "Connect to <location>": that location becomes the choice, then the switch goes on
// as for the tray's toggle. Ignored unless the page offers it right now (the tray may be late).
export function trayConnectTo(name) {
  if (typeof name !== 'string' || !name || !JSON.parse(offered || '[]').includes(name)) return;
  uiState.selectedLocationName = name;
  showServerName(name);
  if (!toggle().checked) toggle().click();
}

// "Connect on start": the switch turned on as by the user, unless it already is. At login the
// network may not be up yet: then it waits for it, up to a minute.
export async function connectNow() {
  let timer = null;
  const go = () => {
    clearTimeout(timer);
    connectWhenOnline = null;
    if (!toggle().checked) toggle().click();
  };
  // The system may have said so before the page listened.
  const told = await call('GetNetworkState').catch(() => 'online');
  if (told === 'offline') systemEvent('offline');
  if (!state.offline) {
    go();
    return;
  }
  connectWhenOnline = go;
  timer = setTimeout(go, NETWORK_WAIT_MS);
}

// "Reconnect automatically" changed: turned off, it ends the attempts that wait or run.
function reconnectSettingChanged(on) {
  if (!on) dispatch({ type: 'reconnectOff' });
}

export function settingsLoaded() {
  if (ready) return;
  ready = true;
  const flips = pendingToggles % 2;
  pendingToggles = 0;
  if (flips) toggle().click();
  offerToTray();
}

export function wireConnection() {
  toggle().addEventListener('change', onSwitchChange);
  document.addEventListener('visibilitychange', onVisibilityChange);
  // The custom link in use takes the locations out of the tray; its switch saves the change first.
  $('custom-link-toggle').addEventListener('change', () => offerToTray());
  $('reconnect-toggle').addEventListener('change', (ev) => reconnectSettingChanged(ev.target.checked));
}
