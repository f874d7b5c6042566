import { onEvent } from './bridge.js';
import { wireScreens } from './screens.js';
import { wireSettings } from './settings.js';
import { wireSignin, startApp } from './signin.js';
import { systemEvent, trayConnectTo, trayReady, trayToggle, wireConnection } from './connection.js';
import { wireLocations } from './locations.js';
import { translateMarkup } from './i18n.js';

function main() {
  // Before any screen writes into the markup: what it holds then is the page's own English.
  translateMarkup(document.body);
  wireScreens();
  wireSettings();
  wireSignin();
  wireConnection();
  wireLocations();
  onEvent('tray:toggle_connect', trayToggle);
  onEvent('tray:connect_location', trayConnectTo);
  onEvent('tray:ready', trayReady);
  onEvent('app:system', systemEvent);
  startApp();
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', main, { once: true });
} else {
  main();
}
