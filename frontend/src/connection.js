import { $ } from './dom.js';
import { call, emit, errorText } from './bridge.js';
import { showView } from './screens.js';
import { saveState, uiState, validateCustomDomains } from './settings.js';
import { animateViewBox, mapRoot, renderIPInfo } from './map.js';
import { CONNECT_VIEW, START_VIEW } from './geometry.js';

const heading = () => $('connection-status-text');
const toggle = () => $('connect-toggle');

let animationTimer = null;
let pollTimer = null;
// Each switch change starts a new sequence; an older one that wakes up later leaves the screen alone.
let sequence = 0;
// Each start of polling gets a number; answers to a stopped poll are set aside.
let pollRound = 0;

export function startConnectingAnimation() {
  stopConnectingAnimation();
  const h = heading();
  h.style.fontSize = '';
  h.textContent = 'connecting..';
  h.classList.add('connecting');
  h.classList.remove('connected', 'danger');
  let three = false;
  animationTimer = setInterval(() => {
    three = !three;
    h.textContent = three ? 'connecting...' : 'connecting..';
  }, 500);
}

export function stopConnectingAnimation() {
  if (animationTimer !== null) {
    clearInterval(animationTimer);
    animationTimer = null;
  }
}

export function startStatusPolling() {
  stopStatusPolling();
  const round = ++pollRound;
  pollTimer = setInterval(() => pollOnce(round), 2000);
}

export function stopStatusPolling() {
  if (pollTimer !== null) {
    clearInterval(pollTimer);
    pollTimer = null;
  }
  pollRound += 1;
}

async function pollOnce(round) {
  try {
    const text = await call('GetCoreStatus');
    if (round !== pollRound) return;
    const status = JSON.parse(text);
    if (!status || status.isRunning !== true) return;
    stopStatusPolling();
    stopConnectingAnimation();
    const h = heading();
    h.textContent = 'connected';
    h.classList.remove('connecting', 'danger');
    h.classList.add('connected');
    emit('app:status', 'connected');
    const ip = await call('GetMyIP');
    await renderIPInfo(ip);
  } catch (err) {
    console.error('Core status polling failed:', errorText(err));
  }
}

// The heading at rest, as after a stop or a sign-out.
export function showDisconnected() {
  const h = heading();
  h.style.fontSize = '';
  h.textContent = 'disconnected';
  h.classList.remove('connected', 'connecting', 'danger');
}

function showFailure(text) {
  const h = heading();
  h.style.fontSize = '1.2rem';
  h.textContent = text;
  h.classList.remove('connecting');
  h.classList.add('danger');
}

export function isSwitchOn() {
  return toggle().checked;
}

export function turnSwitchOffQuietly() {
  toggle().checked = false;
  sequence += 1;
}

async function connect(seq) {
  if (!validateCustomDomains()) {
    showView('splitTunnel');
    toggle().checked = false;
    return;
  }
  const saved = await saveState();
  if (seq !== sequence) return;
  if (!saved.ok) {
    console.error('Failed save settings before connect:', saved.error);
    showFailure('Failed save settings');
    toggle().checked = false;
    return;
  }
  try {
    startConnectingAnimation();
    const root = mapRoot();
    if (root) animateViewBox(root, CONNECT_VIEW, 1500);
    startStatusPolling();
    if (!uiState.useCustomLink && uiState.selectedLocationName === 'Fastest server') {
      const name = await call('FindFastestLocation');
      if (seq !== sequence) return;
      uiState.selectedLocationName = name;
      $('selected-server-name').textContent = name;
      const again = await saveState();
      if (seq !== sequence) return;
      if (!again.ok) throw again.error;
    }
    await call('StartCore');
  } catch (err) {
    if (seq !== sequence) return;
    console.error('Failed start core:', errorText(err));
    stopStatusPolling();
    stopConnectingAnimation();
    showFailure(errorText(err));
    toggle().checked = false;
  }
}

async function disconnect() {
  stopStatusPolling();
  stopConnectingAnimation();
  try {
    await call('StopCore');
  } catch (err) {
    stopFailed(err);
    return;
  }
  try {
    showDisconnected();
    emit('app:status', 'disconnected');
    const ip = await call('GetMyIP');
    await renderIPInfo(ip);
    const root = mapRoot();
    if (root) animateViewBox(root, START_VIEW, 1500);
  } catch (err) {
    stopFailed(err);
  }
}

function stopFailed(err) {
  console.error('Failed stop core:', errorText(err));
  const h = heading();
  h.textContent = errorText(err);
  h.classList.add('danger');
}

function onSwitchChange() {
  const seq = ++sequence;
  if (toggle().checked) connect(seq);
  else disconnect();
}

export function wireConnection() {
  toggle().addEventListener('change', onSwitchChange);
}
