#pragma once
// ICMP echo through the system's ICMP facility (IcmpSendEcho2 for IPv4,
// Icmp6SendEcho2 for IPv6). Every request of a call goes out at once, each
// with an event of its own; a thread per 64 requests waits on the events and the
// calling thread takes the results as they complete.
#include <memory>

#include "platform/icmp.h"

namespace velkor::platform {

std::shared_ptr<IcmpProber> makeIcmpEchoProber();

}  // namespace velkor::platform
