// Settings record and split-tunnel rules. No DOM here: node's tests import this file.
import { FASTEST_SERVER } from './names.js';
import { cleanNames } from './picker.js';

export const DISCORD_DOMAINS = Object.freeze([
  'discord.com',
  'discordapp.com',
  'discord.gg',
  'cdn.discordapp.com',
  'discordapp.net',
  'discord.media',
  'discord.co',
  'discord.new',
  'discordstatus.com',
]);

export const STEAM_DOMAINS = Object.freeze([
  'steampowered.com',
  'store.steampowered.com',
  'steamcommunity.com',
  'steamstatic.com',
  'steamcontent.com',
  'steamusercontent.com',
  'steamserver.net',
  'steamgames.com',
  'steamdeck.com',
]);

export function defaultState() {
  return {
    protocol: 'vless-xtls',
    isMini: false,
    enableTor: false,
    useCustomLink: false,
    customV2rayLink: '',
    selectedLocationName: FASTEST_SERVER,
    splitTunnelEnabled: false,
    splitTunnelDiscord: false,
    splitTunnelSteam: false,
    splitTunnelCustom: '',
    splitTunnelMode: 'exclude',
    // Our own settings; an older client ignores them.
    startWithSystem: false,
    connectOnStart: false,
    reconnectAutomatically: true,
    favouriteLocations: [],
    recentLocations: [], // most recent first
    language: '', // the system's
  };
}

// Stored values win over the defaults; keys the defaults lack are kept.
export function stateFromStoredText(text) {
  const parsed = JSON.parse(text);
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    throw new Error('app data is not a JSON object');
  }
  const state = Object.assign(defaultState(), parsed);
  state.favouriteLocations = cleanNames(state.favouriteLocations);
  state.recentLocations = cleanNames(state.recentLocations);
  return state;
}

const FORBIDDEN = /[ ,\/\\:?*!"<>|]/;
const DOTTED_QUAD = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;

export function isValidDomain(entry) {
  if (typeof entry !== 'string' || entry.length === 0) return false;
  if (!entry.includes('.')) return false;
  if (entry.startsWith('.') || entry.endsWith('.')) return false;
  if (FORBIDDEN.test(entry)) return false;
  if (entry.trim() !== entry) return false;
  // Addresses belong to the tunnel's own rules, not to domain lists.
  if (DOTTED_QUAD.test(entry)) return false;
  return true;
}

export function splitEntries(text) {
  return String(text ?? '')
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece.length > 0);
}

export function invalidEntries(customText) {
  return splitEntries(customText).filter((piece) => !isValidDomain(piece));
}

export function buildSplitTunnelDomains(state) {
  if (!state.splitTunnelEnabled) return '';
  const set = new Set();
  if (state.splitTunnelDiscord) DISCORD_DOMAINS.forEach((d) => set.add(d));
  if (state.splitTunnelSteam) STEAM_DOMAINS.forEach((d) => set.add(d));
  splitEntries(state.splitTunnelCustom).filter(isValidDomain).forEach((d) => set.add(d));
  return [...set].join(',');
}

// A loaded file may use any line ends; carriage returns go with the trimming.
export function mergeFileEntries(currentCustom, fileText) {
  const filePieces = String(fileText)
    .split(/[\n,]+/)
    .map((piece) => piece.trim())
    .filter((piece) => piece.length > 0);
  const set = new Set([...splitEntries(currentCustom), ...filePieces]);
  return [...set].join(', ');
}
