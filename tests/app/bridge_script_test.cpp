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
  assert.deepEqual(sent[0], { kind: 'call', op: 'SetMiniMode', args: [true], id: 1 });
  assert.deepEqual(sent[1], { kind: 'call', op: 'LoadFile', args: [], id: 2 });
  // Answers in any order, matched by id; unknown ids and other shapes are ignored.
  deliver({ data: { kind: 'answer', id: 99, envelope: { ok: true, result: 'stray' } } });
  deliver({ data: 'not an object' });
  deliver({ data: { kind: 'answer', id: 2, envelope: { ok: false, error: 'no file' } } });
  deliver({ data: { kind: 'answer', id: 1, envelope: { ok: true, result: null } } });
  assert.equal(await first, undefined);
  await assert.rejects(second, (e) => e === 'no file');

  const heard = [];
  events.on('app:status', (...args) => heard.push(args));
  deliver({ data: { kind: 'event', name: 'app:status', data: ['connected', 2] } });
  assert.deepEqual(heard, [['connected', 2]]);

  events.emit('page:ready', 1, 'x');
  win.minimise();
  win.hide();
  assert.deepEqual(sent.slice(2), [
    { kind: 'emit', name: 'page:ready', data: [1, 'x'] },
    { kind: 'window', op: 'minimise' },
    { kind: 'window', op: 'hide' },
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
