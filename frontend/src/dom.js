// Element lookups shared by the screens.
export const $ = (id) => document.getElementById(id);

export function setText(el, text) {
  el.textContent = text == null ? '' : String(text);
}
