#pragma once
// Network changes on Windows: NotifyIpInterfaceChange and NotifyRouteChange2
// (iphlpapi). A burst of notifications is told once, about a second after
// its first, as "network-changed", then "offline" or "online" when the
// default route went or came. Sleep and resume come to the window itself
// (WM_POWERBROADCAST in the Win32 shell).
#include <chrono>
#include <memory>

#include "platform/system_events.h"

namespace velkor::platform {

std::unique_ptr<SystemEvents> makeIpChangeEvents(std::chrono::milliseconds coalesce = std::chrono::seconds(1));

}  // namespace velkor::platform
