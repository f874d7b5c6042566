// The bridge's round trip as the page sees it: 1000 sequential calls of
// GetCoreStatus, timed in the real WebKitGTK page of the client. With no
// service token that operation answers at once without any request, so what
// is timed is the bridge alone: page -> script message -> worker -> main
// loop -> reply. WebKitWebDriver drives the test-only automation build.
#include <cstdio>

#include "util.h"

#ifdef VELKOR_CLIENT_PATH
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/json.h"
#include "host_harness.h"
#endif

namespace {

#ifdef VELKOR_CLIENT_PATH
using namespace std::chrono_literals;
using namespace velkor;
using namespace velkor::bench;

class Driver {
 public:
  Driver(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(180, 0); }
  json::Json post(const std::string& path, const json::Json& body) {
    auto res = http_.Post(path.c_str(), json::dump(body), "application/json");
    if (!res) return json::Json();
    auto p = json::parse(res->body);
    return p.ok() ? p.value : json::Json();
  }
  void remove(const std::string& path) { (void)http_.Delete(path.c_str()); }

 private:
  httplib::Client http_;
};

// The page's clock ticks in whole milliseconds, too coarse for one call.
// So each call starts right on a tick, and after it the page counts spins of
// a loop until the next tick, where the next call starts; the spin rate per
// tick, measured now and then, turns that count into the part of the last
// tick the call did not use. Preemption during the count can only make a
// call look longer. The plain mean over 1000 untouched calls is kept as a
// cross-check.
constexpr const char* kScript = R"JS(
const done = arguments[0];
(async () => {
  const app = window.velkor.app;
  const now = () => performance.now();
  const nextTick = () => { const t = now(); let u; while ((u = now()) === t) {} return u; };
  const spinsToTick = () => { const t = now(); let n = 0; while (now() === t) n++; return n; };
  const spinRate = () => {
    const n = [];
    for (let i = 0; i < 9; i++) { nextTick(); n.push(spinsToTick()); }
    n.sort((a, b) => a - b);
    return n[4];
  };
  let tick = Infinity;
  for (let i = 0, a = nextTick(); i < 20; i++) { const b = nextTick(); tick = Math.min(tick, b - a); a = b; }
  const timed = async (fn, count) => {
    const times = [];
    let rate = spinRate();
    let start = nextTick();
    for (let i = 0; i < count; i++) {
      if (i % 100 === 99) { rate = spinRate(); start = nextTick(); }
      await fn();
      const end = now();
      const left = Math.min(1, spinsToTick() / rate);
      times.push(end - start + tick * (1 - left));
      start = end + tick;
    }
    return times;
  };
  const answer = await app.GetCoreStatus();
  for (let i = 0; i < 100; i++) await app.GetCoreStatus();
  const t0 = now();
  for (let i = 0; i < 1000; i++) await app.GetCoreStatus();
  const plain = now() - t0;
  const times = await timed(() => app.GetCoreStatus(), 1000);
  // The same script message handler, answered on the main thread at once.
  const h = window.webkit.messageHandlers.velkor;
  const msg = JSON.stringify({ kind: 'window', op: 'none' });
  const echo = await timed(() => h.postMessage(msg), 300);
  done({ answer, times, plain, echo, tick });
})().catch((e) => done({ error: String(e) }));
)JS";
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef VELKOR_CLIENT_PATH
  (void)argc;
  std::fprintf(stderr, "%s: skipped: built without the GUI\n", argv[0]);
  return 0;
#else
  if (auto status = host::runSandboxed(argc, argv)) return *status;
  host::Desktop desktop;
  if (!desktop.ok()) {
    std::fprintf(stderr, "bench_bridge_rtt: Xvfb did not start\n");
    return 1;
  }
  host::Scratch scratch;
  const int port = 20000 + (::getpid() % 20000);
  host::Window driverProcess({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, scratch.env());
  Driver driver(port);
  json::Json caps = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", VELKOR_AUTOMATION_PATH}}}}}}}};
  std::string session;
  for (int i = 0; i < 100 && session.empty(); ++i) {
    auto r = driver.post("/session", caps);
    if (r.contains("value") && r["value"].contains("sessionId")) {
      session = r["value"]["sessionId"];
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  if (session.empty()) {
    std::fprintf(stderr, "bench_bridge_rtt: no WebDriver session\n%s", driverProcess.log().c_str());
    return 1;
  }
  const std::string base = "/session/" + session;
  driver.post(base + "/timeouts", {{"script", 170000}});
  driver.post(base + "/url", {{"url", "app://localhost/"}});
  // The page's own start-up calls are over.
  std::this_thread::sleep_for(2s);
  auto r = driver.post(base + "/execute/async", {{"script", kScript}, {"args", json::Json::array()}});
  driver.remove(base);
  auto value = r.contains("value") ? r["value"] : json::Json();
  if (!value.is_object() || !value.contains("times") || !value["times"].is_array() || value["times"].size() != 1000) {
    std::fprintf(stderr, "bench_bridge_rtt: the page answered %s\n%s", json::dump(r).c_str(),
                 driverProcess.log().c_str());
    return 1;
  }
  std::vector<double> times, echo;
  for (const auto& t : value["times"]) times.push_back(t.get<double>());
  if (value.contains("echo") && value["echo"].is_array()) {
    for (const auto& t : value["echo"]) echo.push_back(t.get<double>());
  }
  std::sort(times.begin(), times.end());
  const double p50 = median(times);
  const double p90 = times[times.size() * 9 / 10];
  double sum = 0;
  for (double t : times) sum += t;

  std::printf("BENCH bridge_rtt ratio=%.3f target<=1\n", p50);
  std::printf(
      "  bridge_rtt: median GetCoreStatus round trip %.3f ms (p90 %.3f, mean %.3f) over 1000 sequential calls "
      "in the page, against the 1 ms budget; untimed run of 1000: mean %.3f ms\n",
      p50, p90, sum / double(times.size()), value.value("plain", 0.0) / 1000);
  std::printf(
      "  bridge_rtt: the message handler alone (answered on the main thread) median %.3f ms; page clock "
      "tick %.3f ms; answer %s; load average %s\n",
      median(echo), value.value("tick", 0.0), json::dump(value["answer"]).c_str(), host::loadAverage().c_str());
  std::fflush(stdout);
  return 0;
#endif
}
