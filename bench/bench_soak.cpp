// Long run of the devhost against the provider simulator: 500 connect and
// disconnect cycles, then 200 sign-in and sign-out cycles, each as the page
// runs them. The devhost's resident memory, open descriptors and threads are
// read before and after each series (after a warm-up) and printed as
//   BENCH soak_<series> rss_start=<KiB> rss_end=<KiB> fds_start=.. fds_end=.. threads_start=.. threads_end=..
// The program fails when any of them grows beyond noise, or a cycle fails.
// `--quick` runs a few cycles of each series and fails only for a failed
// cycle: so few cycles say nothing about growth.
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "desktop/child_process.h"
#include "simulator.h"
#include "util.h"

using namespace velkor;
using namespace std::chrono_literals;

namespace {

// The simulator in this process logs every request on stderr; our own
// messages go to the original stderr.
FILE* errors = stderr;

struct Usage {
  long rssKiB = 0;
  int fds = 0;
  int threads = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> u.rssKiB;
    if (key == "Threads:") status >> u.threads;
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++u.fds;
    }
    ::closedir(d);
  }
  return u;
}

class Devhost {
 public:
  Devhost(const std::string& root, const sim::Simulator& simulator) {
    const auto ips = simulator.ipUrls();
    child_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{VELKOR_DEVHOST_PATH},
        std::map<std::string, std::string>{{"VELKOR_ACCOUNT_URL", simulator.accountUrl()},
                                           {"VELKOR_CORE_URL", simulator.coreUrl()},
                                           {"VELKOR_SITE_URL", simulator.coreUrl()},
                                           {"VELKOR_IP_URLS", ips[0] + "," + ips[1] + "," + ips[2]},
                                           {"VELKOR_SECRETS_DIR", root + "/secrets"},
                                           {"ProgramData", root + "/programdata"},
                                           {"AppData", root + "/appdata"},
                                           {"XDG_RUNTIME_DIR", root},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root + "/no-bus"}},
        root + "/devhost.log");
    auto line = child_->readLine(20s);
    const std::string prefix = "VELKOR_DEVHOST http://127.0.0.1:";
    if (!line || line->rfind(prefix, 0) != 0) return;
    port_ = std::stoi(line->substr(prefix.size()));
    token_ = line->substr(line->find("token=") + 6);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_keep_alive(true);
    client_->set_read_timeout(30, 0);
  }
  bool ok() const { return client_ != nullptr; }
  pid_t pid() const { return child_->pid(); }

  // A bound call as the page makes it; the result, or nullopt when rejected.
  std::optional<json::Json> call(const std::string& op, const json::Json& args = json::Json::array()) {
    auto res = client_->Post(("/bridge/call/" + op).c_str(), {{"X-Devhost-Token", token_}}, json::dump(args),
                             "application/json");
    if (!res || res->status != 200) return std::nullopt;
    auto body = json::parse(res->body);
    if (!body.ok() || body.value.value("ok", false) != true) return std::nullopt;
    return body.value["result"];
  }
  bool emit(const std::string& name, const json::Json& data) {
    auto res = client_->Post(("/bridge/emit/" + name).c_str(), {{"X-Devhost-Token", token_}}, json::dump(data),
                             "application/json");
    return res && res->status == 200;
  }
  void quit() {
    client_->Post("/devhost/quit", {{"X-Devhost-Token", token_}}, "", "application/json");
    child_->wait(20s);
  }

 private:
  std::unique_ptr<test::ChildProcess> child_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
  std::string token_;
};

// One connect and disconnect as the page runs it: save the settings, start
// the core, poll until it runs, tell the tray, look up the IP; then stop, tell
// the tray and look again.
bool connectCycle(Devhost& host) {
  if (!host.call("SaveAppData", json::Json::array({R"({"protocol":"vless-xtls","selectedLocationName":"Helsinki"})"})))
    return false;
  if (!host.call("StartCore")) return false;
  bool running = false;
  for (int i = 0; i < 200 && !running; ++i) {
    auto st = host.call("GetCoreStatus");
    if (!st || !st->is_string()) return false;
    running = json::parse(st->get<std::string>()).value.value("isRunning", false);
    if (!running) std::this_thread::sleep_for(1ms);
  }
  return running && host.emit("app:status", json::Json::array({"connected"})) && host.call("GetMyIP") &&
         host.call("StopCore") && host.emit("app:status", json::Json::array({"disconnected"})) && host.call("GetMyIP");
}

// Sign in, the start-up check the page runs after it, then sign out (whose
// remote logout runs in the background).
bool signInCycle(Devhost& host) {
  auto in = host.call("Login", json::Json::array({"soak", "soak-password"}));
  if (!in || !in->value("success", false)) return false;
  auto check = host.call("StartupCheck");
  if (!check || !check->value("isLoggedIn", false)) return false;
  return host.call("LogoutAndForget").has_value();
}

bool series(Devhost& host, const char* name, int cycles, bool judgeGrowth, const std::function<bool(Devhost&)>& cycle) {
  for (int i = 0; i < (judgeGrowth ? 20 : 1); ++i) {  // warm-up: pools, caches and arenas reach their size
    if (!cycle(host)) {
      std::fprintf(errors, "soak_%s: warm-up cycle %d failed\n", name, i);
      return false;
    }
  }
  std::this_thread::sleep_for(500ms);
  const Usage start = usageOf(host.pid());
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i) {
    if (!cycle(host)) {
      std::fprintf(errors, "soak_%s: cycle %d failed\n", name, i);
      return false;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(500ms);  // background work of the last cycle ends
  const Usage end = usageOf(host.pid());
  std::printf("BENCH soak_%s rss_start=%ld rss_end=%ld fds_start=%d fds_end=%d threads_start=%d threads_end=%d\n", name,
              start.rssKiB, end.rssKiB, start.fds, end.fds, start.threads, end.threads);
  std::printf("soak_%s: %d cycles in %.1f s; rss in KiB\n", name, cycles, seconds);
  std::fflush(stdout);
  // Noise: the allocator's arenas move by a few MiB, idle call threads (up to
  // four) come and go, and a kept-alive connection may be open or not.
  if (!judgeGrowth) return true;
  const long rssSlack = std::max(4096L, start.rssKiB / 10);
  bool ok = true;
  if (end.rssKiB > start.rssKiB + rssSlack) {
    std::fprintf(errors, "soak_%s: resident memory grew by %ld KiB\n", name, end.rssKiB - start.rssKiB);
    ok = false;
  }
  if (end.fds > start.fds + 2) {
    std::fprintf(errors, "soak_%s: %d more open descriptors\n", name, end.fds - start.fds);
    ok = false;
  }
  if (end.threads > start.threads + 4) {
    std::fprintf(errors, "soak_%s: %d more threads\n", name, end.threads - start.threads);
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int connectCycles = 500, signInCycles = 200;
  const bool quick = bench::quickMode(argc, argv);
  if (quick) {
    connectCycles = 3;
    signInCycles = 3;
  } else if (argc == 3) {  // shorter runs while developing
    connectCycles = std::atoi(argv[1]);
    signInCycles = std::atoi(argv[2]);
  }
  char tmpl[] = "/tmp/velkor-soak-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  ::mkdir((root + "/secrets").c_str(), 0700);
  std::ofstream(root + "/secrets/AppSecret.bin", std::ios::binary) << std::string(32, '\x3c');
  std::ofstream(root + "/secrets/ServiceToken.sz", std::ios::binary) << "soak-service-token";
  ::setenv("ProgramData", (root + "/programdata").c_str(), 1);  // the simulated core reads the settings there
  if (int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3); fd >= 0) {
    if (FILE* f = ::fdopen(fd, "w")) {
      errors = f;
      if (!std::freopen("/dev/null", "w", stderr)) errors = stderr;
    }
  }

  sim::SimConfig cfg;
  cfg.users.push_back({"soak", "soak-password", "soak@sim.invalid"});
  cfg.deviceLimit = 1000;
  cfg.startDelayMs = 0;
  cfg.secretsDir = root + "/secrets";
  sim::Simulator simulator(cfg);
  if (auto e = simulator.start()) {
    std::fprintf(errors, "bench_soak: %s\n", e.message().c_str());
    return 1;
  }
  int status = 0;
  {
    Devhost host(root, simulator);
    if (!host.ok()) {
      std::fprintf(errors, "bench_soak: the devhost did not start (see %s/devhost.log)\n", root.c_str());
      return 1;
    }
    if (!host.call("StartupCheck")) status = 1;
    if (!series(host, "connect", connectCycles, !quick, connectCycle)) status = 1;
    if (!series(host, "signin", signInCycles, !quick, signInCycle)) status = 1;
    host.quit();
  }
  simulator.stop();
  if (status == 0) std::filesystem::remove_all(root);
  return status;
}
