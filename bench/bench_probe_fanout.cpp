// Location probes fan out: a call costs about the same for 1000 locations as
// for one, whether every target answers or none does.
//   BENCH probe_fanout_reply   every location answers (addresses across 127.0.0.0/8)
//   BENCH probe_fanout_silent  no location answers (loopback of a namespace that ignores echo)
// Each run is one GetLocationsWithPing followed by one FindFastestLocation.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "util.h"
#include "common/log.h"
#include "platform/linux/icmp_raw_prober.h"
#include "probes/ping_netns.h"

using namespace velkor;

namespace {

std::vector<LocationInfo> locations(int n) {
  std::vector<LocationInfo> out;
  for (int i = 0; i < n; ++i) {
    LocationInfo l;
    l.Name = "loc-" + std::to_string(i);
    l.IPAddress = "127." + std::to_string(i / 62500 % 256) + "." + std::to_string(i / 250 % 250) + "." +
                  std::to_string(i % 250 + 1);
    out.push_back(std::move(l));
  }
  return out;
}

struct Sample {
  std::vector<double> pair;  // whole run, microseconds
  std::vector<double> ping;
  std::vector<double> fastest;
  int64_t answered = 0;  // entries with a time, over all runs
};

Sample measure(App& app, int runs) {
  Sample s;
  for (int r = 0; r < runs; ++r) {
    double ping = 0, fastest = 0;
    s.pair.push_back(bench::timeRuns(1, [&] {
      ping = bench::timeRuns(1, [&] {
        auto res = app.GetLocationsWithPing();
        for (const auto& p : res.value) s.answered += p.RttMillis >= 0;
      })[0];
      fastest = bench::timeRuns(1, [&] { (void)app.FindFastestLocation(); })[0];
    })[0]);
    s.ping.push_back(ping);
    s.fastest.push_back(fastest);
  }
  return s;
}

bool runCase(const std::string& name, int runs, const std::function<void(const std::function<void()>&)>& where) {
  const int sizes[] = {1, 100, 1000};
  std::map<int, Sample> samples;
  for (int n : sizes) {
    PlatformServices p;
    p.icmp = platform::makeRawIcmpProber();
    App app(Endpoints{}, p);
    app.appData.Locations = locations(n);
    where([&] {
      measure(app, 1);  // warm-up
      samples[n] = measure(app, runs);
    });
    const Sample& s = samples[n];
    std::printf("  %s N=%d: median call pair %.1f us (GetLocationsWithPing %.1f us, FindFastestLocation %.1f us), "
                "%.1f answers per GetLocationsWithPing\n",
                name.c_str(), n, bench::median(s.pair), bench::median(s.ping), bench::median(s.fastest),
                static_cast<double>(s.answered) / runs);
  }
  return bench::report(name, bench::median(samples[1000].pair), bench::median(samples[1].pair), 1.2, "us",
                       "N=1000", "N=1", runs);
}

}  // namespace

int main() {
  bool ok = runCase("probe_fanout_reply", 21, [](const std::function<void()>& f) { f(); });
  std::string reason;
  ok = runCase("probe_fanout_silent", 5,
               [&](const std::function<void()>& f) { reason = test::runInSilentNamespace({}, f); }) &&
       ok;
  if (!reason.empty()) std::printf("  probe_fanout_silent: not measured: %s\n", reason.c_str());
  std::printf("  peak RSS %ld KiB\n", bench::peakRssKiB());
  return ok ? 0 : 1;
}
