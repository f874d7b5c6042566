#include "platform/end_requests.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace velkor::platform {
namespace {

// SIGUSR1 only wakes the watcher when it is destroyed.
sigset_t watchedSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&s, sig);
  return s;
}

class SignalWatcher : public EndRequestWatcher {
 public:
  explicit SignalWatcher(std::function<void()> onEnd) {
    thread_ = std::thread([this, onEnd = std::move(onEnd)] {
      const sigset_t s = watchedSignals();
      int sig = 0;
      while (sigwait(&s, &sig) == 0) {
        if (stopping_.load()) return;
        if (sig != SIGUSR1) break;  // a stray SIGUSR1 from outside is ignored
      }
      onEnd();
      done_ = true;
    });
  }
  ~SignalWatcher() override {
    stopping_ = true;
    // Not joined yet, so the thread's id stays valid even when it just ended.
    if (!done_.load()) pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

void holdEndRequests() {
  // Blocked here, inherited by every thread started later: a pending signal
  // waits for sigwait instead of killing the process.
  const sigset_t s = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

std::unique_ptr<EndRequestWatcher> watchEndRequests(std::function<void()> onEnd) {
  return std::make_unique<SignalWatcher>(std::move(onEnd));
}

}  // namespace velkor::platform
