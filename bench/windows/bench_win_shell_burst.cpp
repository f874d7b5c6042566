// Windows: a burst of bound calls through the Win32 shell (a stand-in view,
// no WebView2), each a GetCoreStatus that asks a loopback core over WinHTTP.
// 200 calls posted at once against the same 200 posted one after the other,
// in alternate rounds; the threads the process starts during a burst are
// counted by a TLS callback (every new thread of the process passes through
// it, ours and the system's). Fails when it cannot run or a call is not
// answered right, never for a missed target; `--quick`: one round.
#include <winsock2.h>

// The core is never what the calls wait for: threads enough for every
// connection, and no Nagle delay between the headers and the body it writes.
#define CPPHTTPLIB_THREAD_POOL_COUNT 256
#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/bridge.h"
#include "common/json.h"
#include "common/log.h"
#include "desktop/win32/shell/stand_in_view.h"
#include "desktop/win32/win_shell.h"
#include "platform/windows/registry_secrets_store.h"
#include "support/win_test_support.h"
#include "util.h"

using namespace velkor;

namespace {

std::atomic<long> threadsStarted{0};

void NTAPI onThread(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH) threadsStarted.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Called by the loader for every thread the process starts, ours or a library's.
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK velkorBenchOnThread = onThread;

namespace {

// The core service on loopback: answers at once.
class Core {
 public:
  Core() {
    server_.Get("/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"isRunning":false})", "application/json");
    });
    server_.Post("/stop", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) Sleep(1);
  }
  ~Core() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Round {
  double ms = 0;
  long started = 0;  // threads the process started
  bool right = true;
  std::string wrong;  // what was wrong first
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quickMode(argc, argv);
  log::setSink([](const std::string&) {});
  constexpr int kCalls = 200;

  test::TestRegistryKey key;
  key.set("AppSecret", REG_BINARY, std::string(32, '\x5a'));
  key.setString("ServiceToken", "bench-core-token");
  auto store = platform::makeRegistrySecretsStore(key.name());
  if (!store.ok()) {
    std::fprintf(stderr, "bench_win_shell_burst: %s\n", store.err.message().c_str());
    return 1;
  }
  const long beforeCore = threadsStarted.load();
  Core core;
  // Its threads start in the background: all of them before anything is counted.
  for (int i = 0; i < 1000 && threadsStarted.load() - beforeCore < CPPHTTPLIB_THREAD_POOL_COUNT; ++i) Sleep(10);
  Endpoints endpoints;
  endpoints.accountBaseUrl = "http://127.0.0.1:9/api";
  endpoints.ipUrls = {"http://127.0.0.1:9/", "http://127.0.0.1:9/", "http://127.0.0.1:9/"};
  endpoints.coreUrl = core.url();
  PlatformServices services;
  services.secrets = store.value;
  App app(endpoints, services);
  bridge::Bridge bridge(app);
  desktop::win32::WinShell shell(bridge);
  app.platform().shell = &shell;
  auto view = std::make_shared<test::StandInView::State>();

  desktop::win32::ShellSettings settings;
  settings.userDataFolder = L"C:\\profile\\velkor-vpn.exe";
  settings.makeView = [view] { return std::make_unique<test::StandInView>(view); };
  settings.onStartup = [&] { (void)app.Startup(Context::background()); };
  settings.onShutdown = [&] { app.Shutdown(Context::background()); };
  Error runError;
  std::thread runner([&] { runError = shell.run(settings); });
  for (int i = 0; i < 1000 && !shell.window(); ++i) Sleep(10);
  if (!shell.window()) {
    shell.quit();
    runner.join();
    std::fprintf(stderr, "bench_win_shell_burst: no window: %s\n", runError.message().c_str());
    return 1;
  }
  app.waitUntilStarted();

  int64_t nextId = 1;
  size_t answered = 0;
  // Posts `n` calls, all at once or each after the answer to the one before,
  // and checks that every one of them was answered right.
  auto calls = [&](int n, bool atOnce) {
    Round r;
    const int64_t first = nextId;
    const long startedBefore = threadsStarted.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string msg = R"({"kind":"call","op":"GetCoreStatus","args":[],"id":)" + std::to_string(nextId++) + "}";
      test::StandInView::fromPage(*view, msg);
      if (!atOnce) test::StandInView::waitPosted(*view, ++answered, std::chrono::seconds(30));
    }
    if (atOnce) answered += size_t(n);
    const auto posted = test::StandInView::waitPosted(*view, answered, std::chrono::seconds(60));
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.started = threadsStarted.load() - startedBefore;
    std::set<int64_t> ids;
    for (size_t i = answered - std::min<size_t>(answered, size_t(n)); i < posted.size(); ++i) {
      auto m = json::parse(posted[i]);
      if (!m.ok() || m.value.value("kind", "") != "answer" || !m.value["envelope"].value("ok", false)) {
        if (r.right) r.wrong = "the answer " + posted[i];
        r.right = false;
        continue;
      }
      ids.insert(m.value["id"].get<int64_t>());
    }
    if (r.right && (posted.size() != answered || ids.size() != size_t(n) || *ids.begin() != first ||
                    *ids.rbegin() != first + n - 1)) {
      r.right = false;
      r.wrong = std::to_string(posted.size()) + " answers of " + std::to_string(answered) + " calls";
    }
    return r;
  };

  (void)calls(20, true);  // warm: the first connections, the first threads
  const int rounds = quick ? 1 : 5;
  std::vector<double> burstMs, oneByOneMs, started, oneByOneStarted;
  std::string wrong;
  for (int i = 0; i < rounds; ++i) {
    Round burst = calls(kCalls, true);
    Round oneByOne = calls(kCalls, false);
    if (wrong.empty())
      wrong = !burst.right      ? "at once: " + burst.wrong
              : !oneByOne.right ? "one after the other: " + oneByOne.wrong
                                : "";
    burstMs.push_back(burst.ms);
    oneByOneMs.push_back(oneByOne.ms);
    started.push_back(double(burst.started));
    oneByOneStarted.push_back(double(oneByOne.started));
  }
  shell.quit();
  runner.join();
  if (runError) {
    std::fprintf(stderr, "bench_win_shell_burst: the shell's run ended with: %s\n", runError.message().c_str());
    return 1;
  }
  if (!wrong.empty()) {
    std::fprintf(stderr, "bench_win_shell_burst: a call was not answered, or answered wrong: %s\n", wrong.c_str());
    return 1;
  }
  bench::report("win_shell_burst", bench::median(burstMs), bench::median(oneByOneMs), 1.0, "ms",
                std::to_string(kCalls) + " GetCoreStatus calls at once",
                "the same " + std::to_string(kCalls) + " one after the other", rounds);
  std::printf(
      "BENCH win_shell_burst_threads started=%.0f\n"
      "  win_shell_burst_threads: threads the process started during a burst of %d calls, median %.0f, max %.0f "
      "over %d runs; during the same calls one after the other, median %.0f\n",
      bench::median(started), kCalls, bench::median(started), *std::max_element(started.begin(), started.end()), rounds,
      bench::median(oneByOneStarted));
  std::fflush(stdout);
  return 0;
}
