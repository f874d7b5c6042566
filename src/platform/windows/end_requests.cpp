#include "platform/end_requests.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velkor::platform {
namespace {

// The system calls the console handler with no context of ours, on a thread
// it starts for each event: the request is handed to the watcher through
// this one process-wide record.
struct Requests {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
};

Requests& requests() {
  static Requests r;
  return r;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  Requests& r = requests();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.requested = true;
  }
  r.cv.notify_all();
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
  // Close, logoff and shutdown end the process as soon as the handler
  // returns: hold on so the session can end in order (the system still ends
  // the process after its own grace period).
  Sleep(INFINITE);
  return TRUE;
}

class ConsoleWatcher : public EndRequestWatcher {
 public:
  explicit ConsoleWatcher(std::function<void()> onEnd) {
    thread_ = std::thread([this, onEnd = std::move(onEnd)] {
      Requests& r = requests();
      {
        std::unique_lock<std::mutex> lock(r.mu);
        r.cv.wait(lock, [&] { return r.requested || stopping_; });
        if (stopping_) return;
      }
      onEnd();
    });
  }
  ~ConsoleWatcher() override {
    Requests& r = requests();
    {
      std::lock_guard<std::mutex> lock(r.mu);
      stopping_ = true;
    }
    r.cv.notify_all();
    thread_.join();
  }

 private:
  bool stopping_ = false;  // guarded by the record's mutex
  std::thread thread_;
};

}  // namespace

void holdEndRequests() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

std::unique_ptr<EndRequestWatcher> watchEndRequests(std::function<void()> onEnd) {
  return std::make_unique<ConsoleWatcher>(std::move(onEnd));
}

}  // namespace velkor::platform
