// Echo probes through the system's ICMP facility, to loopback only.
#include "platform/windows/icmp_echo_prober.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <set>

using namespace std::chrono_literals;

namespace velkor::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  size_t index;
  platform::EchoOutcome result;
};

std::vector<Outcome> probe(const std::vector<std::string>& targets, std::chrono::milliseconds limit = 1000ms) {
  std::vector<Outcome> got;
  platform::makeIcmpEchoProber()->probeAll(targets, limit, [&](size_t i, const platform::EchoOutcome& o) {
    got.push_back({i, o});
  });
  return got;
}

TEST(IcmpEcho, LoopbackAnswersAndBadTextsFail) {
  const std::vector<std::string> targets = {"127.0.0.1", "", "localhost", "127.0.0.2"};
  const auto t0 = Clock::now();
  const auto got = probe(targets);
  EXPECT_LT(Clock::now() - t0, 1500ms);
  ASSERT_EQ(got.size(), targets.size());
  std::set<size_t> seen;
  for (const auto& o : got) {
    EXPECT_TRUE(seen.insert(o.index).second) << "index " << o.index << " reported twice";
    const bool mustAnswer = o.index != 1;
    EXPECT_EQ(o.result.ok(), mustAnswer) << targets[o.index] << ": " << o.result.err.message();
    if (mustAnswer) {
      EXPECT_GE(o.result.rtt, 0ns);
      EXPECT_LT(o.result.rtt, 1000ms);
    }
  }
  // A text that never became a request ends before any reply.
  EXPECT_EQ(got[0].index, 1u);
  EXPECT_EQ(got[0].result.err.message(), "empty address");
}

TEST(IcmpEcho, Ipv6Loopback) {
  const auto got = probe({"::1"});
  ASSERT_EQ(got.size(), 1u);
  // Wine has no IPv6 echo (Icmp6CreateFile answers "not implemented").
  if (got[0].result.err.errnum() == ERROR_CALL_NOT_IMPLEMENTED) GTEST_SKIP() << got[0].result.err.message();
  EXPECT_TRUE(got[0].result.ok()) << got[0].result.err.message();
  EXPECT_LT(got[0].result.rtt, 1000ms);
}

TEST(IcmpEcho, HundredLocationsAtOnce) {
  std::vector<std::string> targets;
  for (int i = 1; i <= 100; ++i) targets.push_back("127.0.0." + std::to_string(i));
  const auto t0 = Clock::now();
  const auto got = probe(targets);
  const auto took = Clock::now() - t0;
  ASSERT_EQ(got.size(), targets.size());
  std::set<size_t> seen;
  size_t answered = 0;
  for (const auto& o : got) {
    seen.insert(o.index);
    if (o.result.ok()) ++answered;
  }
  EXPECT_EQ(seen.size(), targets.size());
  EXPECT_EQ(answered, targets.size());
  EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace velkor::test
