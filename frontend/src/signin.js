import { $, pressable } from './dom.js';
import { call, errorText, openSitePage } from './bridge.js';
import { showPanel, confirmDialog } from './screens.js';
import { applyLanguageChoice, applyStateToControls, loadState, replaceUiState, saveState, syncStartWithSystem, uiState } from './settings.js';
import { renderIPInfo, showCountry } from './map.js';
import { connectNow, setSessionGuard, setSignedIn, settingsLoaded, stopForSignOut } from './connection.js';
import { FASTEST_SERVER, ICONS } from './names.js';
import { _, N_, show } from './i18n.js';

const SESSION_CHECK_MS = 300000;

// What the device-limit panel's delete icons send; held only while that panel may need it.
let lastCredentials = null;
let sessionTimer = null;
// Each start or stop of the session check gets a number; an answer to an older one is set aside.
let sessionRound = 0;
// "Connect on start" acts on the page's first start-up check only, not after a later sign-in.
let firstStart = true;

const submitButton = () => document.querySelector('#login-form .form-button');

// `render` gives the text in the current language (a new language redraws it).
function showLoginError(render) {
  const box = $('login-error-box');
  show(box, render);
  box.classList.add('is-visible');
}

export async function startApp() {
  try {
    await loadState();
    await applyLanguageChoice();
    if (uiState.protocol === 'vless') uiState.protocol = 'vless-xtls';
    await saveState();
    applyStateToControls();
    settingsLoaded();
    // The window opens full size; a client left in mini mode comes back in mini mode.
    if (uiState.isMini) call('SetMiniMode', true).catch((err) => console.error('Failed to set mini mode:', errorText(err)));
    const data = await call('StartupCheck');
    if (data && data.isLoggedIn) {
      const initial = data.initialAppData && typeof data.initialAppData === 'object' ? data.initialAppData : {};
      replaceUiState(Object.assign(uiState, initial));
      if (!uiState.protocol) uiState.protocol = 'vless-xtls';
      if (!uiState.selectedLocationName) uiState.selectedLocationName = FASTEST_SERVER;
      applyStateToControls();
      renderAccountInfo(Object.assign({}, data, initial));
      showPanel('app');
      setSignedIn(true);
      startSessionValidation();
      await syncStartWithSystem();
      // Signed in with the application panel up: nothing waits for the user.
      if (firstStart && uiState.connectOnStart === true) connectNow();
    } else {
      showPanel('login');
      showCountry(null);
    }
  } catch (err) {
    const error = errorText(err);
    showLoginError(() => _('Startup Error: {error}', { error }));
    showPanel('login');
  } finally {
    firstStart = false;
    document.querySelector('.app-layout').classList.remove('loading');
  }
}

export function renderAccountInfo(record) {
  if (!record) return;
  if (record.userData) {
    $('main-username').textContent = record.userData.username || '-';
  }
  if (record.sessionName) $('main-device-name').textContent = record.sessionName;
  if (record.appVersion) {
    $('footer-current-version-span').textContent = record.appVersion;
    $('current-version-span').textContent = record.appVersion;
  }
  if (record.latestAppVersion) $('latest-version-span').textContent = record.latestAppVersion;
  const update = record.isUpdateAvailable === true;
  $('settings-btn').setAttribute('src', update ? ICONS.settingsNotify : ICONS.settings);
  $('update-notify-dot').classList.toggle('visible', update);
  $('update-info-block').classList.toggle('visible', update);
  $('version-info-block').classList.toggle('visible', !update);
  if (record.ipInfo) renderIPInfo(record.ipInfo);
}

async function submitLogin(ev) {
  if (ev) ev.preventDefault();
  $('login-error-box').classList.remove('is-visible');
  const button = submitButton();
  button.disabled = true;
  show(button, () => _('Logging in...'));
  $('retry-login-btn').disabled = true;
  const username = $('login-username').value;
  const password = $('login-password').value;
  lastCredentials = { username, password };
  let result;
  try {
    result = await call('Login', username, password);
  } catch (err) {
    lastCredentials = null;
    const error = errorText(err);
    showLoginError(() => _('Login Error: {error}', { error }));
    button.disabled = false;
    show(button, () => _('Login'));
    return;
  }
  handleLoginResult(result);
}

export function handleLoginResult(result) {
  const res = result || {};
  try {
    if (res.success === true) {
      forgetPassword();
      startApp();
    } else if (Array.isArray(res.sessions) && res.sessions.length > 0) {
      renderSessions(res.sessions);
      showPanel('sessions');
    } else {
      lastCredentials = null;
      // The back end's text comes in the language it was asked for.
      const error = res.error;
      showLoginError(() => error || _('Unknown login error.'));
      showPanel('login');
    }
  } finally {
    const button = submitButton();
    button.disabled = false;
    show(button, () => _('Login'));
  }
}

export function renderSessions(list) {
  const sessions = Array.isArray(list) ? list : [];
  const box = $('sessions-list');
  box.replaceChildren();
  for (const session of sessions) {
    const row = document.createElement('div');
    row.className = 'session-item';
    row.setAttribute('role', 'listitem');
    const name = document.createElement('span');
    name.className = 'session-name';
    name.textContent = session.name == null ? '' : String(session.name);
    const del = document.createElement('img');
    del.className = 'delete-session-btn';
    del.src = ICONS.bin;
    show(del, () => _('Delete session'), 'alt');
    del.setAttribute('role', 'button');
    del.tabIndex = 0;
    const sessionName = name.textContent;
    show(del, () => _('Delete session {name}', { name: sessionName }), 'aria-label');
    del.addEventListener('click', () => deleteSession(session.id));
    pressable(del);
    row.append(name, del);
    box.appendChild(row);
  }
  $('retry-login-btn').disabled = sessions.length >= 3;
}

async function deleteSession(id) {
  if (!lastCredentials) return;
  try {
    const answer = await call('DeleteSessionWithCredentials', lastCredentials.username, lastCredentials.password, id);
    if (answer && answer.success === true) {
      // The button that was pressed is gone with its row: the keyboard moves to the row that
      // took its place, or to "Login" when none is left.
      const buttons = () => [...$('sessions-list').querySelectorAll('.delete-session-btn')];
      const at = buttons().indexOf(document.activeElement);
      renderSessions(answer.sessions || []);
      if (at >= 0) {
        const left = buttons();
        (left[Math.min(at, left.length - 1)] || $('retry-login-btn')).focus();
      }
    }
  } catch (err) {
    console.error('Failed to delete session:', errorText(err));
  }
}

export function startSessionValidation() {
  stopSessionValidation();
  const round = sessionRound;
  sessionTimer = setInterval(() => checkSession(round), SESSION_CHECK_MS);
}

export function stopSessionValidation() {
  if (sessionTimer !== null) {
    clearInterval(sessionTimer);
    sessionTimer = null;
  }
  sessionRound += 1;
}

async function checkSession(round) {
  let answer;
  try {
    answer = await call('ValidateSession');
  } catch (err) {
    console.error('Session validation failed:', errorText(err));
    return;
  }
  // The session that asked has ended since (a sign-out, a new sign-in): its answer is stale.
  if (round !== sessionRound) return;
  if (answer === 'invalid') {
    console.log('Session validation failed (invalid), logging out.');
    forceLogout();
  } else if (answer === 'unknown') {
    console.log('Session validation returned unknown (network error?), remaining logged in.');
  }
}

// The password leaves the page's memory: nothing needs it once signed in or out.
function forgetPassword() {
  lastCredentials = null;
  $('login-password').value = '';
}

// The steps both sign-outs share; false when the back end could not log out.
async function signOut() {
  setSignedIn(false);
  stopSessionValidation();
  await stopForSignOut();
  try {
    await call('LogoutAndForget');
    return true;
  } catch (err) {
    console.error('Failed to log out:', errorText(err));
    return false;
  }
}

export async function forceLogout() {
  forgetPassword();
  if (!(await signOut())) return;
  showPanel('login');
}

// One sign-out at a time, however often the button is pressed.
let loggingOut = false;

async function logout() {
  if (loggingOut) return;
  loggingOut = true;
  try {
    await confirmedLogout();
  } finally {
    loggingOut = false;
  }
}

async function confirmedLogout() {
  if (!(await confirmDialog(N_('Log Out'), N_('Are you sure?')))) return;
  if (!(await signOut())) return;
  forgetPassword();
  $('login-username').value = '';
  const button = submitButton();
  button.disabled = false;
  show(button, () => _('Login'));
  showPanel('login');
}

// Before a reconnect attempt: an invalid session signs out (which ends the attempts) instead.
async function sessionStillValid() {
  const answer = await call('ValidateSession').catch((err) => {
    console.error('Session validation failed:', errorText(err));
    return 'unknown';
  });
  if (answer !== 'invalid') return true;
  console.log('Session validation failed (invalid), logging out.');
  forceLogout();
  return false;
}

export function wireSignin() {
  setSessionGuard(sessionStillValid);
  $('login-form').addEventListener('submit', submitLogin);
  $('retry-login-btn').addEventListener('click', () => {
    if (!$('retry-login-btn').disabled) submitLogin(null);
  });
  $('go-to-register').addEventListener('click', (ev) => {
    ev.preventDefault();
    openSitePage('/en/account/register/');
  });
  $('download-update-link').addEventListener('click', (ev) => {
    ev.preventDefault();
    openSitePage('/en/app/download/windows');
  });
  $('logout-btn').addEventListener('click', () => logout());
}
