#pragma once
// Has the service manager start the core service when nothing answers on
// its port.
#include <chrono>
#include <string>

#include "common/error.h"
#include "platform/service_manager.h"

namespace velkor::core {

inline constexpr const char* kServiceName = "Velkor";
// Fixed pause after a start, with no polling of the state.
inline constexpr std::chrono::milliseconds kStartPause{2000};

// No error when the service runs or has been started. `manager` may be null
// (a platform without one): that is a failure to connect.
Error ensureServiceRunning(platform::ServiceManager* manager, const std::string& name,
                           std::chrono::milliseconds pause = kStartPause);

}  // namespace velkor::core
