#pragma once
// A place where ICMP echo behaves as a test asks, for the probe tests and the
// benchmark: a fresh network namespace with loopback up, echo answered or
// ignored per family, echo sockets allowed or refused, and CAP_NET_RAW kept or
// dropped.
#include <functional>
#include <string>

namespace velkor::test {

// net.ipv4.ping_group_range values: every group may open echo sockets, or none.
inline constexpr const char* kEchoSocketsForAll = "0 2147483647";
inline constexpr const char* kEchoSocketsForNone = "1 0";

struct ProbeNamespace {
  bool ignoreV4 = false;  // the kernel answers no IPv4 echo request
  bool ignoreV6 = false;
  const char* pingGroupRange = kEchoSocketsForAll;
  bool keepRawCapability = true;  // false: the body runs without CAP_NET_RAW
};

// Runs `body` on a thread of its own inside a new network namespace (it
// disappears with the thread) set up as asked. Returns the reason when the
// machine cannot do it, else "".
std::string runInNamespace(const ProbeNamespace& opts, const std::function<void()>& body);

}  // namespace velkor::test
