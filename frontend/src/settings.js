import { $, pressable } from './dom.js';
import { call, errorText } from './bridge.js';
import { onViewFocus, onViewOpen, showView } from './screens.js';
import { FASTEST_SERVER } from './names.js';
import { _, applyLanguage, languages, pickLanguage, show } from './i18n.js';
import {
  buildSplitTunnelDomains as buildDomains,
  defaultState,
  invalidEntries,
  mergeFileEntries,
  stateFromStoredText,
} from './domains.js';

// The page's one copy of the application data. Replaced whole by loadState and startApp.
export let uiState = {};

export function replaceUiState(next) {
  uiState = next;
}

export async function loadState() {
  try {
    const text = await call('LoadAppData');
    uiState = stateFromStoredText(text);
  } catch (err) {
    console.error('Failed to load app data:', errorText(err));
    uiState = defaultState();
  }
}

// Saves go one at a time: the back end runs calls side by side and a slow earlier save would
// land after a later one, keeping the older settings. A request made while a save is out joins
// the one queued after it, which sends the state as it is when it starts.
let lastSave = Promise.resolve();
let queuedSave = null;

// Never throws: resolves with {ok: true} or {ok: false, error} of a save that began after the call.
export function saveState() {
  if (!queuedSave) {
    queuedSave = lastSave.then(() => {
      queuedSave = null;
      return saveNow();
    });
    lastSave = queuedSave;
  }
  return queuedSave;
}

async function saveNow() {
  try {
    uiState.splitTunnelDomains = buildSplitTunnelDomains();
    await call('SaveAppData', JSON.stringify(uiState));
    return { ok: true };
  } catch (err) {
    const error = errorText(err);
    console.error('Failed to save app data:', error);
    return { ok: false, error };
  }
}

export function buildSplitTunnelDomains() {
  return buildDomains(uiState);
}

function setPresetTag(box, on) {
  box.checked = on;
  box.closest('.st-preset-tag').classList.toggle('checked', on);
}

export function applyStateToControls() {
  const s = uiState;
  $('protocol-select').value = s.protocol || 'vless-xtls';
  $('mini-mode-toggle').checked = Boolean(s.isMini);
  $('tor-exit-toggle').checked = Boolean(s.enableTor);
  $('custom-link-toggle').checked = Boolean(s.useCustomLink);
  $('custom-link-input').value = s.customV2rayLink || '';
  $('custom-link-input-wrapper').style.display = s.useCustomLink ? 'block' : 'none';
  $('split-tunnel-toggle').checked = Boolean(s.splitTunnelEnabled);
  setPresetTag($('split-tunnel-discord'), Boolean(s.splitTunnelDiscord));
  setPresetTag($('split-tunnel-steam'), Boolean(s.splitTunnelSteam));
  $('split-tunnel-custom').value = s.splitTunnelCustom || '';
  $('st-mode-select').value = s.splitTunnelMode || 'exclude';
  const row = $('server-select-row');
  row.classList.toggle('disabled', Boolean(s.useCustomLink));
  // While the custom link is used the row does nothing: it is plain text then, out of the tab
  // order, rather than a button that is disabled (a pointer may still click it, to no effect).
  if (s.useCustomLink) {
    for (const name of ['role', 'tabindex', 'aria-labelledby']) row.removeAttribute(name);
  } else {
    row.setAttribute('role', 'button');
    row.tabIndex = 0;
    row.setAttribute('aria-labelledby', 'server-row-label selected-server-name');
  }
  showServerName(s.useCustomLink ? null : s.selectedLocationName || FASTEST_SERVER);
  $('language-select').value = languageOptions().includes(s.language) ? s.language : '';
  document.querySelector('.container').classList.toggle('mini-mode', Boolean(s.isMini));
  $('start-with-system-toggle').checked = Boolean(s.startWithSystem);
  $('connect-on-start-toggle').checked = Boolean(s.connectOnStart);
  $('reconnect-toggle').checked = s.reconnectAutomatically !== false;
}

// The server row's text: a location's name as it came, the two fixed choices translated; null is
// the custom server.
export function showServerName(name) {
  show($('selected-server-name'), () => (name === null ? _('Custom server') : name === FASTEST_SERVER ? _(FASTEST_SERVER) : name));
}

const languageOptions = () => [...$('language-select').options].map((o) => o.value);

// The system's wishes, asked once: they do not change while the client runs.
let systemWishes = null;

// Applies the saved language, or the system's best match, to the page and the back end's texts.
// Never throws.
export async function applyLanguageChoice() {
  if (systemWishes === null) {
    try {
      const wishes = await call('GetSystemLanguages');
      systemWishes = Array.isArray(wishes) ? wishes.filter((w) => typeof w === 'string') : [];
    } catch (err) {
      console.error('Failed to read the system languages:', errorText(err));
      systemWishes = [];
    }
  }
  const saved = typeof uiState.language === 'string' ? uiState.language : '';
  const tag = pickLanguage(saved ? [saved, ...systemWishes] : systemWishes);
  applyLanguage(tag);
  $('language-select').value = languageOptions().includes(saved) ? saved : '';
  try {
    await call('SetLanguage', tag);
  } catch (err) {
    console.error('Failed to set the language:', errorText(err));
  }
}

function fillLanguageSelect() {
  const select = $('language-select');
  const system = document.createElement('option');
  system.value = '';
  show(system, () => _('System'));
  select.append(system);
  for (const { tag, name, dir } of languages()) {
    const option = document.createElement('option');
    option.value = tag;
    option.lang = tag;
    option.dir = dir;
    option.translate = false;
    option.textContent = name;
    select.append(option);
  }
}

function showStartError(text) {
  const line = $('start-with-system-error');
  line.textContent = text;
  line.hidden = !text;
}

// The switch shows whether the system really starts the client, whatever was saved: the entry
// may have been removed (or added) outside the client. Never throws.
export async function syncStartWithSystem() {
  try {
    const on = await call('GetStartWithSystem');
    $('start-with-system-toggle').checked = on === true;
    if (uiState.startWithSystem !== (on === true)) {
      uiState.startWithSystem = on === true;
      await saveState();
    }
  } catch (err) {
    console.error('Failed to read the start with the system setting:', errorText(err));
  }
}

async function onStartWithSystemChange(ev) {
  const box = ev.target;
  const wanted = box.checked;
  showStartError('');
  try {
    await call('SetStartWithSystem', wanted);
  } catch (err) {
    box.checked = !wanted;
    showStartError(errorText(err));
    return;
  }
  uiState.startWithSystem = wanted;
  saveState();
}

export function validateCustomDomains() {
  const line = $('domain-validation-error');
  const invalid = invalidEntries(uiState.splitTunnelCustom);
  $('split-tunnel-custom').setAttribute('aria-invalid', String(invalid.length > 0));
  if (invalid.length > 0) {
    const entries = invalid.join(', ');
    show(line, () => _('Invalid: {entries}', { entries }));
    line.classList.add('is-visible');
    return false;
  }
  line.classList.remove('is-visible');
  line.textContent = '';
  return true;
}

async function loadFromFile() {
  let text;
  try {
    text = await call('LoadFile');
  } catch (err) {
    console.error('Failed to load file:', errorText(err));
    return;
  }
  if (!text) return;
  const merged = mergeFileEntries(uiState.splitTunnelCustom || '', text);
  $('split-tunnel-custom').value = merged;
  uiState.splitTunnelCustom = merged;
  validateCustomDomains();
  await saveState();
}

let versionClicks = 0;

function onVersionClick() {
  versionClicks += 1;
  if (versionClicks >= 9) {
    versionClicks = 0;
    showView('customLink');
  }
}

export function wireSettings() {
  fillLanguageSelect();
  $('language-select').addEventListener('change', async (ev) => {
    uiState.language = ev.target.value;
    await applyLanguageChoice();
    saveState();
  });
  onViewOpen('splitTunnel', validateCustomDomains);
  // Opened because of a bad entry (the connect switch): the keyboard lands on the entries, whose
  // description is the error line.
  onViewFocus('splitTunnel', () => ($('domain-validation-error').classList.contains('is-visible') ? $('split-tunnel-custom') : null));
  const onChange = (id, apply) => $(id).addEventListener('change', (ev) => {
    apply(ev.target);
    saveState();
  });
  onChange('protocol-select', (el) => { uiState.protocol = el.value; });
  onChange('tor-exit-toggle', (el) => { uiState.enableTor = el.checked; });
  $('mini-mode-toggle').addEventListener('change', (ev) => {
    uiState.isMini = ev.target.checked;
    // The class follows the switch too, so the layout matches the window the shell resizes.
    document.querySelector('.container').classList.toggle('mini-mode', uiState.isMini);
    call('SetMiniMode', uiState.isMini).catch((err) => console.error('Failed to set mini mode:', errorText(err)));
    saveState();
  });
  $('start-with-system-toggle').addEventListener('change', onStartWithSystemChange);
  onChange('connect-on-start-toggle', (el) => { uiState.connectOnStart = el.checked; });
  onChange('reconnect-toggle', (el) => { uiState.reconnectAutomatically = el.checked; });
  onChange('split-tunnel-toggle', (el) => { uiState.splitTunnelEnabled = el.checked; });
  onChange('st-mode-select', (el) => { uiState.splitTunnelMode = el.value; });
  onChange('split-tunnel-discord', (el) => {
    uiState.splitTunnelDiscord = el.checked;
    el.closest('.st-preset-tag').classList.toggle('checked', el.checked);
  });
  onChange('split-tunnel-steam', (el) => {
    uiState.splitTunnelSteam = el.checked;
    el.closest('.st-preset-tag').classList.toggle('checked', el.checked);
  });
  $('split-tunnel-custom').addEventListener('input', (ev) => {
    uiState.splitTunnelCustom = ev.target.value;
    validateCustomDomains();
    saveState();
  });
  $('split-tunnel-load-file').addEventListener('click', () => loadFromFile());
  $('custom-link-toggle').addEventListener('change', (ev) => {
    uiState.useCustomLink = ev.target.checked;
    applyStateToControls();
    saveState();
  });
  $('custom-link-input').addEventListener('input', (ev) => {
    uiState.customV2rayLink = ev.target.value;
    saveState();
  });
  // The hidden entry stays hidden for the keyboard too: the version text takes focus as plain
  // text, and Enter or Space counts as one click.
  $('version-click-target').addEventListener('click', onVersionClick);
  pressable($('version-click-target'));
}
