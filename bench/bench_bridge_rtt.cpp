// The bridge's round trip as the page sees it: sequential calls of
// GetCoreStatus, timed in the real WebKitGTK page of the client. With no
// service token that operation answers at once without any request, so what
// is timed is the bridge alone: page -> script message -> worker -> main
// loop -> reply. The floor is the same script message handler answering a
// no-op message at once on the main thread. WebKitWebDriver drives the
// test-only automation build. The two are timed in alternate blocks of 100.
// `--quick`: 100 of each instead of 1000.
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
const [count, done] = [arguments[0], arguments[arguments.length - 1]];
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
  // The floor: the same script message handler, answered on the main thread at once.
  const h = window.webkit.messageHandlers.velkor;
  const msg = JSON.stringify({ kind: 'noop' });
  const call = () => app.GetCoreStatus();
  const noop = () => h.postMessage(msg);
  const answer = await call();
  const floorAnswer = await noop();
  for (let i = 0; i < 100; i++) { await call(); await noop(); }
  const t0 = now();
  for (let i = 0; i < count; i++) await call();
  const plain = now() - t0;
  // Blocks of 100 of each in turn, so that both see the same machine.
  const times = [], floor = [];
  for (let k = 0; k < count; k += 100) {
    times.push(...await timed(call, 100));
    floor.push(...await timed(noop, 100));
  }
  done({ answer, floorAnswer, times, plain, floor, tick });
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
  const bool quick = quickMode(argc, argv);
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
  const size_t count = quick ? 100 : 1000;
  auto r = driver.post(base + "/execute/async", {{"script", kScript}, {"args", json::Json::array({count})}});
  driver.remove(base);
  auto value = r.contains("value") ? r["value"] : json::Json();
  auto timesOf = [&](const char* key) {
    std::vector<double> out;
    if (value.is_object() && value.contains(key) && value[key].is_array()) {
      for (const auto& t : value[key]) {
        if (t.is_number()) out.push_back(t.get<double>());
      }
    }
    return out;
  };
  const std::vector<double> times = timesOf("times"), floor = timesOf("floor");
  // Right answers: the call's own text (no token, so no request was made)
  // and null for the no-op.
  const bool right = value.is_object() && value.contains("answer") && value["answer"].is_string() &&
                     value["answer"].get<std::string>().find("service token not loaded") != std::string::npos &&
                     value.contains("floorAnswer") && value["floorAnswer"].is_null();
  if (times.size() != count || floor.size() != count || !right) {
    std::fprintf(stderr, "bench_bridge_rtt: the page answered %s\n%s", json::dump(r).c_str(),
                 driverProcess.log().c_str());
    return 1;
  }
  const double p50 = median(times), p99 = percentile(times, 0.99);
  const double f50 = median(floor), f99 = percentile(floor, 0.99);
  std::printf("BENCH bridge_rtt_median ms=%.3f target<=0.2\n", p50);
  std::printf("BENCH bridge_rtt_p99 ms=%.3f target<=1\n", p99);
  std::printf(
      "  bridge_rtt: GetCoreStatus round trip median %.3f ms, p99 %.3f ms; floor (no-op message answered on the "
      "main thread) median %.3f ms, p99 %.3f ms; call/floor median %.2f, p99 %.2f; %zu sequential calls of each\n",
      p50, p99, f50, f99, f50 > 0 ? p50 / f50 : 0, f99 > 0 ? p99 / f99 : 0, count);
  std::printf("  bridge_rtt: untimed run of %zu calls: mean %.3f ms; page clock tick %.3f ms; load average %s\n", count,
              value.value("plain", 0.0) / double(count), value.value("tick", 0.0), host::loadAverage().c_str());
  std::fflush(stdout);
  return 0;
#endif
}
