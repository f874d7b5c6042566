#include "platform/linux/dbus_notifier.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace velkor::platform {
namespace {

constexpr const char* kDestination = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Velkor VPN";
// A notification service that hangs must not hold the bound call for long.
constexpr uint64_t kCallTimeoutUsec = 5ull * 1000 * 1000;

Error fromErrno(int r, const char* what) {
  return Error::FromErrno(-r, std::string(what) + ": " + std::strerror(-r));
}

class DbusNotifier final : public Notifier {
 public:
  explicit DbusNotifier(std::string address) : address_(std::move(address)) {}

  Error notify(const Notification& n) override {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address_.empty()) {
      r = sd_bus_open_user(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
      sd_bus_flush_close_unref(bus);
      return fromErrno(r, "no session bus");
    }
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    r = sd_bus_call_method(bus, kDestination, kPath, kInterface, "Notify", &err, &reply, "susssasa{sv}i", kAppName,
                           uint32_t{0}, "network-vpn", n.title.c_str(), n.body.c_str(), 0, 0, int32_t{-1});
    Error out;
    if (r < 0) {
      out = Error::New(std::string("notification service: ") +
                       (sd_bus_error_is_set(&err) && err.message ? err.message : std::strerror(-r)));
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return out;
  }

 private:
  const std::string address_;
};

}  // namespace

std::shared_ptr<Notifier> makeDbusNotifier(std::string busAddress) {
  return std::make_shared<DbusNotifier>(std::move(busAddress));
}

}  // namespace velkor::platform
