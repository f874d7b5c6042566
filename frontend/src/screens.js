import { $, pressable } from './dom.js';
import { hideWindow, minimiseWindow } from './bridge.js';
import { _, show } from './i18n.js';

const PANELS = { login: 'login-panel', sessions: 'sessions-panel', app: 'main-control-panel' };
const VIEWS = {
  main: 'main-app-content',
  settings: 'settings-content',
  locations: 'locations-content',
  customLink: 'custom-link-content',
  splitTunnel: 'split-tunnel-content',
};

// What other screens run when a view opens (the split-tunnel view refreshes its error line).
const openHooks = new Map();
// Where the keyboard lands when a view opens; by default the view's heading.
const focusTargets = new Map();

export function onViewOpen(name, hook) {
  openHooks.set(name, hook);
}

export function onViewFocus(name, target) {
  focusTargets.set(name, target);
}

let currentView = 'main';
const VIEW_COUNT = Object.keys(VIEWS).length;
// For each view opened from another: that view and the control that opened it, so that closing
// it puts the keyboard back where the user was.
const openedFrom = new Map();

// The first thing the keyboard reaches when a panel shows with nothing focused in it.
const PANEL_FOCUS = {
  login: () => $('login-username'),
  sessions: () => $('sessions-list').querySelector('.delete-session-btn') || $('retry-login-btn'),
  app: () => $('connect-toggle'),
};

// How the user last acted: focus is moved for them only after a key, so that the pointer's page
// looks as it did (a field given focus would show its white rule) and nothing moves at start-up.
let lastInput = null;

const focusable = (el) => el && el !== document.body && el.isConnected && !el.closest('[inert]') && el.getClientRects().length > 0;

function moveFocus(el) {
  if (focusable(el)) el.focus({ preventScroll: el.closest('#locations-list') === null });
  return document.activeElement === el;
}

// Focus has nowhere sensible to be when it sits on nothing or inside what has just been hidden.
function focusLost(within) {
  const el = document.activeElement;
  if (!el || el === document.body) return true;
  return within.contains(el) && !focusable(el);
}

const isField = (el) => el && ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName) && !el.closest('.toggle-switch, .st-preset-tag');

export function showPanel(name) {
  const layout = document.querySelector('.app-layout');
  layout.classList.toggle('layout-fullscreen', name === 'login' || name === 'sessions');
  for (const [key, id] of Object.entries(PANELS)) {
    $(id).classList.toggle('active', key === name);
  }
  openedFrom.clear();
  showView('main');
  if (PANEL_FOCUS[name] && lastInput === 'keyboard' && focusLost(document.querySelector('.control-panel'))) {
    moveFocus(PANEL_FOCUS[name]());
  }
}

export function showView(name, { returning = false } = {}) {
  const previous = currentView;
  const opener = document.activeElement;
  const panel = $('main-control-panel');
  const menu = name !== 'main';
  panel.classList.toggle('menu-visible', menu);
  // A view that is not shown is out of the tab order and of the accessibility tree, not only transparent.
  for (const [key, id] of Object.entries(VIEWS)) {
    $(id).classList.toggle('active', key === name);
    $(id).inert = key !== name;
  }
  $('settings-btn').inert = menu;
  $('back-to-app-btn').inert = !menu;
  currentView = Object.hasOwn(VIEWS, name) ? name : null;
  if (menu && name !== previous && !returning) openedFrom.set(name, { from: previous, opener });
  const hook = openHooks.get(name);
  if (hook) hook();
  if (menu && !returning && panel.classList.contains('active') && (focusLost(panel) || panel.contains(opener))) {
    focusView(name);
  }
}

// Moves the keyboard into an open view: its own target, else its heading.
export function focusView(name) {
  const view = $(VIEWS[name]);
  if (!view) return;
  const pick = focusTargets.get(name);
  let target = pick && pick();
  if (!target || (isField(target) && lastInput !== 'keyboard')) target = view.querySelector('h1');
  if (target && target.tagName === 'H1' && !target.hasAttribute('tabindex')) target.tabIndex = -1;
  moveFocus(target);
}

// Closes the open view: to `target`, or with none to the view it was opened from (Escape), and
// gives focus back to the control that opened the chain of views being closed.
export function closeView(target) {
  if (currentView === 'main') return;
  if (currentView === null) {
    showView(target || 'main');
    return;
  }
  let view = currentView;
  let record = openedFrom.get(view);
  const to = target || (record && record.from && Object.hasOwn(VIEWS, record.from) ? record.from : 'main');
  // Walk back to the view we return to; its opener is the control the user left from.
  let opener = record ? record.opener : null;
  for (let hops = 0; record && record.from !== to && openedFrom.has(record.from) && hops < VIEW_COUNT; hops++) {
    view = record.from;
    record = openedFrom.get(view);
    opener = record.opener;
  }
  const panel = $('main-control-panel');
  const hadFocus = focusLost(panel) || panel.contains(document.activeElement);
  showView(to, { returning: true });
  // Only the views still open keep their way back.
  for (const key of [...openedFrom.keys()]) if (to === 'main' || key !== to) openedFrom.delete(key);
  if (!hadFocus) return;
  if (!moveFocus(opener)) {
    if (to === 'main') moveFocus($('connect-toggle'));
    else focusView(to);
  }
}

// The one open confirmation; a second request while it shows gets the same answer.
let openDialog = null;

// `title` and `message` are English messages, shown in the current language.
export function confirmDialog(title, message) {
  if (openDialog) return openDialog;
  const modal = $('custom-confirm-modal');
  const box = modal.querySelector('.modal-content');
  const page = document.querySelector('.container');
  const yes = $('confirm-yes-btn');
  const no = $('confirm-no-btn');
  const opener = document.activeElement;
  show($('confirm-title'), () => _(title));
  show($('confirm-message'), () => _(message));
  // Modal: the page behind takes neither pointer nor keyboard, and focus leaves the button that opened it.
  page.inert = true;
  modal.classList.add('visible');
  box.focus();
  // Tab and Shift+Tab go round the two buttons: the dialog keeps the keyboard until it is answered.
  const onTab = (ev) => {
    if (ev.key !== 'Tab') return;
    ev.preventDefault();
    const order = [no, yes];
    const at = order.indexOf(document.activeElement);
    const next = at < 0 ? (ev.shiftKey ? order.length - 1 : 0) : (at + (ev.shiftKey ? -1 : 1) + order.length) % order.length;
    order[next].focus();
  };
  modal.addEventListener('keydown', onTab);
  openDialog = new Promise((resolve) => {
    const finish = (answer) => {
      modal.classList.remove('visible');
      page.inert = false;
      modal.removeEventListener('keydown', onTab);
      yes.removeEventListener('click', onYes);
      no.removeEventListener('click', onNo);
      openDialog = null;
      // Back to the button that asked; a sign-out that follows moves focus on with its panel.
      if (modal.contains(document.activeElement) || document.activeElement === document.body) moveFocus(opener);
      resolve(answer);
    };
    const onYes = () => finish(true);
    const onNo = () => finish(false);
    yes.addEventListener('click', onYes, { once: true });
    no.addEventListener('click', onNo, { once: true });
  });
  return openDialog;
}

function onKeyDown(ev) {
  if (ev.key !== 'Escape' || ev.defaultPrevented) return;
  // The confirmation answers only to its two buttons.
  if ($('custom-confirm-modal').classList.contains('visible')) return;
  if (!$('main-control-panel').classList.contains('active')) return;
  if (currentView === 'main' || currentView === null) return;
  ev.preventDefault();
  closeView();
}

export function wireScreens() {
  $('minimize-btn').addEventListener('click', () => minimiseWindow());
  $('close-btn').addEventListener('click', () => hideWindow());
  $('settings-btn').addEventListener('click', () => showView('settings'));
  $('back-to-app-btn').addEventListener('click', () => closeView('main'));
  $('go-to-split-tunnel').addEventListener('click', () => showView('splitTunnel'));
  for (const id of ['settings-btn', 'back-to-app-btn', 'go-to-split-tunnel']) pressable($(id));
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('keydown', () => { lastInput = 'keyboard'; }, true);
  document.addEventListener('pointerdown', () => { lastInput = 'pointer'; }, true);
}
