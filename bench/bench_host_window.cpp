// The desktop client against a bare WebKitGTK window showing the same page:
//   cold_start  exec -> page load finished
//   idle_rss    resident memory of the whole process tree (the WebKit
//               processes included) a few seconds after the load
// The baseline is the bare window with the client's web-process sandbox; the
// bare window with WebKit's defaults is measured too, for information. All
// run under Xvfb + openbox in a private network namespace and session bus,
// interleaved, each start with fresh folders.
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

  // Three programs, in turn: the client, the bare window with the client's
  // web-process sandbox (the baseline: the sandbox is the client's own
  // choice, kept for safety, and costs WebKit two bubblewrap launches and
  // xdg-dbus-proxy before the page can load), and the bare window with
  // WebKit's defaults (no sandbox), shown for information.
  // VELKOR_BENCH_BARE_ACCEL=never (inherited) gives both bare windows the
  // client's rendering policy.
  const char* accel = std::getenv("VELKOR_BENCH_BARE_ACCEL");
  const std::string accelLabel = accel && std::string(accel) == "never" ? ", acceleration never" : "";
  const host::Env sandboxed{{"VELKOR_BENCH_BARE_SANDBOX", "1"}};
  struct Subject {
    const char* program;
    const host::Env* env;
    std::string label;
    std::vector<double> load, rss, pss;
    int processes = 0;
  };
  Subject subjects[3] = {
      {VELKOR_CLIENT_PATH, &client, "client", {}, {}, {}},
      {VELKOR_BARE_WEBVIEW_PATH, &sandboxed, "bare window (sandboxed" + accelLabel + ")", {}, {}, {}},
      {VELKOR_BARE_WEBVIEW_PATH, &bare, "bare window (defaults" + accelLabel + ")", {}, {}, {}}};
  const int runs = quick ? 1 : 9;
  for (int i = 0; i < runs; ++i) {
    // Rotate which goes first, so none always follows the same one's exit.
    for (int k = 0; k < 3; ++k) {
      Subject& subject = subjects[(i + k) % 3];
      auto s = measure(subject.program, *subject.env, idle);
      if (!s) return 1;
      subject.load.push_back(s->loadMs);
      subject.rss.push_back(double(s->memory.rssKiB) / 1024);
      subject.pss.push_back(double(s->memory.pssKiB) / 1024);
      subject.processes = s->memory.processes;
    }
  }
  const Subject &c = subjects[0], &base = subjects[1], &plain = subjects[2];
  report("cold_start", median(c.load), median(base.load), 1.05, "ms", "client exec->load", base.label + " exec->load",
         runs);
  std::printf("  cold_start (information): %s exec->load %.1f ms; client against it %.3f, the sandbox alone %.3f\n",
              plain.label.c_str(), median(plain.load), median(c.load) / median(plain.load),
              median(base.load) / median(plain.load));
  report("idle_rss", median(c.rss), median(base.rss), 1.3, "MiB",
         "client tree VmRSS (" + std::to_string(c.processes) + " processes)",
         base.label + " tree VmRSS (" + std::to_string(base.processes) + " processes)", runs);
  std::printf(
      "  idle_rss: median PSS client %.1f MiB, %s %.1f MiB; %s VmRSS %.1f MiB (%d processes); load average %s\n",
      median(c.pss), base.label.c_str(), median(base.pss), plain.label.c_str(), median(plain.rss), plain.processes,
      host::loadAverage().c_str());
  return 0;
#endif
}
