import { $ } from './dom.js';
import { hideWindow, minimiseWindow } from './bridge.js';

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

export function onViewOpen(name, hook) {
  openHooks.set(name, hook);
}

export function showPanel(name) {
  const layout = document.querySelector('.app-layout');
  layout.classList.toggle('layout-fullscreen', name === 'login' || name === 'sessions');
  for (const [key, id] of Object.entries(PANELS)) {
    $(id).classList.toggle('active', key === name);
  }
  showView('main');
}

export function showView(name) {
  $('main-control-panel').classList.toggle('menu-visible', name !== 'main');
  for (const [key, id] of Object.entries(VIEWS)) {
    $(id).classList.toggle('active', key === name);
  }
  const hook = openHooks.get(name);
  if (hook) hook();
}

// The one open confirmation; a second request while it shows gets the same answer.
let openDialog = null;

export function confirmDialog(title, message) {
  if (openDialog) return openDialog;
  const modal = $('custom-confirm-modal');
  const box = modal.querySelector('.modal-content');
  const page = document.querySelector('.container');
  const yes = $('confirm-yes-btn');
  const no = $('confirm-no-btn');
  $('confirm-title').textContent = title;
  $('confirm-message').textContent = message;
  // Modal: the page behind takes neither pointer nor keyboard, and focus leaves the button that opened it.
  page.inert = true;
  modal.classList.add('visible');
  box.focus();
  openDialog = new Promise((resolve) => {
    const finish = (answer) => {
      modal.classList.remove('visible');
      page.inert = false;
      yes.removeEventListener('click', onYes);
      no.removeEventListener('click', onNo);
      openDialog = null;
      resolve(answer);
    };
    const onYes = () => finish(true);
    const onNo = () => finish(false);
    yes.addEventListener('click', onYes, { once: true });
    no.addEventListener('click', onNo, { once: true });
  });
  return openDialog;
}

export function wireScreens() {
  $('minimize-btn').addEventListener('click', () => minimiseWindow());
  $('close-btn').addEventListener('click', () => hideWindow());
  $('settings-btn').addEventListener('click', () => showView('settings'));
  $('back-to-app-btn').addEventListener('click', () => showView('main'));
  $('go-to-split-tunnel').addEventListener('click', () => showView('splitTunnel'));
}
