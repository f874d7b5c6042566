// Names and asset paths that several screens use. No DOM here: node's tests import this file.
import { N_ } from './i18n.js';

// Stored in the settings as written: an English value, shown translated.
export const FASTEST_SERVER = N_('Fastest server');

export const ICONS = Object.freeze({
  settings: 'assets/icons/settings.png',
  settingsNotify: 'assets/icons/settings-notify.png',
  bin: 'assets/icons/bin.png',
  lightning: 'assets/icons/lightning.png',
  signalGood: 'assets/icons/signal_good.png',
  signalMedium: 'assets/icons/signal_medium.png',
  signalBad: 'assets/icons/signal_bad.png',
});
