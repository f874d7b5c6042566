import { $, pressable } from './dom.js';
import { call, errorText } from './bridge.js';
import { closeView, onViewFocus, showView } from './screens.js';
import { saveState, showServerName, uiState } from './settings.js';
import { _, onLanguageChange, show } from './i18n.js';
import { FASTEST_SERVER, ICONS } from './names.js';
import { cacheItemText, freshCachedResults, locationLabel, PING_CACHE_KEY } from './ranking.js';
import { buildRows, cleanNames, GROUPS, prepareResults, toggledFavourite } from './picker.js';

const SIGNAL_ICONS = { 1: ICONS.signalGood, 2: ICONS.signalMedium, 3: ICONS.signalBad };
const STAR_PATH = 'M12 2.5l2.9 6.1 6.6.8-4.9 4.6 1.3 6.6L12 17.3l-5.9 3.3 1.3-6.6-4.9-4.6 6.6-.8z';
// Rows drawn beyond the visible ones on each side, so that a short scroll shows no gap.
const OVERSCAN = 8;

// The list is drawn a window at a time: with a thousand locations, building every row on each
// keystroke would hold the page for too long. Rows have fixed heights (the style sheet's), so
// the position of every row is known without drawing it.
const view = {
  prepared: [], // the ranked results with their search forms
  rows: [], // what the list shows now, top down (picker.js)
  tops: [], // each row's offset from the top of the list
  active: 0, // the option in the tab order (roving focus)
  nodes: new Map(), // row index -> { option | heading, star } drawn now
  frame: 0,
  sizes: null,
};

const list = () => $('locations-list');
const scroller = () => $('locations-scroll');
const field = () => $('location-search');
const stars = () => $('location-stars');
const lang = () => document.documentElement.lang || undefined;

function readCache() {
  try {
    return freshCachedResults(localStorage.getItem(PING_CACHE_KEY), Date.now());
  } catch {
    return null;
  }
}

// A loading or error line instead of the list: the list is then no listbox, and the line is
// read out as it comes.
function showMessage(render, isError) {
  const line = document.createElement('div');
  line.className = isError ? 'location-item-loading error' : 'location-item-loading';
  line.setAttribute('role', isError ? 'alert' : 'status');
  show(line, render);
  const box = list();
  box.removeAttribute('role');
  box.removeAttribute('aria-describedby');
  box.tabIndex = -1;
  box.style.height = '';
  box.replaceChildren(line);
  stars().replaceChildren();
  stars().style.height = '';
  view.nodes.clear();
  view.rows = [];
  showEmpty(false);
}

export async function openLocations() {
  const cached = readCache();
  if (cached) {
    renderLocations(cached);
    return;
  }
  showMessage(() => _('Pinging servers...'), false);
  let results;
  try {
    results = await call('GetLocationsWithPing');
  } catch (err) {
    const error = errorText(err);
    showMessage(() => error, true);
    return;
  }
  try {
    localStorage.setItem(PING_CACHE_KEY, cacheItemText(results, Date.now()));
  } catch (err) {
    console.error('Failed to store ping cache:', errorText(err));
  }
  renderLocations(results);
}

export function renderLocations(results) {
  const box = list();
  // Whether the keyboard was waiting on the list while it loaded.
  const waiting = document.activeElement === box;
  view.prepared = prepareResults(results, new Intl.Collator().compare, lang());
  box.setAttribute('role', 'listbox');
  box.setAttribute('aria-describedby', 'locations-help');
  box.removeAttribute('tabindex');
  rebuild();
  if (waiting) focusRow(view.active);
}

function rowSizes() {
  if (!view.sizes) {
    const style = getComputedStyle(list());
    const px = (name, fallback) => parseFloat(style.getPropertyValue(name)) || fallback;
    view.sizes = { option: px('--location-row-height', 56), heading: px('--location-heading-height', 40) };
  }
  return view.sizes;
}

const rowHeight = (row) => (row.type === 'option' ? rowSizes().option : row.type === 'heading' ? rowSizes().heading : rowSizes().option * 1.5);
const isOption = (i) => view.rows[i] && view.rows[i].type === 'option';

// The rows for the current search text, drawn from the top.
function rebuild() {
  const query = field().value;
  const { rows } = buildRows(view.prepared, {
    query,
    favourites: uiState.favouriteLocations,
    recent: uiState.recentLocations,
    lang: lang(),
  });
  view.rows = rows;
  view.tops = [];
  let y = 0;
  for (const row of rows) {
    view.tops.push(y);
    y += rowHeight(row);
  }
  // The option the keyboard enters the list on: the first found while searching, else the chosen one.
  const chosen = rows.findIndex((r) => r.type === 'option' && r.name === uiState.selectedLocationName);
  const firstFound = rows.findIndex((r, i) => i > 0 && r.type === 'option');
  view.active = query.trim() ? (firstFound > 0 ? firstFound : 0) : chosen >= 0 ? chosen : 0;
  list().replaceChildren();
  stars().replaceChildren();
  view.nodes.clear();
  list().style.height = `${y}px`;
  stars().style.height = `${y}px`;
  showEmpty(rows.some((r) => r.type === 'empty'), query);
  scroller().scrollTop = 0;
  drawWindow();
}

// "Nothing found" is no option, so it sits beside the listbox, where the row after "Fastest
// server" would be, and is read out as a status.
function showEmpty(empty, query = '') {
  const line = $('locations-empty');
  line.textContent = empty ? _('No locations match "{query}"', { query: query.trim() }) : '';
  if (empty) line.style.top = `${view.tops[view.rows.findIndex((r) => r.type === 'empty')]}px`;
}

function rowAt(y) {
  let lo = 0;
  let hi = view.tops.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (view.tops[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// Draws the rows in sight (and the option in the tab order, wherever it is); rows that stay in
// sight keep their elements, so the one with the keyboard focus never loses it.
function drawWindow() {
  view.frame = 0;
  if (list().getAttribute('role') !== 'listbox' || view.rows.length === 0) return;
  const box = scroller();
  const seen = box.clientHeight || 600;
  const first = Math.max(0, rowAt(box.scrollTop) - OVERSCAN);
  const last = Math.min(view.rows.length - 1, rowAt(box.scrollTop + seen) + OVERSCAN);
  const wanted = new Set();
  for (let i = first; i <= last; i++) wanted.add(i);
  wanted.add(view.active);
  for (const [i, node] of view.nodes) {
    if (wanted.has(i)) continue;
    node.el.remove();
    if (node.star) node.star.remove();
    view.nodes.delete(i);
  }
  for (const i of [...wanted].sort((a, b) => a - b)) {
    if (view.nodes.has(i) || view.rows[i].type === 'empty') continue;
    const node = makeRow(i);
    view.nodes.set(i, node);
    insertInOrder(node, i);
  }
  for (const group of list().querySelectorAll(':scope > [role="group"]')) if (!group.firstChild) group.remove();
}

function scheduleDraw() {
  if (!view.frame) view.frame = requestAnimationFrame(drawWindow);
}

// Each group is an element of the listbox named after its heading; the options sit inside it.
function groupElement(group) {
  if (group === 'fastest') return list();
  let el = list().querySelector(`:scope > [data-group="${group}"]`);
  if (!el) {
    el = document.createElement('div');
    el.setAttribute('role', 'group');
    el.setAttribute('aria-label', _(GROUPS[group].label));
    el.dataset.group = group;
    const order = ['recent', 'favourites', 'all'];
    const after = [...list().children].find((c) => c.dataset.group && order.indexOf(c.dataset.group) > order.indexOf(group));
    list().insertBefore(el, after || null);
  }
  return el;
}

// Puts a new row among the drawn ones by its index, moving none of them.
function insertInOrder(node, i) {
  const place = (parent, el, pick) => {
    let next = null;
    for (const [j, other] of view.nodes) {
      const o = pick(other);
      if (j > i && o && o.parentNode === parent && (!next || j < next.j)) next = { j, el: o };
    }
    parent.insertBefore(el, next ? next.el : null);
  };
  const row = view.rows[i];
  if (row.group === 'fastest') list().insertBefore(node.el, list().firstChild);
  else place(groupElement(row.group), node.el, (n) => n.el);
  if (node.star) place(stars(), node.star, (n) => n.star);
}

function makeRow(i) {
  const row = view.rows[i];
  const top = `${view.tops[i]}px`;
  if (row.type === 'heading') {
    const el = document.createElement('div');
    el.className = 'location-separator';
    el.setAttribute('aria-hidden', 'true'); // the group says it; the brackets are for the eye
    el.textContent = _(GROUPS[row.group].heading);
    el.style.top = top;
    return { el };
  }
  const fastest = row.group === 'fastest';
  const name = row.name;
  const el = document.createElement('div');
  el.className = 'location-item';
  const selected = uiState.selectedLocationName === name;
  if (selected) el.classList.add('selected');
  el.setAttribute('role', 'option');
  el.setAttribute('aria-selected', String(selected));
  el.setAttribute('aria-label', fastest ? _(FASTEST_SERVER) : locationLabel(name, row.rttMillis));
  el.setAttribute('aria-setsize', String(optionCount()));
  el.setAttribute('aria-posinset', String(optionNumber(i)));
  el.tabIndex = i === view.active ? 0 : -1;
  el.style.top = top;
  el.dataset.row = String(i);
  const icon = document.createElement('img');
  icon.className = 'location-signal-icon';
  icon.src = fastest ? ICONS.lightning : SIGNAL_ICONS[row.rank];
  icon.alt = fastest ? _('Fastest') : _('Signal');
  const label = document.createElement('span');
  label.className = 'location-name';
  label.textContent = fastest ? _(FASTEST_SERVER) : name;
  label.title = label.textContent; // a long name is cut short in the row
  el.append(icon, label);
  el.addEventListener('click', () => chooseLocation(name));
  el.addEventListener('focus', () => setActive(i));
  pressable(el);
  if (fastest) return { el };
  const star = document.createElement('button');
  star.type = 'button';
  star.className = 'location-star';
  star.tabIndex = i === view.active ? 0 : -1;
  star.style.top = top;
  star.dataset.row = String(i);
  star.innerHTML = `<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="${STAR_PATH}"/></svg>`;
  paintStar(star, name);
  star.addEventListener('click', () => toggleFavourite(star, name));
  star.addEventListener('focus', () => setActive(i));
  return { el, star };
}

function paintStar(star, name) {
  const on = cleanNames(uiState.favouriteLocations).includes(name);
  star.setAttribute('aria-pressed', String(on));
  star.setAttribute('aria-label', on ? _('Remove {name} from favourites', { name }) : _('Add {name} to favourites', { name }));
}

// The star changes in place: the row stays where it is until the list is drawn anew (the next
// opening or search), so that nothing jumps under the pointer or the keyboard.
function toggleFavourite(star, name) {
  uiState.favouriteLocations = toggledFavourite(uiState.favouriteLocations, name);
  paintStar(star, name);
  saveState();
}

let counts = null;
function optionCount() {
  if (!counts || counts.rows !== view.rows) {
    const numbers = [];
    let n = 0;
    for (const r of view.rows) numbers.push(r.type === 'option' ? ++n : n);
    counts = { rows: view.rows, numbers, total: n };
  }
  return counts.total;
}
const optionNumber = (i) => (optionCount(), counts.numbers[i]);

function setActive(i) {
  if (i === view.active) return;
  const before = view.nodes.get(view.active);
  view.active = i;
  if (before) {
    before.el.tabIndex = -1;
    if (before.star) before.star.tabIndex = -1;
  }
  const now = view.nodes.get(i);
  if (now) {
    now.el.tabIndex = 0;
    if (now.star) now.star.tabIndex = 0;
  }
}

// Scrolls row `i` into sight (the least distance), draws it and gives it the keyboard focus.
function focusRow(i, { star = false } = {}) {
  if (!isOption(i)) return;
  const box = scroller();
  const top = view.tops[i];
  const bottom = top + rowHeight(view.rows[i]);
  if (top < box.scrollTop) box.scrollTop = top;
  else if (bottom > box.scrollTop + box.clientHeight) box.scrollTop = bottom - box.clientHeight;
  setActive(i);
  drawWindow();
  const node = view.nodes.get(i);
  const target = star && node.star ? node.star : node.el;
  target.focus({ preventScroll: true });
}

function stepOption(from, step) {
  for (let i = from + step; i >= 0 && i < view.rows.length; i += step) if (isOption(i)) return i;
  return -1;
}

// Up and Down, Home and End, Page Up and Page Down move through the options, headings skipped;
// Up from the first option goes back to the search field. Enter or Space chooses (pressable).
function onListKey(ev) {
  const from = ev.target.closest('[data-row]');
  if (!from || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const at = Number(from.dataset.row);
  const page = Math.max(1, Math.floor(scroller().clientHeight / rowSizes().option) - 1);
  let to;
  switch (ev.key) {
    case 'ArrowDown':
      to = stepOption(at, 1);
      break;
    case 'ArrowUp':
      to = stepOption(at, -1);
      if (to < 0) {
        ev.preventDefault();
        field().focus();
        return;
      }
      break;
    case 'Home':
      to = 0;
      break;
    case 'End':
      to = stepOption(view.rows.length, -1);
      break;
    case 'PageDown':
      to = at;
      for (let n = 0; n < page && stepOption(to, 1) >= 0; n++) to = stepOption(to, 1);
      break;
    case 'PageUp':
      to = at;
      for (let n = 0; n < page && stepOption(to, -1) >= 0; n++) to = stepOption(to, -1);
      break;
    case 'Escape':
      // While searching, Escape clears the search first; the view closes on the next one.
      if (!field().value) return;
      ev.preventDefault();
      clearSearch();
      field().focus();
      return;
    default:
      return;
  }
  ev.preventDefault();
  if (to >= 0) focusRow(to, { star: ev.target.classList.contains('location-star') });
}

function clearSearch() {
  field().value = '';
  if (list().getAttribute('role') === 'listbox') rebuild();
}

function onFieldKey(ev) {
  if (ev.key === 'ArrowDown' && list().getAttribute('role') === 'listbox') {
    ev.preventDefault();
    focusRow(view.active);
  } else if (ev.key === 'Escape' && field().value) {
    ev.preventDefault();
    clearSearch();
  }
}

function chooseLocation(name) {
  uiState.selectedLocationName = name;
  showServerName(name);
  saveState();
  closeView('main');
}

export function wireLocations() {
  const row = $('server-select-row');
  row.addEventListener('click', () => {
    if (uiState.useCustomLink) return;
    // Each opening starts with the whole list, scrolled to the top.
    field().value = '';
    openLocations();
    showView('locations');
  });
  pressable(row);
  list().addEventListener('keydown', onListKey);
  stars().addEventListener('keydown', onListKey);
  field().addEventListener('keydown', onFieldKey);
  field().addEventListener('input', () => {
    if (list().getAttribute('role') === 'listbox') rebuild();
  });
  scroller().addEventListener('scroll', scheduleDraw, { passive: true });
  // A window that grows (mini mode off) shows more rows.
  if (typeof ResizeObserver === 'function') new ResizeObserver(scheduleDraw).observe(scroller());
  // Opened by keyboard, the search field takes the focus (screens.js moves focus for a key only).
  onViewFocus('locations', () => field());
  // The rows' names and marks in the new language, where the list was.
  onLanguageChange(() => {
    if (list().getAttribute('role') !== 'listbox') return;
    const top = scroller().scrollTop;
    rebuild();
    scroller().scrollTop = top;
  });
}
