#pragma once
// The service manager over systemd's D-Bus interface (system bus; the bus
// address comes from DBUS_SYSTEM_BUS_ADDRESS when it is set).
//
// A service name maps to one unit (unitForService); a name without an entry
// is taken as a unit name as it is. Unit states map onto the seven service
// states:
//   ActiveState inactive, failed          -> Stopped (1)
//   ActiveState activating                -> StartPending (2)
//   ActiveState deactivating, maintenance -> StopPending (3)
//   ActiveState active, reloading, refreshing -> Running (4), unless frozen:
//     FreezerState thawing  -> ContinuePending (5)
//     FreezerState freezing -> PausePending (6)
//     FreezerState frozen   -> Paused (7)
// A reloading unit is running: its process is up and keeps its socket.
// Starting is Manager.StartUnit(unit, "replace").
#include <map>
#include <memory>
#include <string>

#include "platform/service_manager.h"

namespace velkor::platform {

Result<ServiceState> serviceStateFromUnit(const std::string& activeState, const std::string& freezerState);

// The product's manager: the core service "Velkor" is the build-time unit.
std::shared_ptr<ServiceManager> makeSystemdServiceManager();
std::shared_ptr<ServiceManager> makeSystemdServiceManager(std::map<std::string, std::string> unitForService);

}  // namespace velkor::platform
