// App's location probes. dataLock is held shared for the whole call, so
// writers of AppData wait until the probes have returned.
#include <shared_mutex>

#include "app/app.h"
#include "platform/icmp.h"
#include "probes/ping_fanout.h"

namespace velkor {

Result<std::vector<LocationWithPing>> App::GetLocationsWithPing() {
  std::shared_lock lock(dataLock);
  return probes::pingLocations(platform_.icmp.get(), appData.Locations);
}

Result<std::string> App::FindFastestLocation() {
  std::shared_lock lock(dataLock);
  return probes::fastestLocation(platform_.icmp.get(), appData.Locations);
}

}  // namespace velkor
