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

// Warm-up calls first (thread start-up, JIT), then the timed ones; the page
// keeps each call's time and hands them back in one answer.
constexpr const char* kScript = R"JS(
const done = arguments[0];
(async () => {
  const app = window.velkor.app;
  const answer = await app.GetCoreStatus();
  for (let i = 0; i < 100; i++) await app.GetCoreStatus();
  const times = [];
  const t0 = performance.now();
  for (let i = 0; i < 1000; i++) {
    const s = performance.now();
    await app.GetCoreStatus();
    times.push(performance.now() - s);
  }
  const total = performance.now() - t0;
  // The same script message handler answered on the main thread at once.
  const h = window.webkit.messageHandlers.velkor;
  const msg = JSON.stringify({ kind: 'window', op: 'none' });
  for (let i = 0; i < 100; i++) await h.postMessage(msg);
  const e0 = performance.now();
  for (let i = 0; i < 1000; i++) await h.postMessage(msg);
  const echo = performance.now() - e0;
  done({ answer, times, total, echo });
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
  std::vector<double> times;
  for (const auto& t : value["times"]) times.push_back(t.get<double>());
  std::sort(times.begin(), times.end());
  const double p50 = median(times);
  const double p90 = times[times.size() * 9 / 10];
  const double total = value.value("total", 0.0);
  // The smallest step between two different times: the page clock's resolution.
  double step = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    double d = times[i] - times[i - 1];
    if (d > 1e-9 && (step == 0 || d < step)) step = d;
  }

  std::printf("BENCH bridge_rtt ratio=%.3f target<=1\n", p50);
  std::printf("  bridge_rtt: GetCoreStatus (no service token, no request) p50 %.3f ms, p90 %.3f ms, mean %.3f ms "
              "over 1000 sequential calls in the page (clock step %.3f ms); load average %s\n",
              p50, p90, total / 1000, step, host::loadAverage().c_str());
  std::printf("  bridge_rtt: answer %s; the message handler's own round trip (answered on the main thread) mean "
              "%.3f ms\n",
              json::dump(value["answer"]).c_str(), value.value("echo", 0.0) / 1000);
  std::fflush(stdout);
  return 0;
#endif
}
