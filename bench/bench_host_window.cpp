// The desktop client against a bare WebKitGTK window showing the same page:
//   cold_start  exec -> page load finished
//   idle_rss    resident memory of the whole process tree (the WebKit
//               processes included) a few seconds after the load
// Both programs run under Xvfb + openbox in a private network namespace and
// session bus, interleaved, each start with fresh folders.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "util.h"

#ifdef VELKOR_CLIENT_PATH
#include "host_harness.h"
#endif

namespace {

#ifdef VELKOR_CLIENT_PATH
using namespace std::chrono_literals;
using namespace velkor::bench;

struct Sample {
  double loadMs = 0;
  host::TreeMemory memory;
};

std::optional<Sample> measure(const char* program, const host::Env& extra, std::chrono::milliseconds idle) {
  host::Scratch scratch;
  host::Env env = scratch.env();
  for (const auto& [k, v] : extra) env[k] = v;
  host::Window w({program}, env);
  auto loaded = w.waitLoaded(60s);
  if (!loaded) {
    std::fprintf(stderr, "%s: no page load within 60 s\n%s", program, w.log().c_str());
    return std::nullopt;
  }
  // Idle: the page's own start-up work is over.
  std::this_thread::sleep_for(idle);
  Sample s{*loaded, host::treeMemory(w.pid())};
  w.stop();
  return s;
}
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
    std::fprintf(stderr, "bench_host_window: Xvfb did not start\n");
    return 1;
  }
  // Quick: one start of each, no warm-up, a short idle; it shows that both
  // still start and load the page.
  const bool quick = quickMode(argc, argv);
  const auto idle = quick ? 1s : 3s;
  const host::Env bare;
  const host::Env client;
  // One untimed start each: shared libraries and fonts into the page cache.
  if (!quick && (!measure(VELKOR_CLIENT_PATH, client, idle) || !measure(VELKOR_BARE_WEBVIEW_PATH, bare, idle)))
    return 1;

  // The baseline keeps WebKit's defaults unless VELKOR_BENCH_BARE_ACCEL=never
  // (inherited) gives it the client's rendering policy.
  const char* accel = std::getenv("VELKOR_BENCH_BARE_ACCEL");
  const std::string bareLabel =
      std::string("bare window (") + (accel && std::string(accel) == "never" ? "acceleration never" : "defaults") + ")";
  const int runs = quick ? 1 : 5;
  std::vector<double> clientLoad, bareLoad, clientRss, bareRss, clientPss, barePss;
  int clientProcs = 0, bareProcs = 0;
  for (int i = 0; i < runs; ++i) {
    // Alternate which goes first, so neither always follows the other's exit.
    for (int k = 0; k < 2; ++k) {
      bool isClient = (i + k) % 2 == 0;
      auto s = isClient ? measure(VELKOR_CLIENT_PATH, client, idle) : measure(VELKOR_BARE_WEBVIEW_PATH, bare, idle);
      if (!s) return 1;
      (isClient ? clientLoad : bareLoad).push_back(s->loadMs);
      (isClient ? clientRss : bareRss).push_back(double(s->memory.rssKiB) / 1024);
      (isClient ? clientPss : barePss).push_back(double(s->memory.pssKiB) / 1024);
      (isClient ? clientProcs : bareProcs) = s->memory.processes;
    }
  }
  report("cold_start", median(clientLoad), median(bareLoad), 1.2, "ms", "client exec->load", bareLabel + " exec->load",
         runs);
  report("idle_rss", median(clientRss), median(bareRss), 1.3, "MiB",
         "client tree VmRSS (" + std::to_string(clientProcs) + " processes)",
         bareLabel + " tree VmRSS (" + std::to_string(bareProcs) + " processes)", runs);
  std::printf("  idle_rss: median PSS client %.1f MiB, bare window %.1f MiB; load average %s\n", median(clientPss),
              median(barePss), host::loadAverage().c_str());
  return 0;
#endif
}
