// ICMP probes to the loopback of network namespaces the tests create: echo
// sockets with and without CAP_NET_RAW, the raw fallback, neither allowed,
// silent targets, and the fan-out rules of the two bound operations.
#include <gtest/gtest.h>
#include <cerrno>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "app/app.h"
#include "platform/linux/icmp_prober.h"
#include "probes/ping_fanout.h"
#include "probes/ping_netns.h"
#include "support/test_support.h"

namespace velkor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct Outcome {
  size_t index;
  platform::EchoOutcome result;
};

// `during` runs at each result, while the call's sockets are open.
std::vector<Outcome> probe(const std::vector<std::string>& targets, const std::function<void()>& during = {}) {
  std::vector<Outcome> got;
  platform::makeIcmpProber()->probeAll(targets, milliseconds(1000), [&](size_t i, const platform::EchoOutcome& o) {
    got.push_back({i, o});
    if (during) during();
  });
  return got;
}

// Sockets of a kind open in the calling thread's network namespace, from
// /proc/thread-self/net/<table> (one line per socket after the heading).
size_t openSockets(const char* table) {
  std::ifstream f(std::string("/proc/thread-self/net/") + table);
  size_t lines = 0;
  for (std::string line; std::getline(f, line);) ++lines;
  return lines > 0 ? lines - 1 : 0;
}

LocationInfo loc(std::string name, std::string ip) {
  LocationInfo l;
  l.Name = std::move(name);
  l.IPAddress = std::move(ip);
  return l;
}

std::unique_ptr<App> appWith(std::vector<LocationInfo> locations) {
  PlatformServices p;
  p.icmp = platform::makeIcmpProber();
  auto app = std::make_unique<App>(Endpoints{}, p);
  app->appData.Locations = std::move(locations);
  return app;
}

// Runs `body` in a namespace set up as asked; skips the test when the machine cannot.
#define IN_NAMESPACE(opts, body)                                   \
  if (const auto reason_ = test::runInNamespace(opts, body); !reason_.empty()) \
  GTEST_SKIP() << reason_

size_t countLines(const test::LogCapture& logs, const std::string& text) {
  const auto lines = logs.lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Which socket the probes get: an echo socket whenever ping_group_range
// allows one, also without CAP_NET_RAW; a raw one only when the process
// holds the capability; when neither, every target fails and one line says why.
TEST(IcmpProber, SocketChoiceByGroupRangeAndCapability) {
  // Two targets on one address are two probes, each with its own reply.
  const std::vector<std::string> targets = {"127.0.0.1", "::1", "", "localhost", "127.3.2.1", "127.0.0.1"};
  struct Case {
    const char* name;
    const char* groupRange;
    bool keepRaw;
    bool answers;
  } cases[] = {
      {"echo sockets", test::kEchoSocketsForAll, true, true},
      {"echo sockets without CAP_NET_RAW", test::kEchoSocketsForAll, false, true},
      {"raw sockets when echo sockets are refused", test::kEchoSocketsForNone, true, true},
      {"neither", test::kEchoSocketsForNone, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    std::vector<Outcome> got;
    size_t echoSockets = 0, rawSockets = 0;
    IN_NAMESPACE((test::ProbeNamespace{.pingGroupRange = c.groupRange, .keepRawCapability = c.keepRaw}), [&] {
      got = probe(targets, [&] {
        echoSockets = std::max(echoSockets, openSockets("icmp") + openSockets("icmp6"));
        rawSockets = std::max(rawSockets, openSockets("raw") + openSockets("raw6"));
      });
    });
    // Least privilege: a raw socket only when echo sockets are refused.
    const bool echoAllowed = std::string(c.groupRange) == test::kEchoSocketsForAll;
    EXPECT_EQ(echoSockets, c.answers && echoAllowed ? 2u : 0u);
    EXPECT_EQ(rawSockets, c.answers && !echoAllowed ? 2u : 0u);

    ASSERT_EQ(got.size(), targets.size());
    std::vector<size_t> indexes;
    for (const auto& o : got) {
      indexes.push_back(o.index);
      const std::string& target = targets[o.index];
      if (target.empty()) {
        EXPECT_EQ(o.result.err.message(), "empty address");
      } else if (c.answers) {
        EXPECT_TRUE(o.result.ok()) << target << ": " << o.result.err.message();
        EXPECT_GT(o.result.rtt, nanoseconds(0));
        EXPECT_LT(o.result.rtt, milliseconds(1000));
      } else {
        EXPECT_EQ(o.result.err.errnum(), EACCES) << target << ": " << o.result.err.message();
        EXPECT_NE(o.result.err.message().find("net.ipv4.ping_group_range"), std::string::npos)
            << o.result.err.message();
      }
    }
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    // Both families refused, still one line.
    EXPECT_EQ(countLines(logs, "net.ipv4.ping_group_range"), c.answers ? 0u : 1u) << logs.joined();
  }
}

TEST(IcmpProber, SilentTargetsFailAfterTheTimeLimitAndAnswersArriveFirst) {
  std::vector<Outcome> got;
  Clock::duration took{};
  IN_NAMESPACE((test::ProbeNamespace{.ignoreV4 = true, .keepRawCapability = false}), [&] {
    const auto t0 = Clock::now();
    got = probe({"127.0.0.1", "127.0.0.2", "::1"});
    took = Clock::now() - t0;
  });

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].index, 2u);  // ::1 answers; the silent ones run out later
  EXPECT_TRUE(got[0].result.ok()) << got[0].result.err.message();
  for (size_t k = 1; k < 3; ++k) {
    EXPECT_FALSE(got[k].result.ok());
    EXPECT_EQ(got[k].result.err.message(), "no echo reply");
  }
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(1500));
}

TEST(ChooseFastest, StrictlyLowerWinsAndTiesKeepTheFirstArrival) {
  using probes::PingArrival;
  const nanoseconds hour = std::chrono::hours(1);
  struct Case {
    const char* name;
    std::vector<PingArrival> arrivals;
    std::string want;
  } cases[] = {
      {"none", {}, "Fastest server"},
      {"lowest wins", {{"a", nanoseconds(900)}, {"b", nanoseconds(300)}, {"c", nanoseconds(600)}}, "b"},
      {"tie keeps first arrival", {{"a", nanoseconds(500)}, {"b", nanoseconds(500)}}, "a"},
      {"tie after a better one", {{"a", nanoseconds(700)}, {"b", nanoseconds(200)}, {"c", nanoseconds(200)}}, "b"},
      {"exactly the starting hour never wins", {{"slow", hour}}, "Fastest server"},
      {"a location called Fastest server", {{"a", nanoseconds(9)}, {"Fastest server", nanoseconds(1)}},
       "Fastest server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probes::chooseFastest(c.arrivals), c.want) << c.name;
  }
}

TEST(LocationProbes, EmptyListStartsNoProbeAndFails) {
  auto app = appWith({});
  auto ping = app->GetLocationsWithPing();
  auto fastest = app->FindFastestLocation();
  EXPECT_EQ(ping.err.message(), "location list is empty");
  EXPECT_TRUE(ping.value.empty());
  EXPECT_EQ(fastest.err.message(), "location list is empty, cannot determine fastest");
  EXPECT_EQ(fastest.value, "Fastest server");
}

TEST(LocationProbes, EveryLocationGetsOneEntryFailuresIncluded) {
  auto app = appWith({loc("Amsterdam", "127.0.0.1"), loc("Broken", ""), loc("Six", "::1"), loc("Amsterdam", "127.0.0.9")});
  Result<std::vector<LocationWithPing>> r;
  IN_NAMESPACE(test::ProbeNamespace{}, [&] { r = app->GetLocationsWithPing(); });
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(r.value.size(), 4u);
  int amsterdam = 0;
  for (const auto& p : r.value) {
    if (p.Name == "Broken") {
      EXPECT_EQ(p.RttMillis, -1);
    } else {
      // A loopback reply takes well under a millisecond: the whole
      // milliseconds are 0, never -1.
      EXPECT_GE(p.RttMillis, 0) << p.Name;
      EXPECT_LT(p.RttMillis, 1000) << p.Name;
    }
    amsterdam += p.Name == "Amsterdam";
  }
  EXPECT_EQ(amsterdam, 2);
  EXPECT_EQ(r.value[0].Name, "Broken") << "an empty address fails before any request leaves";
}

TEST(LocationProbes, ResultsComeInOrderOfArrival) {
  auto app = appWith({loc("Silent", "127.0.0.1"), loc("Answering", "::1")});
  Result<std::vector<LocationWithPing>> r;
  Result<std::string> fastest;
  test::LogCapture logs;
  IN_NAMESPACE((test::ProbeNamespace{.ignoreV4 = true}), [&] {
    r = app->GetLocationsWithPing();
    fastest = app->FindFastestLocation();
  });

  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0].Name, "Answering");
  EXPECT_GE(r.value[0].RttMillis, 0);
  EXPECT_EQ(r.value[1].Name, "Silent");
  EXPECT_EQ(r.value[1].RttMillis, -1);
  ASSERT_TRUE(fastest.ok());
  EXPECT_EQ(fastest.value, "Answering");
  EXPECT_FALSE(logs.contains("Warning: No successful pings, falling back to first location: Silent"));
}

// No probe succeeds (every reply withheld, no ICMP socket allowed, or the
// only answer comes from a location called "Fastest server"): the first
// location of the list, with the warning.
TEST(LocationProbes, FastestFallsBackToTheFirstLocation) {
  const std::vector<LocationInfo> firstSecond = {loc("First", "127.0.0.1"), loc("Second", "::1")};
  struct Case {
    const char* name;
    std::vector<LocationInfo> locations;
    test::ProbeNamespace where;
  } cases[] = {
      {"all silent", firstSecond, {.ignoreV4 = true, .ignoreV6 = true}},
      {"no ICMP socket allowed", firstSecond,
       {.pingGroupRange = test::kEchoSocketsForNone, .keepRawCapability = false}},
      {"only Fastest server answers", {loc("First", ""), loc("Fastest server", "127.0.0.1")}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = appWith(c.locations);
    test::LogCapture logs;
    Result<std::string> fastest;
    Result<std::vector<LocationWithPing>> ping;
    IN_NAMESPACE(c.where, [&] {
      fastest = app->FindFastestLocation();
      ping = app->GetLocationsWithPing();
    });
    ASSERT_TRUE(fastest.ok()) << fastest.err.message();
    EXPECT_EQ(fastest.value, "First");
    EXPECT_TRUE(logs.contains("Warning: No successful pings, falling back to first location: First")) << logs.joined();
    ASSERT_TRUE(ping.ok());
    ASSERT_EQ(ping.value.size(), 2u);
    for (const auto& p : ping.value) {
      if (p.Name == "First") {
        EXPECT_EQ(p.RttMillis, -1);
      }
    }
  }
}

// Writers of AppData wait for a probing call: the read side of dataLock is
// held for the whole call, here about one second of silence.
TEST(LocationProbeConcurrency, WritersWaitForTheWholeCall) {
  auto app = appWith({loc("Silent", "127.0.0.1")});
  std::atomic<bool> probing{false};
  Clock::time_point probeStart, writerIn;
  std::string reason;
  std::thread prober([&] {
    reason = test::runInNamespace({.ignoreV4 = true}, [&] {
      probeStart = Clock::now();
      probing = true;
      EXPECT_TRUE(app->GetLocationsWithPing().ok());
    });
    probing = true;
  });
  while (!probing) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(200));
  {
    std::unique_lock<std::shared_mutex> lock(app->dataLock);
    writerIn = Clock::now();
  }
  prober.join();
  if (!reason.empty()) GTEST_SKIP() << reason;
  // The silent probe runs its full second; unheld, the writer would be in at 200 ms.
  EXPECT_GE(writerIn - probeStart, milliseconds(950));
}

}  // namespace
}  // namespace velkor
