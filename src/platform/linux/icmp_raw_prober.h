#pragma once
// ICMP echo over raw ICMP and ICMPv6 sockets (needs CAP_NET_RAW). One call
// uses one socket per address family for all of its targets and tells the
// replies apart by identifier, sequence number and a per-call cookie in the
// payload, so a thousand targets cost one poll loop, not a thousand threads.
#include <memory>

#include "platform/icmp.h"

namespace velkor::platform {

std::shared_ptr<IcmpProber> makeRawIcmpProber();

}  // namespace velkor::platform
