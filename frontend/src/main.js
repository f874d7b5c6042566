import { onEvent } from './bridge.js';
import { wireScreens } from './screens.js';
import { wireSettings } from './settings.js';
import { wireSignin, startApp } from './signin.js';
import { wireConnection } from './connection.js';
import { wireLocations } from './locations.js';
import { $ } from './dom.js';

function main() {
  wireScreens();
  wireSettings();
  wireSignin();
  wireConnection();
  wireLocations();
  // The tray's one wish: flip the switch, whatever its position.
  onEvent('tray:toggle_connect', () => $('connect-toggle').click());
  startApp();
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', main, { once: true });
} else {
  main();
}
