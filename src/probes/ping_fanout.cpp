#include "probes/ping_fanout.h"

#include "common/log.h"

namespace velkor::probes {
namespace {

// Runs one probe per location and hands each outcome over as it arrives.
void probeEach(platform::IcmpProber* prober, const std::vector<LocationInfo>& locations,
               const std::function<void(size_t, const platform::EchoOutcome&)>& onResult) {
  if (!prober) {
    platform::EchoOutcome none;
    none.err = Error::New("no ICMP facility");
    for (size_t i = 0; i < locations.size(); ++i) onResult(i, none);
    return;
  }
  std::vector<std::string> targets;
  targets.reserve(locations.size());
  for (const auto& l : locations) targets.push_back(l.IPAddress);
  prober->probeAll(targets, kProbeTimeout, onResult);
}

}  // namespace

Result<std::vector<LocationWithPing>> pingLocations(platform::IcmpProber* prober,
                                                    const std::vector<LocationInfo>& locations) {
  Result<std::vector<LocationWithPing>> out;
  if (locations.empty()) {
    out.err = Error::New("location list is empty");
    return out;
  }
  out.value.reserve(locations.size());
  probeEach(prober, locations, [&](size_t i, const platform::EchoOutcome& o) {
    LocationWithPing p;
    p.Name = locations[i].Name;
    p.RttMillis = o.ok() ? static_cast<int64_t>(o.rtt.count() / 1000000) : -1;
    out.value.push_back(std::move(p));
  });
  return out;
}

std::string chooseFastest(const std::vector<PingArrival>& arrivals) {
  std::chrono::nanoseconds best = std::chrono::hours(1);
  std::string bestName = kFastestServer;
  for (const auto& a : arrivals) {
    if (a.rtt < best) {
      best = a.rtt;
      bestName = a.name;
    }
  }
  return bestName;
}

Result<std::string> fastestLocation(platform::IcmpProber* prober, const std::vector<LocationInfo>& locations) {
  Result<std::string> out;
  if (locations.empty()) {
    out.value = kFastestServer;
    out.err = Error::New("location list is empty, cannot determine fastest");
    return out;
  }
  std::vector<PingArrival> arrivals;
  probeEach(prober, locations, [&](size_t i, const platform::EchoOutcome& o) {
    if (o.ok()) arrivals.push_back({locations[i].Name, o.rtt});
  });
  out.value = chooseFastest(arrivals);
  // The test is on the text: a location that is itself called so counts as none.
  if (out.value == kFastestServer) {
    log::linef("Warning: No successful pings, falling back to first location: %s", locations.front().Name.c_str());
    out.value = locations.front().Name;
  }
  return out;
}

}  // namespace velkor::probes
