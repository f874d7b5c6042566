// The desktop notifier against a listener of the test that owns the
// notification service's name on a private bus, and without one.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/fake_systemd.h"
#include "platform/linux/dbus_notifier.h"

namespace velkor {
namespace {

struct Received {
  std::string appName, icon, summary, body;
  uint32_t replaces = 0;
  int32_t expire = 0;
};

// Answers org.freedesktop.Notifications.Notify as a notification daemon does
// and keeps what it was sent.
class NotificationListener {
 public:
  explicit NotificationListener(const std::string& address) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", kVtable, this);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0);
    if (r < 0) {
      error_ = std::string("listener: ") + std::strerror(-r);
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        const int n = sd_bus_process(bus_, nullptr);
        if (n > 0) continue;
        if (n < 0) return;
        sd_bus_wait(bus_, 20 * 1000);
      }
    });
  }
  ~NotificationListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  const std::string& error() const { return error_; }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  static int notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<NotificationListener*>(userdata);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    Received got;
    int r = sd_bus_message_read(m, "susss", &app, &got.replaces, &icon, &summary, &body);
    if (r < 0) return r;
    if ((r = sd_bus_message_skip(m, "asa{sv}")) < 0) return r;
    if ((r = sd_bus_message_read(m, "i", &got.expire)) < 0) return r;
    got.appName = app;
    got.icon = icon;
    got.summary = summary;
    got.body = body;
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->received_.push_back(got);
      id = uint32_t(self->received_.size());
    }
    return sd_bus_reply_method_return(m, "u", id);
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Received> received_;
  std::string error_;
};

TEST(DbusNotifier, ConnectionLostReachesTheNotificationService) {
  test::PrivateBus bus;
  if (!bus.error().empty()) GTEST_SKIP() << bus.error();
  NotificationListener listener(bus.address());
  ASSERT_EQ(listener.error(), "");

  PlatformServices services;
  services.notifier = platform::makeDbusNotifier(bus.address());
  App app(Endpoints{}, services);
  app.NotifyConnectionLost();
  app.NotifyConnectionLost();

  const auto got = listener.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].appName, "Velkor VPN");
  EXPECT_EQ(got[0].replaces, 0u);
  EXPECT_EQ(got[0].expire, -1);
  EXPECT_NE(got[0].summary.find("connection lost"), std::string::npos) << got[0].summary;
  EXPECT_FALSE(got[0].body.empty());
}

// Without a service on the bus, or without a bus, the failure is a value and
// comes back at once; App then only logs it.
TEST(DbusNotifier, MissingServiceOrBusIsAnError) {
  test::PrivateBus bus;
  if (!bus.error().empty()) GTEST_SKIP() << bus.error();
  const platform::Notification n{"title", "body"};
  test::TempDir dir;
  const std::string nowhere = "unix:path=" + dir.file("no-bus");
  for (const std::string& address : {bus.address(), nowhere}) {
    auto notifier = platform::makeDbusNotifier(address);
    const auto began = std::chrono::steady_clock::now();
    Error e = notifier->notify(n);
    EXPECT_TRUE(e) << address;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << address;
  }
  PlatformServices services;
  services.notifier = platform::makeDbusNotifier(nowhere);
  App app(Endpoints{}, services);
  app.NotifyConnectionLost();  // logs, returns
}

}  // namespace
}  // namespace velkor
