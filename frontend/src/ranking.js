// Location ranking and the ping cache's freshness. No DOM here.
import { _, formatMillis } from './i18n.js';

export const PING_CACHE_KEY = 'velkor-ping-cache';
export const PING_CACHE_MAX_AGE_MS = 600000;

export function signalRank(rttMillis) {
  if (rttMillis === -1 || rttMillis > 250) return 3;
  if (rttMillis > 100) return 2;
  return 1;
}

// Stable sort by rank, then by name in the locale's order.
export function sortByRank(results, compareNames = (a, b) => a.localeCompare(b)) {
  return results
    .map((result, index) => ({ result, index, rank: signalRank(result.rttMillis) }))
    .sort((a, b) => a.rank - b.rank || compareNames(String(a.result.name), String(b.result.name)) || a.index - b.index)
    .map(({ result, rank }) => ({ result, rank }));
}

// The cached results when the item is fresh, else null. Anything unreadable is stale.
export function freshCachedResults(itemText, now) {
  if (typeof itemText !== 'string') return null;
  let item;
  try {
    item = JSON.parse(itemText);
  } catch {
    return null;
  }
  if (item === null || typeof item !== 'object') return null;
  if (typeof item.timestamp !== 'number' || !Number.isFinite(item.timestamp)) return null;
  if (!(now - item.timestamp < PING_CACHE_MAX_AGE_MS)) return null;
  return Array.isArray(item.results) ? item.results : null;
}

export function cacheItemText(results, now) {
  return JSON.stringify({ timestamp: now, results });
}

// What a screen reader says for a location: its name and its ping, or that the probe failed.
export function locationLabel(name, rttMillis) {
  const rtt = Number(rttMillis);
  if (!Number.isFinite(rtt) || rtt < 0) return _('{name}, not reachable', { name });
  return _('{name}, {ping}', { name, ping: formatMillis(Math.round(rtt)) });
}
