import { $, pressable } from './dom.js';
import { call, errorText } from './bridge.js';
import { closeView, onViewFocus, showView } from './screens.js';
import { saveState, uiState } from './settings.js';
import { FASTEST_SERVER, ICONS } from './names.js';
import { cacheItemText, freshCachedResults, locationLabel, PING_CACHE_KEY, sortByRank } from './ranking.js';

const SIGNAL_ICONS = { 1: ICONS.signalGood, 2: ICONS.signalMedium, 3: ICONS.signalBad };

function readCache() {
  try {
    return freshCachedResults(localStorage.getItem(PING_CACHE_KEY), Date.now());
  } catch {
    return null;
  }
}

// A loading or error line instead of the list: the list is then no listbox, and the line is
// read out as it comes.
function showMessage(text, isError) {
  const line = document.createElement('div');
  line.className = isError ? 'location-item-loading error' : 'location-item-loading';
  line.setAttribute('role', isError ? 'alert' : 'status');
  line.textContent = text;
  const list = $('locations-list');
  list.removeAttribute('role');
  list.tabIndex = -1;
  list.replaceChildren(line);
}

export async function openLocations() {
  const cached = readCache();
  if (cached) {
    renderLocations(cached);
    return;
  }
  showMessage('Pinging servers...', false);
  let results;
  try {
    results = await call('GetLocationsWithPing');
  } catch (err) {
    showMessage(errorText(err), true);
    return;
  }
  try {
    localStorage.setItem(PING_CACHE_KEY, cacheItemText(results, Date.now()));
  } catch (err) {
    console.error('Failed to store ping cache:', errorText(err));
  }
  renderLocations(results);
}

function entry(name, iconSrc, iconAlt, spoken) {
  const item = document.createElement('div');
  item.className = 'location-item';
  const selected = uiState.selectedLocationName === name;
  if (selected) item.classList.add('selected');
  item.setAttribute('role', 'option');
  item.setAttribute('aria-selected', String(selected));
  item.setAttribute('aria-label', spoken);
  item.tabIndex = -1;
  const icon = document.createElement('img');
  icon.className = 'location-signal-icon';
  icon.src = iconSrc;
  icon.alt = iconAlt;
  const label = document.createElement('span');
  label.className = 'location-name';
  label.textContent = name;
  item.append(icon, label);
  item.addEventListener('click', () => chooseLocation(name));
  pressable(item);
  return item;
}

export function renderLocations(results) {
  const list = $('locations-list');
  // Whether the keyboard was waiting on the list while it loaded.
  const waiting = document.activeElement === list;
  list.replaceChildren();
  list.setAttribute('role', 'listbox');
  list.removeAttribute('tabindex');
  list.appendChild(entry(FASTEST_SERVER, ICONS.lightning, 'Fastest', FASTEST_SERVER));
  const separator = document.createElement('div');
  separator.className = 'location-separator';
  separator.setAttribute('aria-hidden', 'true'); // a visual divider; the options say it all
  separator.textContent = '[ALL LOCATIONS]';
  list.appendChild(separator);
  const collator = new Intl.Collator();
  for (const { result, rank } of sortByRank(Array.isArray(results) ? results : [], collator.compare)) {
    const name = String(result.name ?? '');
    list.appendChild(entry(name, SIGNAL_ICONS[rank], 'Signal', locationLabel(name, result.rttMillis)));
  }
  // One option is in the tab order: the chosen one, else the first.
  const current = focusTarget();
  current.tabIndex = 0;
  if (waiting) current.focus();
}

const options = () => [...$('locations-list').querySelectorAll('.location-item')];

function focusTarget() {
  const all = options();
  return all.find((o) => o.classList.contains('selected')) || all[0] || null;
}

// Up and Down, Home and End move through the options; Enter or Space chooses (pressable).
function onListKey(ev) {
  const all = options();
  const at = all.indexOf(document.activeElement);
  if (at < 0) return;
  const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: all.length - 1 }[ev.key];
  if (to === undefined) return;
  ev.preventDefault();
  const next = all[Math.max(0, Math.min(all.length - 1, to))];
  for (const o of all) o.tabIndex = o === next ? 0 : -1;
  next.focus();
}

function chooseLocation(name) {
  uiState.selectedLocationName = name;
  $('selected-server-name').textContent = name;
  saveState();
  closeView('main');
}

export function wireLocations() {
  const row = $('server-select-row');
  row.addEventListener('click', () => {
    if (uiState.useCustomLink) return;
    openLocations();
    showView('locations');
  });
  pressable(row);
  $('locations-list').addEventListener('keydown', onListKey);
  // The chosen option when the list is there; the list itself while it loads.
  onViewFocus('locations', () => {
    const list = $('locations-list');
    return list.getAttribute('role') === 'listbox' ? focusTarget() : list;
  });
}
