// The network-change watcher over iphlpapi. Under Wine a test cannot change
// the routes or interfaces, so this checks the registration (which Wine
// accepts), the first reading of the routes and a clean stop.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/windows/ip_change_events.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(IpChangeEvents, RegistersReadsTheRoutesAndStopsAtOnceTwice) {
  auto watcher = platform::makeIpChangeEvents();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int changes = 0;
    Error e = watcher->start([&](platform::SystemEvent ev) { changes += ev == platform::SystemEvent::NetworkChanged; });
    ASSERT_FALSE(e) << e.message();
    const auto from = std::chrono::steady_clock::now();
    watcher->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - from, 1s);
    // Nothing changed in between: a burst is told only once its second is over.
    EXPECT_EQ(changes, 0);
  }
  ASSERT_FALSE(watcher->start([](platform::SystemEvent) {}));
  EXPECT_EQ(watcher->start([](platform::SystemEvent) {}).message(), "system events: already watching");
}

}  // namespace
}  // namespace velkor
