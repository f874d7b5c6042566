#include "platform/windows/ip_change_events.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <netioapi.h>
#include <iphlpapi.h>
// clang-format on

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/windows/win_error.h"

namespace velkor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A default route (prefix length 0), IPv4 or IPv6; nothing when the table
// could not be read.
std::optional<bool> hasDefaultRoute() {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR) return std::nullopt;
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) found = table->Table[i].DestinationPrefix.PrefixLength == 0;
  FreeMibTable(table);
  return found;
}

class IpChangeEvents final : public SystemEvents {
 public:
  explicit IpChangeEvents(std::chrono::milliseconds coalesce) : coalesce_(coalesce) {}
  ~IpChangeEvents() override { stop(); }

  Error start(SystemEventSink sink) override {
    std::lock_guard<std::mutex> guard(runMu_);
    if (thread_.joinable()) return Error::New("system events: already watching");
    sink_ = std::move(sink);
    stopping_ = false;
    due_.reset();
    // The callbacks run on threads of the system's; they only mark the time.
    DWORD r = NotifyIpInterfaceChange(AF_UNSPEC, &IpChangeEvents::onChange, this, FALSE, &interfaces_);
    if (r == NO_ERROR) r = NotifyRouteChange2(AF_UNSPEC, &IpChangeEvents::onRoute, this, FALSE, &routes_);
    if (r != NO_ERROR) {
      cancel();
      return win::fromCode(r, "system events: network notifications");
    }
    online_ = hasDefaultRoute().value_or(true);
    if (!online_) sink_(SystemEvent::Offline);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void stop() override {
    std::lock_guard<std::mutex> guard(runMu_);
    if (!thread_.joinable()) return;
    // Returns once no callback runs any more.
    cancel();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  static void WINAPI onChange(PVOID ctx, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type) {
    if (type != MibInitialNotification) static_cast<IpChangeEvents*>(ctx)->mark();
  }
  static void WINAPI onRoute(PVOID ctx, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE type) {
    if (type != MibInitialNotification) static_cast<IpChangeEvents*>(ctx)->mark();
  }

  void mark() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!due_) due_ = Clock::now() + coalesce_;
    }
    cv_.notify_all();
  }

  void cancel() {
    if (interfaces_) CancelMibChangeNotify2(interfaces_);
    if (routes_) CancelMibChangeNotify2(routes_);
    interfaces_ = routes_ = nullptr;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stopping_) return;
      if (!due_) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, *due_, [&] { return stopping_; })) return;
      due_.reset();
      lock.unlock();
      sink_(SystemEvent::NetworkChanged);
      const std::optional<bool> online = hasDefaultRoute();
      if (online && *online != online_) {
        online_ = *online;
        sink_(online_ ? SystemEvent::Online : SystemEvent::Offline);
      }
      lock.lock();
    }
  }

  const std::chrono::milliseconds coalesce_;
  std::mutex runMu_;  // start and stop
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> due_;
  bool stopping_ = false;
  std::thread thread_;
  SystemEventSink sink_;
  HANDLE interfaces_ = nullptr;
  HANDLE routes_ = nullptr;
  bool online_ = true;  // the worker's, after start()
};

}  // namespace

std::unique_ptr<SystemEvents> makeIpChangeEvents(std::chrono::milliseconds coalesce) {
  return std::make_unique<IpChangeEvents>(coalesce);
}

}  // namespace velkor::platform
