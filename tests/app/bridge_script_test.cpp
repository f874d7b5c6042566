// The page script of the WebView2 transport, run by node against a stand-in
// chrome.webview: the message shapes the Windows shell parses and answers.
#include "app/bridge_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/test_support.h"

namespace velkor::bridge {
namespace {

// Stand-in page globals, then the bridge script, then the checks. Prints
// "ok" or throws (node exits non-zero with the failure).
constexpr const char* kHarness = R"JS(
const assert = require('node:assert/strict');
globalThis.window = globalThis;
if (!globalThis.crypto) globalThis.crypto = require('node:crypto').webcrypto;
globalThis.addEventListener = () => {};
globalThis.getComputedStyle = () => ({ getPropertyValue: () => '' });
const sent = [];
let deliver = null;
window.chrome = { webview: {
  postMessage: (text) => { assert.equal(typeof text, 'string'); sent.push(JSON.parse(text)); },
  addEventListener: (type, fn) => { assert.equal(type, 'message'); deliver = fn; },
} };
)JS";

constexpr const char* kChecks = R"JS(
(async () => {
  const { app, events, window: win } = window.velkor;
  const first = app.SetMiniMode(true);
  const second = app.LoadFile();
  // Every message carries the document's random id.
  const doc = sent[0].doc;
  assert.match(doc, /^[0-9a-f]{32}$/);
  assert.deepEqual(sent[0], { doc, kind: 'call', op: 'SetMiniMode', args: [true], id: 1 });
  assert.deepEqual(sent[1], { doc, kind: 'call', op: 'LoadFile', args: [], id: 2 });
  // Answers in any order, matched by id and document; unknown ids, answers
  // for another document (or none) and other shapes are ignored.
  deliver({ data: { kind: 'answer', id: 99, doc, envelope: { ok: true, result: 'stray' } } });
  deliver({ data: { kind: 'answer', id: 1, doc: 'f'.repeat(32), envelope: { ok: true, result: 'the page before' } } });
  deliver({ data: { kind: 'answer', id: 1, envelope: { ok: true, result: 'no document' } } });
  deliver({ data: 'not an object' });
  deliver({ data: { kind: 'answer', id: 2, doc, envelope: { ok: false, error: 'no file' } } });
  deliver({ data: { kind: 'answer', id: 1, doc, envelope: { ok: true, result: null } } });
  assert.equal(await first, undefined);
  await assert.rejects(second, (e) => e === 'no file');

  const heard = [];
  events.on('app:status', (...args) => heard.push(args));
  deliver({ data: { kind: 'event', name: 'app:status', data: ['connected', 2] } });
  assert.deepEqual(heard, [['connected', 2]]);

  events.emit('page:ready', 1, 'x');
  win.minimise();
  win.hide();
  // The host's heartbeat goes back as it came.
  deliver({ data: { kind: 'heartbeat', n: 4 } });
  assert.deepEqual(sent.slice(2), [
    { doc, kind: 'emit', name: 'page:ready', data: [1, 'x'] },
    { doc, kind: 'window', op: 'minimise' },
    { doc, kind: 'window', op: 'hide' },
    { doc, kind: 'heartbeat', n: 4 },
  ]);
  console.log('ok');
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

TEST(BridgeScript, WebView2TransportMessagesAndAnswers) {
  test::TempDir dir;
  const std::string file = dir.path() + "/page.js";
  {
    std::ofstream out(file);
    out << kHarness << pageScript(Transport::WebView2, {"SetMiniMode", "LoadFile"}) << kChecks;
  }
  std::string output;
  FILE* p = popen(("node " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok\n");
}

}  // namespace
}  // namespace velkor::bridge
