#pragma once
// A private system bus and a small stand-in for systemd's manager on it, so
// the service-manager code talks real D-Bus to a peer the test controls.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_support.h"

struct sd_bus;

namespace velkor::test {

// dbus-daemon with a minimal system-bus configuration, for one test.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon could not start (see error()).
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::string error_;
};

struct FakeUnit {
  std::string loadState = "loaded";
  std::string activeState = "inactive";
  std::string freezerState = "running";
  // When set, StartUnit fails with this D-Bus error.
  std::string startErrorName;
  std::string startErrorMessage;
  std::string stateAfterStart = "active";
  // Runs on the bus thread when a start is accepted, before the reply.
  std::function<void()> onStart;
  int starts = 0;
};

// Owns org.freedesktop.systemd1 on the bus and answers LoadUnit, GetUnit,
// StartUnit and the unit properties the client reads, like systemd does:
// LoadUnit of an unknown unit yields one whose LoadState is "not-found".
class FakeSystemd {
 public:
  explicit FakeSystemd(const std::string& busAddress);
  ~FakeSystemd();
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;
  const std::string& error() const { return error_; }

  void setUnit(const std::string& name, FakeUnit unit);
  FakeUnit unit(const std::string& name);

  // Callbacks of the bus (public for the C vtable).
  int loadUnit(const std::string& name, std::string& path, bool create);
  int startUnit(const std::string& name, const std::string& mode, std::string& job, std::string& errName,
                std::string& errMessage);
  bool property(const std::string& path, const std::string& prop, std::string& value);
  bool knows(const std::string& path);

 private:
  void serve();
  sd_bus* bus_ = nullptr;
  std::mutex mu_;
  std::map<std::string, FakeUnit> units_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string error_;
  int jobs_ = 0;
};

}  // namespace velkor::test
