#pragma once
// ICMP echo probes: one request per target, all targets at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velkor::platform {

struct EchoOutcome {
  Error err;                        // set when the probe failed (no reply counts as failure)
  std::chrono::nanoseconds rtt{0};  // average round-trip time of the replies received
  bool ok() const { return err.ok(); }
};

class IcmpProber {
 public:
  virtual ~IcmpProber() = default;

  // Sends one echo request to each target, all at once. Targets are address
  // literals or host names; names are resolved before any request goes out,
  // and an empty text fails. The run of a target ends at its first reply or
  // `timeout` after its request left, whichever comes first. `onResult` is
  // called exactly once per target, on the calling thread, in the order the
  // results arrive; `index` is the target's position in `targets`.
  virtual void probeAll(const std::vector<std::string>& targets, std::chrono::milliseconds timeout,
                        const std::function<void(size_t index, const EchoOutcome&)>& onResult) = 0;
};

}  // namespace velkor::platform
