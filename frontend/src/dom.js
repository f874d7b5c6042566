// Element lookups shared by the screens.
export const $ = (id) => document.getElementById(id);
