#pragma once
// Places where ICMP echo behaves differently, for the probe tests and the
// benchmark: a fresh network namespace whose loopback ignores echo requests,
// and a thread without CAP_NET_RAW.
#include <functional>
#include <string>

namespace velkor::test {

struct SilentNamespace {
  bool ignoreV4 = true;
  bool ignoreV6 = true;
};

// Runs `body` on a thread of its own inside a new network namespace (it
// disappears with the thread) with loopback up and echo requests ignored as
// asked. Returns the reason when the machine cannot do it, else "".
std::string runInSilentNamespace(const SilentNamespace& opts, const std::function<void()>& body);

// Runs `body` on a thread of its own without CAP_NET_RAW. Returns the reason
// when that cannot be arranged, else "".
std::string runWithoutRawSockets(const std::function<void()>& body);

}  // namespace velkor::test
