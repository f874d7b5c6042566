#pragma once
// Requests from outside to end the process, for hosts without a window that
// receives them: SIGTERM, SIGINT and SIGHUP on Linux; the console's control
// events (Ctrl+C, Ctrl+Break, close, logoff, shutdown) on Windows.
#include <functional>
#include <memory>

namespace velkor::platform {

// Call on the first line of main, before any other thread starts: a request
// that arrives before a watcher exists is kept for it instead of ending the
// process at once.
void holdEndRequests();

class EndRequestWatcher {
 public:
  virtual ~EndRequestWatcher() = default;  // stops watching; `onEnd` no longer runs afterwards
};

// Calls `onEnd` once, on a thread of the watcher's own, at the first request
// (at once for one held since holdEndRequests). One watcher per process.
std::unique_ptr<EndRequestWatcher> watchEndRequests(std::function<void()> onEnd);

}  // namespace velkor::platform
