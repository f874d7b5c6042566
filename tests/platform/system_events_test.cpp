// The Linux system-events watcher against real peers: a stand-in logind
// (python3-dbusmock's template) on a private bus sending PrepareForSleep, and
// rtnetlink in a network namespace of the test where routes and addresses
// are added and removed with ip(8).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_systemd.h"
#include "platform/linux/linux_system_events.h"
#include "probes/ping_netns.h"

extern char** environ;

namespace velkor {
namespace {

using namespace std::chrono_literals;
using platform::SystemEvent;

class Recorder {
 public:
  platform::SystemEventSink sink() {
    return [this](SystemEvent e) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(e);
      }
      cv_.notify_all();
    };
  }
  // Waits until `e` has come `n` times in all.
  bool waitFor(SystemEvent e, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count(e) >= n; });
  }
  size_t countOf(SystemEvent e) {
    std::lock_guard<std::mutex> lock(mu_);
    return count(e);
  }
  std::string names() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (SystemEvent e : events_) out += std::string(platform::systemEventName(e)) + " ";
    return out;
  }

 private:
  size_t count(SystemEvent e) const {
    size_t n = 0;
    for (SystemEvent x : events_) n += x == e;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SystemEvent> events_;
};

int sh(const std::string& command) {
  const int rc = std::system((command + " 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(LinuxSystemEvents, RoutesAndAddressesInANamespaceAreToldWithinTwoSeconds) {
  std::string failure;
  const std::string reason = test::runInNamespace({}, [&] {
    Recorder rec;
    // No bus here: the watcher goes on with rtnetlink alone.
    auto watcher = platform::makeLinuxSystemEvents("unix:path=/nonexistent/velkor-test-bus");
    if (Error e = watcher->start(rec.sink())) {
      failure = e.message();
      return;
    }
    // Loopback only: offline from the start.
    EXPECT_EQ(rec.countOf(SystemEvent::Offline), 1u) << rec.names();

    struct Step {
      const char* command;
      SystemEvent then;  // besides "network-changed"; NetworkChanged: nothing else
    };
    const Step steps[] = {
        // No IPv6 here: its link-local addresses would come a moment later, a change of their own.
        {"echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 && "
         "ip link add vk0 type veth peer name vk1 && ip link set vk1 up && ip link set vk0 up && "
         "ip addr add 10.9.0.2/24 dev vk0",
         SystemEvent::NetworkChanged},
        {"ip route add default via 10.9.0.1", SystemEvent::Online},
        {"ip addr add 10.9.1.2/24 dev vk0", SystemEvent::NetworkChanged},
        {"ip route del default", SystemEvent::Offline},
    };
    size_t changes = 0, online = 0, offline = 1;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.command);
      ASSERT_EQ(sh(s.command), 0);
      const auto from = std::chrono::steady_clock::now();
      ++changes;
      online += s.then == SystemEvent::Online;
      offline += s.then == SystemEvent::Offline;
      EXPECT_TRUE(rec.waitFor(SystemEvent::NetworkChanged, changes, 2s)) << rec.names();
      if (s.then != SystemEvent::NetworkChanged) {
        EXPECT_TRUE(rec.waitFor(s.then, s.then == SystemEvent::Online ? online : offline, 2s)) << rec.names();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - from, 2s);
      // The burst of messages one command makes is told once.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(rec.countOf(SystemEvent::NetworkChanged), changes) << rec.names();
      EXPECT_EQ(rec.countOf(SystemEvent::Online), online) << rec.names();
      EXPECT_EQ(rec.countOf(SystemEvent::Offline), offline) << rec.names();
    }
    watcher->stop();
  });
  if (!reason.empty()) GTEST_SKIP() << reason;
  ASSERT_EQ(failure, "");
}

// A stand-in logind on the private bus: python3-dbusmock's template.
class StandInLogind {
 public:
  explicit StandInLogind(const std::string& address) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) env.emplace_back(*e);
    }
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Debian's interpreter, which the package is for (another one may come first on PATH).
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "logind", nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0) pid_ = -1;
  }
  ~StandInLogind() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return sd_bus_flush_close_unref(bus);
  return bus;
}

bool nameOwned(sd_bus* bus, const char* name) {
  sd_bus_message* reply = nullptr;
  int owned = 0;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", nullptr, &reply, "s", name);
  if (r >= 0) sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  return owned != 0;
}

int emitPrepareForSleep(sd_bus* bus, bool sleeping) {
  return sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                            "EmitSignal", nullptr, nullptr, "sssav", "org.freedesktop.login1.Manager",
                            "PrepareForSleep", "b", 1, "b", int(sleeping));
}

TEST(LinuxSystemEvents, PrepareForSleepFromLogindIsSuspendingThenResumed) {
  test::PrivateBus bus;
  if (!bus.error().empty()) GTEST_SKIP() << bus.error();
  StandInLogind logind(bus.address());
  ASSERT_TRUE(logind.started()) << "/usr/bin/python3 -m dbusmock";
  sd_bus* client = connect(bus.address());
  ASSERT_NE(client, nullptr);
  bool up = false;
  for (int i = 0; i < 200 && !(up = nameOwned(client, "org.freedesktop.login1")); ++i) std::this_thread::sleep_for(25ms);
  if (!up) sd_bus_flush_close_unref(client);
  ASSERT_TRUE(up) << "the stand-in logind did not come up (scripts/bootstrap.sh installs python3-dbusmock)";

  Recorder rec;
  auto watcher = platform::makeLinuxSystemEvents(bus.address());
  ASSERT_FALSE(watcher->start(rec.sink()));
  EXPECT_GE(emitPrepareForSleep(client, true), 0);
  EXPECT_TRUE(rec.waitFor(SystemEvent::Suspending, 1, 2s)) << rec.names();
  EXPECT_GE(emitPrepareForSleep(client, false), 0);
  EXPECT_TRUE(rec.waitFor(SystemEvent::Resumed, 1, 2s)) << rec.names();
  watcher->stop();
  EXPECT_EQ(rec.countOf(SystemEvent::Suspending), 1u) << rec.names();
  EXPECT_EQ(rec.countOf(SystemEvent::Resumed), 1u) << rec.names();
  sd_bus_flush_close_unref(client);
}

}  // namespace
}  // namespace velkor
