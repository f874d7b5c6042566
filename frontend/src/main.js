import { onEvent } from './bridge.js';
import { wireScreens } from './screens.js';
import { wireSettings } from './settings.js';
import { wireSignin, startApp } from './signin.js';
import { systemEvent, trayConnectTo, trayReady, trayToggle, wireConnection } from './connection.js';
import { wireLocations } from './locations.js';

function main() {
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
