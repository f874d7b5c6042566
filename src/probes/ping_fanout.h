#pragma once
// Latency of every location at once: one ICMP echo per location, a run of
// at most one second each, results taken in the order they arrive.
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/icmp.h"
#include "probes/records.h"
#include "storage/app_data.h"

namespace velkor::probes {

inline constexpr std::chrono::milliseconds kProbeTimeout{1000};
// The selection that stands for the lowest-ping location.
inline constexpr const char* kFastestServer = "Fastest server";

// One entry per location in order of arrival; -1 for a failed probe.
// `prober` may be null: every probe then fails.
Result<std::vector<LocationWithPing>> pingLocations(platform::IcmpProber* prober,
                                                    const std::vector<LocationInfo>& locations);

struct PingArrival {
  std::string name;
  std::chrono::nanoseconds rtt;
};

// The lowest time wins only when strictly lower than the best so far, so
// between equal times the earlier arrival stays. kFastestServer when
// `arrivals` is empty.
std::string chooseFastest(const std::vector<PingArrival>& arrivals);

// The name of the fastest location; the first location when no probe
// succeeded (logged as a warning).
Result<std::string> fastestLocation(platform::IcmpProber* prober, const std::vector<LocationInfo>& locations);

}  // namespace velkor::probes
