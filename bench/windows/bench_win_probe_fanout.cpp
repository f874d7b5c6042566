// Windows: location probes through IcmpSendEcho2 fan out, so a call should
// cost about one probe however long the list. N=1000 loopback targets on
// 127.0.0.0/8 against N=1; the system answers every one of them at once (no
// delayed responder here, unlike the Linux figure), so the ratio shows what
// each further request costs on top of one round trip. A run is one
// GetLocationsWithPing followed by one FindFastestLocation.
// The program fails when an answer is wrong (an entry missing, a target
// without a time), never for a missed target; `--quick`: two runs each.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "common/log.h"
#include "platform/windows/icmp_echo_prober.h"
#include "util.h"

using namespace velkor;

namespace {

std::string address(int i) {
  return "127." + std::to_string(i / 62500 % 256) + "." + std::to_string(i / 250 % 250) + "." +
         std::to_string(i % 250 + 1);
}

struct Sample {
  std::vector<double> pair, ping, fastest;  // microseconds
  int64_t answered = 0;                     // entries with a time, over all runs
  bool complete = true;                     // every call gave one entry per location
  bool fastestFound = true;
};

Sample measure(App& app, int runs) {
  Sample s;
  for (int r = 0; r < runs; ++r) {
    double ping = 0, fastest = 0;
    s.pair.push_back(bench::timeRuns(1, [&] {
      ping = bench::timeRuns(1, [&] {
        auto res = app.GetLocationsWithPing();
        s.complete = s.complete && res.ok() && res.value.size() == app.appData.Locations.size();
        for (const auto& p : res.value) s.answered += p.RttMillis >= 0;
      })[0];
      fastest = bench::timeRuns(1, [&] { s.fastestFound = app.FindFastestLocation().ok() && s.fastestFound; })[0];
    })[0]);
    s.ping.push_back(ping);
    s.fastest.push_back(fastest);
  }
  return s;
}

std::unique_ptr<App> appWith(int n) {
  PlatformServices p;
  p.icmp = platform::makeIcmpEchoProber();
  auto app = std::make_unique<App>(Endpoints{}, p);
  for (int i = 0; i < n; ++i) {
    LocationInfo l;
    l.Name = "loc-" + std::to_string(i);
    l.IPAddress = address(i);
    app->appData.Locations.push_back(std::move(l));
  }
  return app;
}

// Where the time of a 1000-target call goes, with the system calls the
// prober makes, one step at a time over all targets: the address texts
// through getaddrinfo, an event each, the 1000 IcmpSendEcho2 issued, then
// the wait for the last reply. Returns the median of the four together: the
// floor of one GetLocationsWithPing over the same targets.
double breakdown(int runs) {
  constexpr int kTargets = 1000;
  std::vector<double> lookups, events, issue, wait, parallel, total;
  constexpr char kPayload[] = "velkor-echo-probe";
  std::vector<std::vector<unsigned char>> replies(kTargets, std::vector<unsigned char>(256));
  for (int r = 0; r < runs; ++r) {
    std::vector<in_addr> addrs(kTargets);
    lookups.push_back(bench::timeRuns(1, [&] {
      for (int i = 0; i < kTargets; ++i) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_RAW;
        addrinfo* res = nullptr;
        if (getaddrinfo(address(i).c_str(), nullptr, &hints, &res) != 0) std::abort();
        addrs[i] = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
      }
    })[0]);
    std::vector<HANDLE> ev(kTargets);
    events.push_back(bench::timeRuns(1, [&] {
      for (auto& e : ev) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    })[0]);
    HANDLE h = IcmpCreateFile();
    if (h == INVALID_HANDLE_VALUE) std::abort();
    issue.push_back(bench::timeRuns(1, [&] {
      for (int i = 0; i < kTargets; ++i) {
        IcmpSendEcho2(h, ev[i], nullptr, nullptr, addrs[i].s_addr, const_cast<char*>(kPayload), sizeof(kPayload) - 1,
                      nullptr, replies[i].data(), 256, 1000);
      }
    })[0]);
    wait.push_back(bench::timeRuns(1, [&] {
      for (HANDLE e : ev) WaitForSingleObject(e, 2000);
    })[0]);
    IcmpCloseHandle(h);
    // The same requests issued from four threads at once, each with its own
    // handle: does the system take them in parallel?
    for (HANDLE e : ev) ResetEvent(e);
    parallel.push_back(bench::timeRuns(1, [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          HANDLE own = IcmpCreateFile();
          for (int i = t; i < kTargets; i += 4) {
            IcmpSendEcho2(own, ev[i], nullptr, nullptr, addrs[i].s_addr, const_cast<char*>(kPayload),
                          sizeof(kPayload) - 1, nullptr, replies[i].data(), 256, 1000);
          }
          for (int i = t; i < kTargets; i += 4) WaitForSingleObject(ev[i], 2000);
          IcmpCloseHandle(own);
        });
      }
      for (auto& th : threads) th.join();
    })[0]);
    for (HANDLE e : ev) CloseHandle(e);
    total.push_back(lookups.back() + events.back() + issue.back() + wait.back());
  }
  std::printf(
      "  win_probe_fanout (information, N=1000 by hand): median getaddrinfo of the texts %.1f us, events %.1f us, "
      "issuing the IcmpSendEcho2 %.1f us, then waiting for the last reply %.1f us; issuing and waiting from four "
      "threads %.1f us\n",
      bench::median(lookups), bench::median(events), bench::median(issue), bench::median(wait),
      bench::median(parallel));
  return bench::median(total);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quickMode(argc, argv);
  log::setSink([](const std::string&) {});
  const std::string name = "win_probe_fanout";
  const std::vector<int> sizes = quick ? std::vector<int>{1, 1000} : std::vector<int>{1, 100, 1000};
  const int runs = quick ? 2 : 11;
  std::vector<std::unique_ptr<App>> apps;
  std::vector<Sample> samples(sizes.size());
  for (int n : sizes) {
    apps.push_back(appWith(n));
    if (!quick) measure(*apps.back(), 1);  // warm-up (a quick run only checks the answers)
  }
  // Round by round across the sizes, so that all see the same machine load.
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < sizes.size(); ++k) {
      Sample one = measure(*apps[k], 1);
      Sample& s = samples[k];
      s.pair.push_back(one.pair[0]);
      s.ping.push_back(one.ping[0]);
      s.fastest.push_back(one.fastest[0]);
      s.answered += one.answered;
      s.complete = s.complete && one.complete;
      s.fastestFound = s.fastestFound && one.fastestFound;
    }
  }
  bool right = true;
  for (size_t k = 0; k < sizes.size(); ++k) {
    const int n = sizes[k];
    const Sample& s = samples[k];
    std::printf(
        "  %s N=%d: median call pair %.1f us (GetLocationsWithPing %.1f us, FindFastestLocation %.1f us), "
        "%.1f answers per GetLocationsWithPing\n",
        name.c_str(), n, bench::median(s.pair), bench::median(s.ping), bench::median(s.fastest),
        static_cast<double>(s.answered) / runs);
    if (!s.complete || !s.fastestFound || s.answered != int64_t(n) * runs) {
      std::fprintf(stderr, "%s N=%d: wrong answers (%lld times over %d runs, entries %s, fastest %s)\n", name.c_str(),
                   n, static_cast<long long>(s.answered), runs, s.complete ? "complete" : "missing",
                   s.fastestFound ? "found" : "not found");
      right = false;
    }
  }
  bench::report(name, bench::median(samples.back().pair), bench::median(samples.front().pair), 1.2, "us", "N=1000",
                "N=1", runs);
  if (!quick) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) == 0) {
      const double floor = breakdown(5);
      const double call = bench::median(samples.back().ping);
      std::printf(
          "  %s (information): GetLocationsWithPing N=1000 %.1f us against the same requests by hand %.1f us: %.3f\n",
          name.c_str(), call, floor, floor > 0 ? call / floor : 0);
      WSACleanup();
    }
  }
  return right ? 0 : 1;
}
