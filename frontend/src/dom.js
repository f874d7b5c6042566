// Element lookups and keyboard helpers shared by the screens.
export const $ = (id) => document.getElementById(id);

// An element drawn as an image or a row that acts as a button: Enter and Space click it, as they
// would a native button, so its click handler is the one road for mouse and keyboard alike.
export function pressable(el) {
  el.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    if (ev.target !== el || ev.repeat || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    ev.preventDefault(); // Space would scroll the list it sits in
    el.click();
  });
}

// Whether the user asked the system for less motion; read at each use, as it can change at run time.
export function reducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}
