// velkor-provider-sim: the provider's services on 127.0.0.1 for development,
// tests and benchmarks. Prints one line with its addresses, then serves until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simulator.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: velkor-provider-sim [--config FILE] [--user NAME:PASSWORD]... [--device-limit N]\n"
               "       [--latest-version V] [--start-delay-ms N] [--account-port P] [--core-port P]\n"
               "       [--ip-port P] [--secrets-dir DIR] [--locations N]\n");
}

bool toInt(const char* s, int& out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > 1000000000) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using velkor::sim::SimConfig;
  SimConfig cfg;
  std::string demoUser = "demo:demo";
  bool usersGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&]() {
      if (!v) {
        usage();
        std::exit(2);
      }
      ++i;
      return v;
    };
    bool ok = true;
    if (a == "--config") {
      if (auto e = velkor::sim::loadConfigFile(need(), cfg)) {
        std::fprintf(stderr, "velkor-provider-sim: %s\n", e.message().c_str());
        return 2;
      }
      usersGiven = usersGiven || !cfg.users.empty();
    } else if (a == "--user") {
      const std::string u = need();
      const auto colon = u.find(':');
      ok = colon != std::string::npos && colon > 0;
      if (ok) cfg.users.push_back({u.substr(0, colon), u.substr(colon + 1), u.substr(0, colon) + "@sim.invalid"});
      usersGiven = true;
    } else if (a == "--device-limit") {
      ok = toInt(need(), cfg.deviceLimit);
    } else if (a == "--latest-version") {
      cfg.latestAppVersion = need();
    } else if (a == "--start-delay-ms") {
      ok = toInt(need(), cfg.startDelayMs);
    } else if (a == "--account-port") {
      ok = toInt(need(), cfg.accountPort);
    } else if (a == "--core-port") {
      ok = toInt(need(), cfg.corePort);
    } else if (a == "--ip-port") {
      ok = toInt(need(), cfg.ipPort);
    } else if (a == "--secrets-dir") {
      cfg.secretsDir = need();
    } else if (a == "--locations") {
      int n = 0;
      // Loopback has room for far more, but a list past this helps no test.
      ok = toInt(need(), n) && n >= 1 && n <= 60000;
      if (ok) cfg.locations = velkor::sim::manyLocations(n);
    } else {
      ok = false;
    }
    if (!ok) {
      usage();
      return 2;
    }
  }
  // The control token may be chosen by whoever starts the simulator.
  if (const char* t = std::getenv("VELKOR_SIM_TOKEN"); t && *t) cfg.controlToken = t;
  if (!usersGiven) {
    // The demo account of the simulator (never of a real service).
    const auto colon = demoUser.find(':');
    cfg.users.push_back({demoUser.substr(0, colon), demoUser.substr(colon + 1), "demo@sim.invalid"});
  }

  // Signals are taken by sigwait below, not by any serving thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  velkor::sim::Simulator sim(cfg);
  if (auto e = sim.start()) {
    std::fprintf(stderr, "velkor-provider-sim: %s\n", e.message().c_str());
    return 1;
  }
  std::printf("%s\n", sim.announceLine().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sim.stop();
  return 0;
}
