import { $ } from './dom.js';
import { call, errorText } from './bridge.js';
import { showView } from './screens.js';
import { saveState, uiState } from './settings.js';
import { FASTEST_SERVER, ICONS } from './names.js';
import { cacheItemText, freshCachedResults, PING_CACHE_KEY, sortByRank } from './ranking.js';

const SIGNAL_ICONS = { 1: ICONS.signalGood, 2: ICONS.signalMedium, 3: ICONS.signalBad };

function readCache() {
  try {
    return freshCachedResults(localStorage.getItem(PING_CACHE_KEY), Date.now());
  } catch {
    return null;
  }
}

function messageLine(text, isError) {
  const line = document.createElement('div');
  line.className = isError ? 'location-item-loading error' : 'location-item-loading';
  line.textContent = text;
  return line;
}

export async function openLocations() {
  const cached = readCache();
  if (cached) {
    renderLocations(cached);
    return;
  }
  const list = $('locations-list');
  list.replaceChildren(messageLine('Pinging servers...', false));
  let results;
  try {
    results = await call('GetLocationsWithPing');
  } catch (err) {
    list.replaceChildren(messageLine(errorText(err), true));
    return;
  }
  try {
    localStorage.setItem(PING_CACHE_KEY, cacheItemText(results, Date.now()));
  } catch (err) {
    console.error('Failed to store ping cache:', errorText(err));
  }
  renderLocations(results);
}

function entry(name, iconSrc, iconAlt) {
  const item = document.createElement('div');
  item.className = 'location-item';
  if (uiState.selectedLocationName === name) item.classList.add('selected');
  const icon = document.createElement('img');
  icon.className = 'location-signal-icon';
  icon.src = iconSrc;
  icon.alt = iconAlt;
  const label = document.createElement('span');
  label.className = 'location-name';
  label.textContent = name;
  item.append(icon, label);
  item.addEventListener('click', () => chooseLocation(name));
  return item;
}

export function renderLocations(results) {
  const list = $('locations-list');
  list.replaceChildren();
  list.appendChild(entry(FASTEST_SERVER, ICONS.lightning, 'Fastest'));
  const separator = document.createElement('div');
  separator.className = 'location-separator';
  separator.textContent = '[ALL LOCATIONS]';
  list.appendChild(separator);
  const collator = new Intl.Collator();
  for (const { result, rank } of sortByRank(Array.isArray(results) ? results : [], collator.compare)) {
    list.appendChild(entry(String(result.name ?? ''), SIGNAL_ICONS[rank], 'Signal'));
  }
}

function chooseLocation(name) {
  uiState.selectedLocationName = name;
  $('selected-server-name').textContent = name;
  saveState();
  showView('main');
}

export function wireLocations() {
  $('server-select-row').addEventListener('click', () => {
    if (uiState.useCustomLink) return;
    openLocations();
    showView('locations');
  });
}
