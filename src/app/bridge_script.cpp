#include "app/bridge_script.h"

#include "common/json.h"

namespace velkor::bridge {
namespace {

// Shared part: the object the page sees. `send(kind, payload)` and
// `subscribe(name)` come from the transport prelude.
constexpr const char* kCore = R"JS(
  const listeners = new Map();
  const dispatch = (name, data) => {
    const list = listeners.get(name);
    if (!list) return;
    for (const fn of list.slice()) {
      try { fn(...(Array.isArray(data) ? data : [])); } catch (e) { console.error(e); }
    }
  };
  const app = {};
  for (const op of OPERATIONS) {
    app[op] = (...args) => call(op, args).then((r) => {
      if (r && r.ok) return r.result === null ? undefined : r.result;
      throw (r && typeof r.error === 'string') ? r.error : 'bridge call failed';
    });
  }
  const events = Object.freeze({
    on(name, handler) {
      if (typeof handler !== 'function') return;
      if (!listeners.has(name)) { listeners.set(name, []); subscribe(name); }
      listeners.get(name).push(handler);
    },
    emit(name, ...data) { send('emit', { name: String(name), data }); },
  });
  const win = Object.freeze({
    minimise() { send('window', { op: 'minimise' }); },
    hide() { send('window', { op: 'hide' }); },
  });
  // Drag regions: the inherited --velkor-drag mark of the pressed element. The
  // move starts on the first mouse move after the press, so a click stays a click.
  let pressed = null;
  const isDrag = (el) => {
    for (; el && el.nodeType !== 1; el = el.parentNode) {}
    if (!el) return false;
    return getComputedStyle(el).getPropertyValue('--velkor-drag').trim() === 'drag';
  };
  addEventListener('mousedown', (e) => {
    pressed = (e.button === 0 && isDrag(e.target)) ? { x: e.clientX, y: e.clientY } : null;
  }, true);
  addEventListener('mousemove', (e) => {
    if (!pressed) return;
    if (e.buttons & 1) send('drag', pressed);
    pressed = null;
  }, true);
  addEventListener('mouseup', () => { pressed = null; }, true);
  Object.defineProperty(window, '__velkorDispatch', { value: dispatch });
  Object.defineProperty(window, 'velkor', {
    value: Object.freeze({ app: Object.freeze(app), events, window: win }),
  });
})();
)JS";

// This document's own id, sent with every message; an answer that carries
// another belongs to another document (one that was here before, or after).
constexpr const char* kDocumentId = R"JS(
  const DOC = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
)JS";

constexpr const char* kWebKitPrelude = R"JS((() => {
  if (window.velkor) return;
  const handler = window.webkit.messageHandlers.velkor;
  const post = (msg) => handler.postMessage(JSON.stringify(Object.assign({ doc: DOC }, msg)));
  const call = (op, args) => post({ kind: 'call', op, args }).then((text) => {
    const r = JSON.parse(text);
    return r && r.doc === DOC ? r : new Promise(() => {});
  });
  const send = (kind, payload) => { post(Object.assign({ kind }, payload)).catch(() => {}); };
  const subscribe = () => {};
)JS";

// Answers arrive as {"kind":"answer","id":n,"doc":id,"envelope":{...}},
// events as {"kind":"event","name":...,"data":[...]}; a heartbeat
// {"kind":"heartbeat","n":n} goes back as it came, to show the page runs.
constexpr const char* kWebView2Prelude = R"JS((() => {
  if (window.velkor) return;
  const wv = window.chrome.webview;
  const waiting = new Map();
  let nextId = 1;
  wv.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'answer') {
      if (m.doc !== DOC) return;
      const resolve = waiting.get(m.id);
      if (resolve) { waiting.delete(m.id); resolve(m.envelope); }
    } else if (m.kind === 'event') {
      window.__velkorDispatch(String(m.name), m.data);
    } else if (m.kind === 'heartbeat') {
      post({ kind: 'heartbeat', n: m.n });
    }
  });
  const post = (msg) => wv.postMessage(JSON.stringify(Object.assign({ doc: DOC }, msg)));
  const call = (op, args) => new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, resolve);
    post({ kind: 'call', op, args, id });
  });
  const send = (kind, payload) => { post(Object.assign({ kind }, payload)); };
  const subscribe = () => {};
)JS";

constexpr const char* kHttpPrelude = R"JS((() => {
  if (window.velkor) return;
  const headers = { 'Content-Type': 'application/json', 'X-Devhost-Token': TOKEN };
  const post = (path, body) => fetch(path, { method: 'POST', headers, body: JSON.stringify(body) });
  const call = (op, args) => post('/bridge/call/' + encodeURIComponent(op), args).then((r) => r.json());
  // One request after the other: events reach the listeners in the page's order.
  let sent = Promise.resolve();
  const send = (kind, payload) => {
    const path = kind === 'emit' ? '/bridge/emit/' + encodeURIComponent(payload.name)
                                 : '/bridge/' + kind + (payload.op ? '/' + payload.op : '');
    const body = kind === 'emit' ? payload.data : payload;
    sent = sent.then(() => post(path, body)).catch(() => {});
  };
  const source = new EventSource('/bridge/events?token=' + encodeURIComponent(TOKEN));
  const subscribe = (name) => {
    source.addEventListener(name, (e) => {
      let data = [];
      try { data = JSON.parse(e.data); } catch (err) { console.error(err); }
      window.__velkorDispatch(name, data);
    });
  };
)JS";

}  // namespace

std::string pageScript(Transport transport, const std::vector<std::string>& operations, const std::string& token) {
  json::Json ops = json::Json::array();
  for (const auto& op : operations) ops.push_back(op);
  std::string out = transport == Transport::WebKit     ? kWebKitPrelude
                    : transport == Transport::WebView2 ? kWebView2Prelude
                                                       : kHttpPrelude;
  out += "  const OPERATIONS = " + json::dump(ops) + ";\n";
  if (transport != Transport::Http) out += kDocumentId;
  if (transport == Transport::Http) {
    // A script literal: escape "</" too, the script may sit inside a <script> element.
    std::string t = json::dump(json::Json(token));
    out.insert(out.find("{\n") + 2, "  const TOKEN = " + t + ";\n");
  }
  out += kCore;
  return out;
}

}  // namespace velkor::bridge
