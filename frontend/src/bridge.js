// The only way the page reaches the back end: the object the shell injects.

// The provider's web site. A build-time constant: the bridge has no operation that tells it.
export const SITE_URL = typeof __VELKOR_SITE_URL__ === 'string' ? __VELKOR_SITE_URL__ : 'https://velkor.example';

function velkor() {
  return window.velkor;
}

export function call(operation, ...args) {
  try {
    return Promise.resolve(velkor().app[operation](...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

export function onEvent(name, handler) {
  velkor().events.on(name, handler);
}

export function emit(name, ...data) {
  try {
    velkor().events.emit(name, ...data);
  } catch (err) {
    console.error('Failed to emit event:', name, err);
  }
}

export function minimiseWindow() {
  velkor().window.minimise();
}

export function hideWindow() {
  velkor().window.hide();
}

export function openSitePage(path) {
  return call('BrowserOpenURL', SITE_URL.replace(/\/+$/, '') + path).catch((err) => {
    console.error('Failed to open URL:', err);
  });
}

// Rejections carry the back end's text as a plain string; anything thrown locally is an Error.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}
