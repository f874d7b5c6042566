#pragma once
// ICMP echo over unprivileged ICMP/ICMPv6 echo sockets (SOCK_DGRAM, allowed
// for the groups in net.ipv4.ping_group_range), or over raw sockets when
// those are refused and the process already holds CAP_NET_RAW. One call uses
// one socket per address family for all of its targets and tells the replies
// apart by sequence number, a per-call cookie in the payload and the source
// address, so a thousand targets cost one poll loop, not a thousand threads.
// When neither socket can be had, every probe fails and one line is logged.
#include <memory>

#include "platform/icmp.h"

namespace velkor::platform {

std::shared_ptr<IcmpProber> makeIcmpProber();

}  // namespace velkor::platform
