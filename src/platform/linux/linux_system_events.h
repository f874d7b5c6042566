#pragma once
// The system's events on Linux: logind's PrepareForSleep on the system bus
// (sleep and resume) and an rtnetlink socket on the route and address groups
// (network changes; offline while no default route is left). A burst of
// network messages is told once, about a second after its first.
#include <chrono>
#include <memory>
#include <string>

#include "platform/system_events.h"

namespace velkor::platform {

// busAddress: empty for the system bus; tests pass a private bus's address.
// The sockets belong to the network namespace of the thread that calls start().
std::unique_ptr<SystemEvents> makeLinuxSystemEvents(std::string busAddress = {},
                                                    std::chrono::milliseconds coalesce = std::chrono::seconds(1));

}  // namespace velkor::platform
